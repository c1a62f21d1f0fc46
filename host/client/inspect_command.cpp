#include "inspect_command.h"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "greeting_convert.h"
#include "port.h"
#include "wav_inspect.h"
#include "wav_rules.h"

namespace greetbox {

namespace {

const char* outcomeName(Playback::Outcome o) {
  switch (o) {
    case Playback::Outcome::kPlays: return "plays";
    case Playback::Outcome::kSilent: return "silent";
    case Playback::Outcome::kStops: return "stops";
  }
  return "";
}

const char* lateName(LateStart l) {
  switch (l) {
    case LateStart::kNo: return "no";
    case LateStart::kMaybe: return "maybe";
    case LateStart::kYes: return "yes";
  }
  return "";
}

double soundMs(const Playback& p) {
  return p.frames * 1000.0 / wav_rules::RATE;
}
double round1(double v) { return std::round(v * 10) / 10; }

// The first line: the verdict, how long, and the format.
std::string headline(const std::string& path, const Playback& p) {
  const std::string format = formatText(p);
  switch (p.outcome) {
    case Playback::Outcome::kPlays:
      return fmt::format("{}: plays{}: {}, {:.3f} s", path,
                         p.asIs() ? " at once"
                                  : fmt::format(", but starts {:.1f} ms late",
                                                p.startLateMs()),
                         format, soundMs(p) / 1000);
    case Playback::Outcome::kSilent:
      return fmt::format("{}: silent for {:.1f} ms: {}; {}", path,
                         (p.endPeriod - p.startPeriod + 1) * blockPeriodMs(),
                         format, p.reason);
    case Playback::Outcome::kStops:
      return fmt::format("{}: stops {}: {}", path,
                         p.endPeriod <= 1
                             ? std::string("at once")
                             : fmt::format("after {:.1f} ms", p.busyMs()),
                         p.reason);
  }
  return "";
}

// What follows from a late start or a short file, a line each.
std::vector<std::string> details(const Playback& p) {
  std::vector<std::string> out;
  if (p.outcome == Playback::Outcome::kStops) return out;
  if (p.startPeriod > 1)
    out.push_back(fmt::format(
        "{} bytes of other chunks (\"{}\" the largest) come before its "
        "sound; the board reads past them at one 512-byte piece per {:.1f} "
        "ms block period",
        p.otherChunkBytes, p.largestChunk, blockPeriodMs()));
  if (p.dataCut)
    out.push_back(fmt::format(
        "the file ends inside its \"data\" chunk: {} bytes of it are there",
        p.dataBytes));
  switch (lateStart(p)) {
    case LateStart::kYes:
      out.push_back(fmt::format(
          "the device waits {:.0f} ms for a greeting's sound: after \"G\" "
          "the pause and the digit begin first and the greeting plays over "
          "them; after \"A\" the sequence has ended before it sounds",
          kStartGuardMs));
      break;
    case LateStart::kMaybe:
      out.push_back(fmt::format(
          "the device waits {:.0f} ms for a greeting's sound: depending on "
          "where in its block period \"play\" falls, the sequence may move "
          "on before the greeting sounds",
          kStartGuardMs));
      break;
    case LateStart::kNo: break;
  }
  return out;
}

}  // namespace

int runInspect(const std::string& path, bool asJson) {
  Playback p;
  std::string err;
  if (!inspectWavFile(path, p, err)) throw Error(Failure::kUsage, err);
  const UploadPlan plan = uploadPlan(path, p);
  // Scripts gate on it: 0 only for a file that upload sends as it is and
  // the board plays at once.
  const int status = p.asIs() && plan.canUpload ? 0 : 1;
  if (!asJson) {
    fmt::print("{}\n", headline(path, p));
    for (const std::string& d : details(p)) fmt::print("  {}\n", d);
    if (!plan.warning.empty()) fmt::print("  warning: {}\n", plan.warning);
    fmt::print("  upload {}\n", plan.text);
    return status;
  }
  using nlohmann::json;
  json j = {{"file", path},
            {"outcome", outcomeName(p.outcome)},
            {"reason", p.reason},
            {"start_period", p.startPeriod},
            {"end_period", p.endPeriod},
            {"start_late_ms", round1(p.startLateMs())},
            {"busy_ms", round1(p.busyMs())},
            {"sound_ms", round1(soundMs(p))},
            {"data_offset", p.dataOffset},
            {"other_chunk_bytes", p.otherChunkBytes},
            {"data_cut", p.dataCut},
            {"sequence_moves_on_first", lateName(lateStart(p))},
            {"plays_as_is", p.asIs()},
            {"upload", plan.text},
            {"uploadable", plan.canUpload},
            {"warning", plan.warning}};
  if (plan.warning.empty()) j["warning"] = nullptr;
  j["format"] = p.fmtSeen ? json{{"tag", p.tag},
                                 {"channels", p.channels},
                                 {"rate", p.rate},
                                 {"bits", p.bits}}
                          : json(nullptr);
  fmt::print("{}\n", j.dump(2));
  return status;
}

}  // namespace greetbox
