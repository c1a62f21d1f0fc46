#include "qemu_run.h"

#include <cstdio>
#include <fstream>

#include "scenarios.h"

namespace qemu_test {

std::vector<nlohmann::json> Outcome::events(const std::string& ev) const {
  std::vector<nlohmann::json> out;
  for (const auto& j : trace)
    if (j.value("ev", "") == ev) out.push_back(j);
  return out;
}

std::string Outcome::replies() const {
  std::string s;
  for (const auto& j : events("reply")) {
    // The trace writes a byte outside printable ASCII as \u00XX, which
    // reads back as that code point in UTF-8.
    const std::string b = j["byte"].get<std::string>();
    if (b.size() == 2 && (static_cast<uint8_t>(b[0]) & 0xE0) == 0xC0)
      s.push_back(static_cast<char>((b[0] & 0x1F) << 6 | (b[1] & 0x3F)));
    else
      s += b;
  }
  return s;
}

std::vector<int16_t> Outcome::channel(int ch) const {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(ch); i < rec.samples.size(); i += 2)
    out.push_back(rec.samples[i]);
  return out;
}

std::string send(unsigned ms, std::string_view s) {
  std::string line = std::to_string(ms) + " send hex";
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, " %02x", c);
    line += buf;
  }
  return line + "\n";
}

Outcome BoardTest::collect(const device_runs::Run& run,
                           const std::string& tag) {
  Outcome r;
  r.status = run.status;
  r.err = run.err;
  for (const std::string& l : device_runs::readLines(dir.file(tag + ".jsonl")))
    r.trace.push_back(nlohmann::json::parse(l));
  std::ifstream stats(dir.file(tag + ".json"));
  if (stats) r.stats = nlohmann::json::parse(stats);
  r.rec = device_runs::readRecording(dir.file(tag + ".wav"));
  return r;
}

Outcome BoardTest::qemu(const std::string& script,
                        std::vector<std::string> extra,
                        const std::string& image) {
  const std::string tag = "q" + std::to_string(++runs);
  dir.write(tag + ".script", script);
  std::vector<std::string> args = {"--script", dir.file(tag + ".script"),
                                   "--trace",  dir.file(tag + ".jsonl"),
                                   "--record", dir.file(tag + ".wav"),
                                   "--stats",  dir.file(tag + ".json"),
                                   "--image",  image};
  if (std::find(extra.begin(), extra.end(), "--no-card") == extra.end()) {
    if (!dir.exists("card")) dir.mkdir("card");
    args.insert(args.end(), {"--card", cardDir()});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // Each run's output in a folder of its own: runs may go side by side.
  dir.mkdir(tag);
  return collect(
      device_runs::runProgram(GREETBOX_QEMU_RUNNER, args, dir.file(tag)), tag);
}

Outcome BoardTest::sim(const std::string& script,
                       std::vector<std::string> extra) {
  const std::string tag = "s" + std::to_string(++runs);
  dir.write(tag + ".script", script);
  std::vector<std::string> args = {"--script", dir.file(tag + ".script"),
                                   "--trace",  dir.file(tag + ".jsonl"),
                                   "--record", dir.file(tag + ".wav"),
                                   "--card",   cardDir()};
  if (!dir.exists("card")) dir.mkdir("card");
  args.insert(args.end(), extra.begin(), extra.end());
  dir.mkdir(tag);
  return collect(device_runs::runDevice(args, dir.file(tag)), tag);
}

void BoardTest::putGreeting() { scenarios::putSampleGreeting(dir); }

}  // namespace qemu_test
