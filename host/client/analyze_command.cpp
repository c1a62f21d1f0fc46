#include "analyze_command.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "dtmf.h"
#include "expect_digits.h"
#include "plot.h"
#include "port.h"
#include "report.h"
#include "sound_file.h"

namespace greetbox {

namespace {

// The lowest floor a user may set: below the smallest step of 16-bit
// samples.
constexpr int kLowestFloorDb = -96;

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

int checkExpected(const Timeline& t, const AnalyzeArgs& a) {
  if (!a.expect) return 0;
  const std::string diff = digitsDifference(t.bursts, *a.expect);
  if (!diff.empty()) throw Error(Failure::kDeviceError, diff);
  return 0;
}

}  // namespace

int runAnalyze(const AnalyzeArgs& a) {
  if (a.floorDb && !(*a.floorDb >= kLowestFloorDb && *a.floorDb <= 0))
    fail(fmt::format("--floor {}: use a level from {} to 0 dBFS", *a.floorDb,
                     kLowestFloorDb));
  if (a.expect) checkExpectedDigits(*a.expect);
  std::string err;
  std::unique_ptr<SoundFile> file = SoundFile::open(a.path, err);
  if (!file) fail(err);
  AnalyzeOptions opt;
  opt.channel = channelChoice(a.channel, file->channels());
  if (a.floorDb) {
    opt.soundFloor = std::pow(10.0, *a.floorDb / 20);
    opt.silenceFloor = std::min(opt.silenceFloor, opt.soundFloor);
  }
  const Timeline t = analyze(*file, opt);
  // A damaged or cut-short file: the timeline holds what decoded, and says
  // so beside it.
  const std::string damage = file->shortfall();
  const std::string warning =
      damage.empty()
          ? ""
          : fmt::format("{}; the timeline covers the {:.2f} s that decoded",
                        damage, t.duration);
  if (!warning.empty())
    fmt::print(stderr, "greetbox: warning: {}: {}\n", a.path, warning);
  fmt::print("{}", a.json ? reportJson(a.path, file->format(), t, warning)
                          : reportText(a.path, file->format(), t));
  if (a.plot.empty()) return checkExpected(t, a);
  const std::string name = std::filesystem::path(a.path).filename().string();
  const bool drawn = plotTimeline(a.plot, name, *file, t, err);
  releasePlotCaches();
  if (!drawn) fail(err);
  if (!a.json) fmt::print("plot: {}\n", a.plot);
  return checkExpected(t, a);
}

}  // namespace greetbox
