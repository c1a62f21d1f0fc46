#include "qemu_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qtest {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

std::vector<nlohmann::json> Outcome::events(const std::string& ev) const {
  std::vector<nlohmann::json> out;
  for (const auto& j : trace)
    if (j.value("ev", "") == ev) out.push_back(j);
  return out;
}

std::string Outcome::replies() const {
  std::string s;
  for (const auto& j : events("reply")) s += j["byte"].get<std::string>();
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

int spawn(const std::string& exe, const std::vector<std::string>& args,
          const std::string& errPath) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string e = exe;
  argv.push_back(e.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) status = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  return status;
}

Outcome BoardTest::collect(int status, const std::string& tag) {
  Outcome r;
  r.status = status;
  r.err = slurp(dir.file(tag + ".err"));
  std::ifstream t(dir.file(tag + ".jsonl"));
  for (std::string l; std::getline(t, l);)
    r.trace.push_back(nlohmann::json::parse(l));
  std::string stats = slurp(dir.file(tag + ".json"));
  if (!stats.empty()) r.stats = nlohmann::json::parse(stats);
  std::string error;
  greetbox::readWav(dir.file(tag + ".wav"), r.rec, error);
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
  return collect(spawn(GREETBOX_QEMU_RUNNER, args, dir.file(tag + ".err")),
                 tag);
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
  return collect(spawn(GREETBOX_DEVICE, args, dir.file(tag + ".err")), tag);
}

void BoardTest::putGreeting() {
  if (!dir.exists("card")) dir.mkdir("card");
  std::ifstream g(std::string(GREETBOX_SAMPLE_CARD) + "/greeting.wav",
                  std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(g)),
                             std::istreambuf_iterator<char>());
  dir.write("card/greeting.wav", bytes);
}

}  // namespace qtest
