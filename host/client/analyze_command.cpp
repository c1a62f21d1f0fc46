#include "analyze_command.h"

#include <fmt/core.h>

#include <filesystem>

#include "dtmf.h"
#include "plot.h"
#include "port.h"
#include "report.h"
#include "sound_file.h"

namespace greetbox {

namespace {

[[noreturn]] void fail(const std::string& msg) {
  throw Error(Failure::kUsage, msg);
}

// The 0-based channel to measure, or -1 to mix them all.
int channelChoice(const std::string& s, int channels) {
  if (s.empty() || s == "mix") return -1;
  int n = 0;
  if (s == "left") {
    n = 1;
  } else if (s == "right") {
    n = 2;
  } else if (s.find_first_not_of("0123456789") == std::string::npos &&
             s.size() <= 3) {
    n = std::stoi(s);
  } else {
    fail(fmt::format("--channel {}: use mix, left, right or a number from 1",
                     s));
  }
  if (n < 1 || n > channels)
    fail(fmt::format("--channel {}: the file has {} channel{}", s, channels,
                     channels == 1 ? "" : "s"));
  return n - 1;
}

}  // namespace

int runAnalyze(const AnalyzeArgs& a) {
  std::string err;
  std::unique_ptr<SoundFile> file = SoundFile::open(a.path, err);
  if (!file) fail(err);
  AnalyzeOptions opt;
  opt.channel = channelChoice(a.channel, file->channels());
  const Timeline t = analyze(*file, opt);
  fmt::print("{}", a.json ? reportJson(a.path, file->format(), t)
                          : reportText(a.path, file->format(), t));
  if (a.plot.empty()) return 0;
  const std::string name = std::filesystem::path(a.path).filename().string();
  const bool drawn = plotTimeline(a.plot, name, *file, t, err);
  releasePlotCaches();
  if (!drawn) fail(err);
  if (!a.json) fmt::print("plot: {}\n", a.plot);
  return 0;
}

}  // namespace greetbox
