#include "check_command.h"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio_source.h"
#include "check_measure.h"
#include "check_recorder.h"
#include "discover.h"
#include "dtmf.h"
#include "plot.h"
#include "protocol.h"
#include "stream_locate.h"
#include "wav.h"
#include "wav_inspect.h"

namespace greetbox {

namespace {

namespace fs = std::filesystem;
using check::GreetingMatch;
using check::Recorder;
using check::Run;
using check::Volume;
using nlohmann::json;

// ---- What each row holds the device to, and where the numbers come from
// (checkHelp() says the same to the user). ----

constexpr double kRate = kStreamRate;
constexpr double kFramesPerMs = kRate / 1000;
// The sequencer's intervals: each burst, the silence between bursts, the
// pause between the greeting and the first burst; three bursts.
constexpr double kBurstMs = 600, kGapMs = 120, kPauseMs = 1000;
constexpr size_t kBursts = 3;
// The tones switch on and off at the audio block after the sequencer's
// change (128 frames, 2.9 ms), and its clock ticks once a millisecond: each
// interval comes out within a block and a tick of its length.
constexpr double kBlockMs = 128 / kFramesPerMs;
constexpr double kTimingTolMs = 4;
static_assert(kTimingTolMs >= kBlockMs + 1);
// The pause runs from the greeting's last frame. The sequencer's clock
// starts when the player has found the end of the data, in the block that
// holds the last frame or the next, and the tones come on at the block
// after 1000 ms of it: up to a block and a tick less (frames of the last
// block after the data's end), up to two blocks and a tick more.
constexpr double kPauseEarlyMs = kBlockMs + 1;
constexpr double kPauseLateMs = 2 * kBlockMs + 1;
// Each tone at amplitude 0.5 (-6.0 dBFS); the analysis measures a tone's
// level to about 0.1 dB and its frequency to about 0.15 %, where the
// device's are exact to 0.001 Hz.
constexpr double kToneAmplitude = 0.5;
constexpr double kLevelTolDb = 0.5;
constexpr double kFreqTol = 0.005;
// Two tones of peak 16383 add up to at most 32766: a burst never clips.
constexpr int kBurstPeak = 32766;
// A reply leaves the device 75 us after it is written; USB frames are 1 ms
// (125 us at high speed); the rest is the host's scheduling.
constexpr int kPings = 20;
constexpr double kPingMedianMs = 5, kPingWorstMs = 50;
// From a command to its sound (or silence) in the recording: the device's
// output queue (a block), USB packets (1 ms) and the host's capture buffers
// (a sound server's fragments, an ALSA period).
constexpr double kLatencyMs = 250;
// Where the path may change levels or resample: the recording against the
// file at the gain that fits best. 16-bit rounding leaves over 90 dB; a
// level 1 % off 40 dB; one frame out of line far less.
constexpr double kMinSnrDb = 40;
// The device drops an upload that takes over 60 s: a 16 MiB file needs
// 0.28 MB/s.
constexpr double kMinUploadRate = 280000;
// A USB 2.0 high-speed host's clock is within 500 ppm, and the stream's
// packets follow it.
constexpr double kRatePpm = 500;
// A sample this loud is sound (-66 dBFS); runs of sound closer than 10 ms
// are one.
constexpr int kSound = 16;
constexpr size_t kJoin = 441;
// The client's test greeting on the card, and the levels "V" is tried at.
constexpr const char* kTestName = "greetbox-check.wav";
constexpr uint8_t kLevels[] = {255, 128, 32};
// The twelve keypad digits, and bytes "D" must refuse.
constexpr const char* kDigits = "123456789*0#";
constexpr const char* kRefused = "Aa+";
constexpr const char* kManufacturer = protocol::USB_MANUFACTURER;
constexpr const char* kProduct = protocol::USB_PRODUCT;

size_t framesOf(double ms) {
  return static_cast<size_t>(std::llround(ms * kFramesPerMs));
}
double msOf(double frames) { return frames / kFramesPerMs; }

std::string range(const std::vector<double>& v, const char* unit) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (std::fabs(*hi - *lo) < 0.05) return fmt::format("{:.1f} {}", *lo, unit);
  return fmt::format("{:.1f}-{:.1f} {}", *lo, *hi, unit);
}

// ---- Rows and how they are printed ----

enum class Result { kPass, kFail, kSkip };

const char* resultName(Result r) {
  switch (r) {
    case Result::kPass: return "PASS";
    case Result::kSkip: return "SKIP";
    case Result::kFail: break;
  }
  return "FAIL";
}

struct Row {
  explicit Row(std::string check_, std::string measured_ = {},
               std::string expected_ = {}, std::string note_ = {})
      : check(std::move(check_)),
        measured(std::move(measured_)),
        expected(std::move(expected_)),
        note(std::move(note_)) {}
  std::string check, measured, expected, note;
  Result result = Result::kFail;
  json values = json::object();
};

class Report {
 public:
  explicit Report(bool asJson) : json_(asJson) {}

  void header(const json& about, const std::vector<std::string>& lines) {
    about_ = about;
    if (json_) return;
    for (const std::string& l : lines) fmt::print("{}\n", l);
    std::fflush(stdout);
  }
  void add(Row r) {
    if (!json_) {
      fmt::print("{:<4}  {:<26}{}\n{:32}expected {}\n", resultName(r.result),
                 r.check, r.measured, "", r.expected);
      if (!r.note.empty()) fmt::print("{:32}{}\n", "", r.note);
      std::fflush(stdout);
    }
    rows_.push_back(std::move(r));
  }
  bool has(const std::string& check) const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [&](const Row& r) { return r.check == check; });
  }
  // The count line (or the JSON document); the exit status.
  int finish(double seconds, const std::vector<std::string>& notes) {
    size_t passed = 0, failed = 0, skipped = 0;
    for (const Row& r : rows_)
      (r.result == Result::kPass   ? passed
       : r.result == Result::kSkip ? skipped
                                   : failed)++;
    if (json_) {
      json j = about_;
      j["rows"] = json::array();
      for (const Row& r : rows_)
        j["rows"].push_back({{"check", r.check},
                             {"result", resultName(r.result)},
                             {"measured", r.measured},
                             {"expected", r.expected},
                             {"note", r.note},
                             {"values", r.values}});
      j["passed"] = passed;
      j["failed"] = failed;
      j["skipped"] = skipped;
      j["seconds"] = std::round(seconds * 10) / 10;
      j["notes"] = notes;
      fmt::print("{}\n", j.dump(2));
    } else {
      for (const std::string& n : notes) fmt::print("note: {}\n", n);
      fmt::print("{} passed, {} failed{} in {:.1f} s\n", passed, failed,
                 skipped ? fmt::format(", {} skipped", skipped) : "", seconds);
    }
    return failed ? 1 : 0;
  }

 private:
  bool json_;
  json about_;
  std::vector<Row> rows_;
};

// ---- The bursts of a digit ----

struct Bursts {
  bool ok = false;
  char digit = 0;
  double startMs = 0;     // first burst's start from the recording's start
  size_t firstFrame = 0;  // and as a frame of it
  double endMs = 0;       // last burst's end
  std::string measured, problem;
  json values = json::object();
};

// The runs of sound in frames [from, to) of `pcm`, at the check's level.
std::vector<Run> soundIn(const Pcm& pcm, size_t from, size_t to) {
  return check::soundRuns(pcm, from, to, kSound, kJoin);
}

std::string digitName(char d) { return d ? std::string(1, d) : "none"; }

const char* kBurstsExpected =
    "3 bursts of 600 ± 4 ms, 120 ± 4 ms apart, the digit's two tones "
    "± 0.5 %, each -6.0 ± 0.5 dBFS, no sample above +32766";

// The bursts of `expect` (0: whichever digit) in frames [from, to) of
// `pcm`: found sample by sample for their timing, by the analysis for the
// digit, its tones' frequencies and levels.
Bursts measureBursts(const Pcm& pcm, size_t from, size_t to, char expect) {
  Bursts b;
  to = std::min(to, pcm.frames());
  const std::vector<Run> runs = soundIn(pcm, from, to);
  Pcm part;
  part.samples.assign(pcm.samples.data() + 2 * from,
                      pcm.samples.data() + 2 * to);
  const Timeline t = analyze(part);
  std::vector<std::string> problems;
  std::vector<double> lengths, gaps, rowHz, colHz, rowDb, colDb;
  for (size_t i = 0; i < runs.size(); ++i) {
    lengths.push_back(msOf(static_cast<double>(runs[i].frames())));
    if (i > 0)
      gaps.push_back(
          msOf(static_cast<double>(runs[i].first - runs[i - 1].last - 1)));
  }
  std::string digits;
  for (const ToneBurst& tb : t.bursts) {
    digits += tb.digit;
    rowHz.push_back(tb.rowFreq);
    colHz.push_back(tb.colFreq);
    rowDb.push_back(amplitudeDb(tb.rowAmp));
    colDb.push_back(amplitudeDb(tb.colAmp));
    if (std::fabs(tb.rowFreq / tb.rowHz - 1) > kFreqTol ||
        std::fabs(tb.colFreq / tb.colHz - 1) > kFreqTol)
      problems.push_back(fmt::format("tones {:.1f} + {:.1f} Hz for {} + {} Hz",
                                     tb.rowFreq, tb.colFreq, tb.rowHz,
                                     tb.colHz));
    for (double amp : {tb.rowAmp, tb.colAmp})
      if (std::fabs(amplitudeDb(amp) - amplitudeDb(kToneAmplitude)) >
          kLevelTolDb) {
        problems.push_back(
            fmt::format("a tone at {:.1f} dBFS", amplitudeDb(amp)));
        break;
      }
  }
  if (!digits.empty() &&
      digits.find_first_not_of(digits[0]) == std::string::npos)
    b.digit = digits[0];
  if (runs.size() != kBursts)
    problems.push_back(fmt::format("{} stretch{} of sound", runs.size(),
                                   runs.size() == 1 ? "" : "es"));
  if (digits.size() != kBursts || !b.digit || (expect && b.digit != expect))
    problems.push_back(fmt::format("digits \"{}\"", digits));
  for (double l : lengths)
    if (std::fabs(l - kBurstMs) > kTimingTolMs) {
      problems.push_back(fmt::format("a burst of {:.1f} ms", l));
      break;
    }
  for (double g : gaps)
    if (std::fabs(g - kGapMs) > kTimingTolMs) {
      problems.push_back(fmt::format("a gap of {:.1f} ms", g));
      break;
    }
  int peak = 0;
  for (size_t f = from; f < to; ++f)
    peak =
        std::max({peak, int{pcm.samples[2 * f]}, int{pcm.samples[2 * f + 1]}});
  if (peak > kBurstPeak)
    problems.push_back(fmt::format("a sample of +{}", peak));
  if (!runs.empty()) {
    b.firstFrame = runs.front().first;
    b.startMs = msOf(static_cast<double>(runs.front().first));
    b.endMs = msOf(static_cast<double>(runs.back().last + 1));
  }
  b.ok = problems.empty();
  b.measured = fmt::format(
      "digit {}: {} burst{} of {}, {} apart, {} + {}, {} / {}",
      digitName(b.digit), runs.size(), runs.size() == 1 ? "" : "s",
      range(lengths, "ms"), range(gaps, "ms"), range(rowHz, "Hz"),
      range(colHz, "Hz"), range(rowDb, "dBFS"), range(colDb, "dBFS"));
  for (size_t i = 0; i < problems.size(); ++i)
    b.problem += (i ? "; " : "") + problems[i];
  b.values = {{"digit", digitName(b.digit)},
              {"digits", digits},
              {"burst_ms", lengths},
              {"gap_ms", gaps},
              {"row_hz", rowHz},
              {"col_hz", colHz},
              {"row_dbfs", rowDb},
              {"col_dbfs", colDb},
              {"peak", peak}};
  return b;
}

// ---- The check ----

struct Segment {
  uint64_t from = 0;  // first frame in the whole recording
  Pcm pcm;
  // Where what the command did may start: past the end of a sound that was
  // still on its way when the command was sent (a stop leaves the block
  // the device had made).
  size_t start = 0;
  // The runs of sound from `start` on.
  std::vector<Run> sound() const { return soundIn(pcm, start, pcm.frames()); }
};

// A step that cannot go on (the device stopped answering, the stream
// failed): its remaining rows, and those of later steps, fail with why.
struct StepFailed {
  std::string why;
};

class Check {
 public:
  explicit Check(const CheckArgs& a) : a_(a), report_(a.json) {}
  int run();

 private:
  // Setting up: exits with status 3 through Error(kNoDevice).
  void findDevice();
  void findReference();
  void printHeader();

  // Each step adds its rows; rows it could not add fail with the reason.
  void step(const std::vector<std::string>& rows, const char* what,
            const std::function<void()>& body);
  void identity();
  void ping();
  void tones();
  void greetingOnly();
  void greetingAndDigit();
  void upload();
  void volumes();
  void stops();
  void digits();
  void restore();
  void stream();

  // Sends `cmd` with a ping behind it; a device that does not answer ends
  // the check's device steps.
  void act(Action cmd);
  // The device's reply to "D" with `digit`, sent as it is.
  char rawDigit(char digit);
  // The stream's next `ms` from now, with `send` done at its start.
  Segment capture(const std::function<void()>& send, double ms);
  Segment recorded(uint64_t from, uint64_t to);
  // Adds a row, and notes the stretch of the stream it was measured on.
  void add(Row r);
  // Keeps the stretch (and its plot) under --keep.
  void keep(const std::string& name, const Pcm& pcm);
  Row greetingRow(const std::string& name, const Segment& s,
                  const GreetingMatch& m, const Pcm* file,
                  const std::string& fileName, const std::string& cmd);
  // The active greeting's row for the stretch after `cmd`: matched against
  // the copy of the greeting where there is one.
  GreetingMatch activeGreetingRow(const std::string& name, const Segment& s,
                                  const std::string& cmd);
  void say(const std::string& what);

  const CheckArgs& a_;
  Report report_;
  Clock::time_point start_ = Clock::now();
  FoundPort port_;
  std::optional<VirtualDeviceFacts> virtual_;
  std::optional<UsbIdentity> board_;
  FoundStream stream_;
  bool exactPath_ = false;
  std::optional<Client> client_;
  std::unique_ptr<Recorder> rec_;
  // Why the device steps stop, once they do.
  std::optional<std::string> gone_;

  // The active greeting: its name on the card and a copy to compare with.
  std::string activeName_ = "greeting.wav";
  std::optional<Pcm> reference_;
  std::string referencePath_, noReference_;
  // What the check found at the start, to be put back.
  char digit0_ = 0;
  std::optional<Volume> volume0_;
  bool volumeFromTest_ = false;
  double latencyMs_ = 100;
  const Pcm test_ = check::testGreeting();
  bool testOnCard_ = false;
  uint64_t segmentFrom_ = 0, segmentTo_ = 0;  // the last stretch recorded
  struct Stretch {
    std::string check;
    uint64_t from, to;
  };
  std::vector<Stretch> stretches_;  // each row's, to say where gaps fell
  int kept_ = 0;
  std::vector<std::string> notes_;
};

void Check::say(const std::string& what) {
  if (a_.verbose) fmt::print(stderr, "greetbox check: {}\n", what);
}

void Check::findDevice() {
  port_ = findPort(a_.port);
  virtual_ = askVirtualDevice(port_.path);
  if (!virtual_) board_ = usbIdentityOf(port_.path);
  stream_ = findStream(
      a_.audio.empty() ? std::nullopt : std::optional(a_.audio), port_.path);
  client_.emplace(Port::open(port_.path));
  auto source = AudioSource::open(stream_.spec);
  exactPath_ = source->exact();
  rec_ = std::make_unique<Recorder>(std::move(source));
}

void Check::findReference() {
  std::string path = a_.greeting;
  if (path.empty() && virtual_ && !virtual_->get("card").empty())
    path = (fs::path(virtual_->get("card")) / activeName_).string();
  if (path.empty()) {
    noReference_ =
        "not compared: no copy of the card's greeting (--greeting FILE)";
    return;
  }
  if (!a_.greeting.empty()) activeName_ = fs::path(path).filename().string();
  referencePath_ = path;
  // A file the user names must be one to compare with; the virtual
  // device's card file is what it is, and a card without a greeting the
  // board sounds fails the greeting's rows.
  auto refuse = [&](const std::string& why) {
    if (!a_.greeting.empty())
      throw Error(Failure::kUsage, fmt::format("--greeting {}", why));
    noReference_ = "not compared: " + why;
  };
  Pcm pcm;
  std::string err;
  std::error_code ec;
  Playback p;
  if (!fs::is_regular_file(path, ec))
    refuse(fmt::format("{}: no such file", path));
  else if (!inspectWavFile(path, p, err))
    refuse(err);
  else if (p.outcome != Playback::Outcome::kPlays)
    refuse(
        fmt::format("{} is no greeting the board sounds: {}", path, p.reason));
  else if (std::string readError; !readWav(path, pcm, readError))
    refuse(readError);
  else
    reference_ = std::move(pcm);
}

void Check::printHeader() {
  std::string device;
  json about = {{"port", port_.path}};
  if (virtual_) {
    device = fmt::format(
        "the virtual device (pid {}, card {})", virtual_->get("pid"),
        virtual_->get("card").empty() ? "none" : virtual_->get("card"));
    about["device"] = {{"kind", "virtual"},
                       {"pid", virtual_->get("pid")},
                       {"card", virtual_->get("card")}};
  } else if (board_) {
    device = fmt::format("the board on USB bus {}, address {}", board_->bus,
                         board_->address);
    about["device"] = {{"kind", "board"}, {"sysfs", board_->sysfsDevice}};
  } else {
    device = "a serial port of unknown kind";
    about["device"] = {{"kind", "unknown"}};
  }
  const std::string path = exactPath_ ? "samples as the device made them"
                                      : "a path that may change levels";
  about["stream"] = {{"audio", stream_.spec.text()},
                     {"found_by", stream_.how},
                     {"exact", exactPath_}};
  about["greeting"] = {{"name", activeName_}, {"reference", referencePath_}};
  report_.header(about,
                 {fmt::format("greetbox check of {}, {}", port_.path, device),
                  fmt::format("  stream    {} ({}; {})", stream_.spec.text(),
                              stream_.how, path),
                  fmt::format("  greeting  {}{}", activeName_,
                              reference_ ? ", compared with " + referencePath_
                                         : " (" + noReference_ + ")")});
}

void Check::step(const std::vector<std::string>& rows, const char* what,
                 const std::function<void()>& body) {
  std::string why;
  if (gone_) {
    why = "not run: " + *gone_;
  } else {
    say(what);
    segmentFrom_ = segmentTo_ = 0;
    try {
      body();
      return;
    } catch (const StepFailed& e) {
      why = e.why;
    } catch (const Error& e) {
      why = e.what();
      if (e.kind() == Failure::kNoDevice) gone_ = why;
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  for (const std::string& r : rows)
    if (!report_.has(r))
      report_.add(Row(r, "-", "(greetbox check --help)", why));
}

void Check::act(Action cmd) { client_->act(cmd); }

char Check::rawDigit(char digit) {
  Port& p = client_->port();
  p.discardInput();
  const auto deadline = Clock::now() + Timeouts{}.shortParam;
  const uint8_t req[2] = {static_cast<uint8_t>(protocol::CMD_SET_DIGIT),
                          static_cast<uint8_t>(digit)};
  p.writeAll(req, 2, deadline);
  auto r = p.readByte(deadline);
  if (!r)
    throw Error(Failure::kNoDevice,
                fmt::format("digit: no answer from {}", p.path()));
  return static_cast<char>(*r);
}

Segment Check::recorded(uint64_t from, uint64_t to) {
  try {
    rec_->waitFor(to);
  } catch (const Error& e) {
    throw StepFailed{fmt::format("the stream: {}", e.what())};
  }
  segmentFrom_ = from;
  segmentTo_ = to;
  Segment s{from, rec_->slice(from, to)};
  // Frames received before a command was sent may still carry what an
  // earlier one did: sound from the first frame on is that.
  const auto runs = soundIn(s.pcm, 0, s.pcm.frames());
  if (!runs.empty() && runs.front().first == 0) s.start = runs.front().last + 1;
  return s;
}

void Check::add(Row r) {
  if (segmentTo_ > segmentFrom_)
    stretches_.push_back({r.check, segmentFrom_, segmentTo_});
  report_.add(std::move(r));
}

Segment Check::capture(const std::function<void()>& send, double ms) {
  const uint64_t from = rec_->frames();
  send();
  return recorded(from, from + framesOf(ms));
}

std::string slug(const std::string& name) {
  std::string s;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c == '#')
      s += "hash";
    else if (c == '*')
      s += "star";
    else if (!s.empty() && s.back() != '-')
      s += '-';
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

void Check::keep(const std::string& name, const Pcm& pcm) {
  if (a_.keep.empty() || pcm.samples.empty()) return;
  const std::string base =
      (fs::path(a_.keep) / fmt::format("{:02d}-{}", ++kept_, slug(name)))
          .string();
  std::string err;
  if (!writeWav(base + ".wav", pcm, err)) {
    notes_.push_back(err);
    return;
  }
  PcmSource src(pcm);
  const Timeline t = analyze(pcm);
  if (!plotTimeline(base + ".png", name, src, t, err)) notes_.push_back(err);
}

GreetingMatch Check::activeGreetingRow(const std::string& name,
                                       const Segment& s,
                                       const std::string& cmd) {
  GreetingMatch m;
  if (reference_)
    m = check::matchGreeting(s.pcm, s.start, *reference_, 0,
                             check::allVolumes());
  add(greetingRow(name, s, m, reference_ ? &*reference_ : nullptr, activeName_,
                  cmd));
  return m;
}

// A greeting's row: the recording against the file, bit for bit where the
// path keeps the device's samples, else by its signal-to-noise ratio.
Row Check::greetingRow(const std::string& name, const Segment& s,
                       const GreetingMatch& m, const Pcm* file,
                       const std::string& fileName, const std::string& cmd) {
  Row r{name};
  r.expected = fmt::format(
      "{} bit for bit through the greeting channel's gain{}, within {:.0f} ms "
      "of {}",
      fileName,
      exactPath_ ? ""
                 : fmt::format(" (this path: SNR >= {:.0f} dB)", kMinSnrDb),
      kLatencyMs, cmd);
  const std::vector<Run> runs = s.sound();
  if (runs.empty()) {
    r.measured = "silence";
    r.note = "the greeting did not sound";
    return r;
  }
  const double soundSec =
      msOf(static_cast<double>(runs.back().last + 1 - runs.front().first)) /
      1000;
  if (!file) {
    r.result = Result::kSkip;
    r.measured = fmt::format("{:.2f} s of sound", soundSec);
    r.note = noReference_;
    return r;
  }
  const double startMs = msOf(static_cast<double>(m.offset));
  const size_t frames = file->frames();
  r.values = {
      {"start_ms", startMs},
      {"exact", m.exact},
      {"frames", m.compared},
      {"gain", m.gain},
      {"snr_db", std::isfinite(m.snrDb) ? json(m.snrDb) : json(nullptr)}};
  if (m.exact) {
    r.measured = fmt::format("bit for bit, {} frames at {}, {:.0f} ms after {}",
                             m.compared, m.volume.text(), startMs, cmd);
    r.values["volume"] = m.volume.text();
  } else {
    r.measured = fmt::format(
        "differs from frame {} of {}: SNR {:.1f} dB at gain {:.3f}, {:.0f} ms "
        "after {}",
        m.firstDifference, frames, m.snrDb, m.gain, startMs, cmd);
  }
  const bool same = m.exact || (!exactPath_ && m.snrDb >= kMinSnrDb);
  if (!same)
    r.note = m.compared < frames ? "the recording ends before the greeting does"
                                 : "the device did not play the file as it is";
  else if (startMs > kLatencyMs)
    r.note = "the greeting started late";
  r.result = same && startMs <= kLatencyMs ? Result::kPass : Result::kFail;
  return r;
}

void Check::identity() {
  Row r{"identity"};
  r.expected = fmt::format(
      "{:04x}:{:04x} \"{}\" \"{}\", a serial number of 1 "
      "to 10 digits",
      kVendorId, kProductId, kManufacturer, kProduct);
  std::string vid, pid, maker, product, serial, source;
  if (virtual_) {
    vid = virtual_->get("vendor");
    pid = virtual_->get("product");
    maker = virtual_->get("manufacturer");
    product = virtual_->get("product-name");
    serial = virtual_->get("serial");
    source = "the virtual device's own report";
  } else if (board_) {
    vid = fmt::format("{:04x}", board_->vendor);
    pid = fmt::format("{:04x}", board_->product);
    maker = board_->manufacturer;
    product = board_->productName;
    serial = board_->serial;
    source = "sysfs";
  } else {
    r.measured = "no USB identity";
    r.note = fmt::format(
        "{} is neither a USB device nor the port of a "
        "virtual device that answers",
        port_.path);
    add(r);
    return;
  }
  r.measured = fmt::format("{}:{} \"{}\" \"{}\", serial {} ({})", vid, pid,
                           maker, product, serial, source);
  const bool serialOk =
      !serial.empty() && serial.size() <= 10 &&
      serial.find_first_not_of("0123456789") == std::string::npos;
  r.result = vid == fmt::format("{:04x}", kVendorId) &&
                     pid == fmt::format("{:04x}", kProductId) &&
                     maker == kManufacturer && product == kProduct && serialOk
                 ? Result::kPass
                 : Result::kFail;
  r.values = {{"vendor", vid},
              {"product", pid},
              {"manufacturer", maker},
              {"product_name", product},
              {"serial", serial}};
  add(r);
}

void Check::ping() {
  std::vector<double> ms;
  for (int i = 0; i < kPings; ++i)
    ms.push_back(client_->ping().count() / 1000.0);
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[kPings / 2 - 1] + sorted[kPings / 2]) / 2;
  const double worst = sorted.back();
  Row m{"ping median",
        fmt::format("{:.2f} ms of {} round trips", median, kPings),
        fmt::format("at most {:.0f} ms", kPingMedianMs)};
  m.result = median <= kPingMedianMs ? Result::kPass : Result::kFail;
  m.values = {{"ms", ms}};
  add(m);
  Row w{"ping worst", fmt::format("{:.2f} ms", worst),
        fmt::format("at most {:.0f} ms", kPingWorstMs)};
  w.result = worst <= kPingWorstMs ? Result::kPass : Result::kFail;
  add(w);
}

void Check::tones() {
  const double ms = 2 * kGapMs + 3 * kBurstMs + kLatencyMs + 100;
  const Segment s = capture([&] { act(Action::kTones); }, ms);
  keep("tones (M)", s.pcm);
  const Bursts b = measureBursts(s.pcm, s.start, s.pcm.frames(), 0);
  digit0_ = b.digit;
  latencyMs_ = b.startMs;
  Row r{"tones (M)",
        fmt::format("{}; from {:.0f} ms after M", b.measured, b.startMs),
        fmt::format("{} of the active digit, within {:.0f} ms of M",
                    kBurstsExpected, kLatencyMs),
        b.problem};
  r.result = b.ok && b.startMs <= kLatencyMs ? Result::kPass : Result::kFail;
  if (b.ok && b.startMs > kLatencyMs) r.note = "the bursts started late";
  r.values = b.values;
  r.values["start_ms"] = b.startMs;
  add(r);
}

// How long to record a greeting: its length, or at most this when there is
// no copy to tell it.
constexpr double kUnknownGreetingMs = 20000;

void Check::greetingOnly() {
  const double lengthMs = reference_
                              ? msOf(static_cast<double>(reference_->frames()))
                              : kUnknownGreetingMs;
  // The digit would follow 1000 ms after the greeting: 500 ms beyond that
  // shows none comes.
  const double afterMs = kPauseMs + 500;
  uint64_t from = rec_->frames();
  act(Action::kPlayNoDtmf);
  Segment s;
  if (reference_) {
    s = recorded(from, from + framesOf(kLatencyMs + lengthMs + afterMs));
  } else {
    // Until the greeting has ended and the digit's time has passed.
    uint64_t to = from + framesOf(1000);
    for (;;) {
      s = recorded(from, to);
      auto runs = s.sound();
      const size_t quietFrom = runs.empty() ? 0 : runs.back().last + 1;
      if ((!runs.empty() && s.pcm.frames() - quietFrom >= framesOf(afterMs)) ||
          s.pcm.frames() >= framesOf(lengthMs + afterMs))
        break;
      to += framesOf(200);
    }
  }
  keep("greeting (A)", s.pcm);
  const GreetingMatch m = activeGreetingRow("greeting (A)", s, "A");
  if (m.exact) volume0_ = m.volume;

  // Nothing after the greeting: no burst in the rest of the stretch.
  const auto runs = s.sound();
  size_t end = runs.empty() ? s.start : runs.back().last + 1;
  if (m.exact) end = m.offset + reference_->frames();
  Pcm rest;
  rest.samples.assign(s.pcm.samples.data() + 2 * std::min(end, s.pcm.frames()),
                      s.pcm.samples.data() + s.pcm.samples.size());
  const Timeline t = analyze(rest);
  Row r{"greeting only (A)",
        fmt::format("{} DTMF burst{} in the {:.0f} ms after the greeting",
                    t.bursts.size(), t.bursts.size() == 1 ? "" : "s",
                    msOf(static_cast<double>(rest.frames()))),
        fmt::format("none (with G the digit comes {:.0f} ms after the "
                    "greeting)",
                    kPauseMs)};
  r.result = t.bursts.empty() && msOf(static_cast<double>(rest.frames())) >=
                                     kPauseMs + kBurstMs / 2
                 ? Result::kPass
                 : Result::kFail;
  add(r);
}

void Check::greetingAndDigit() {
  const double sequenceMs = kPauseMs + kBursts * kBurstMs +
                            (kBursts - 1) * kGapMs + kPauseLateMs + 300;
  uint64_t from = rec_->frames();
  act(Action::kPlay);
  Segment s;
  if (reference_) {
    s = recorded(
        from, from + framesOf(kLatencyMs +
                              msOf(static_cast<double>(reference_->frames())) +
                              sequenceMs));
  } else {
    // Until three bursts have come and gone, or the time a greeting may
    // take has passed.
    uint64_t to = from + framesOf(sequenceMs);
    for (;;) {
      s = recorded(from, to);
      const Timeline t = analyze(s.pcm);
      auto runs = s.sound();
      const bool done =
          t.bursts.size() >= kBursts && !runs.empty() &&
          s.pcm.frames() - runs.back().last > framesOf(kGapMs * 2);
      if (done || s.pcm.frames() >= framesOf(kUnknownGreetingMs + sequenceMs))
        break;
      to += framesOf(250);
    }
  }
  keep("greeting and digit (G)", s.pcm);
  const GreetingMatch m = activeGreetingRow("G: greeting", s, "G");

  // The greeting ends where its data does, when it was found; else where its
  // sound does, before the first burst.
  const Timeline t = analyze(s.pcm);
  size_t end = s.start;
  if (m.exact) {
    end = m.offset + reference_->frames();
  } else {
    const double firstBurst =
        t.bursts.empty() ? s.pcm.frames() / kRate : t.bursts.front().start;
    for (const Run& run : s.sound())
      if (run.last / kRate < firstBurst - 0.1) end = run.last + 1;
  }
  const Bursts b = measureBursts(s.pcm, end, s.pcm.frames(), digit0_);
  const double pause = msOf(static_cast<double>(b.firstFrame) - end);
  Row r{"G: pause and digit",
        fmt::format("pause {:.1f} ms, then {}", pause, b.measured),
        fmt::format("pause {:.0f} ms ({:.1f} ms less to {:.1f} ms more), then "
                    "{} of the digit M sounded ({})",
                    kPauseMs, kPauseEarlyMs, kPauseLateMs, kBurstsExpected,
                    digitName(digit0_)),
        b.problem};
  const bool pauseOk =
      pause >= kPauseMs - kPauseEarlyMs && pause <= kPauseMs + kPauseLateMs;
  if (!pauseOk)
    r.note = (r.note.empty() ? "" : r.note + "; ") +
             fmt::format("a pause of {:.1f} ms", pause);
  r.result = b.ok && pauseOk ? Result::kPass : Result::kFail;
  r.values = b.values;
  r.values["pause_ms"] = pause;
  add(r);
}

void Check::upload() {
  const std::vector<uint8_t> bytes = wavBytes(test_);
  UploadResult u;
  Row r{"upload"};
  r.expected = fmt::format(
      "reply \"D\", at least {:.2f} MB/s (a 16 MiB upload within the "
      "device's 60 s)",
      kMinUploadRate / 1e6);
  try {
    u = client_->upload(kTestName, bytes);
  } catch (const Error& e) {
    if (e.kind() != Failure::kDeviceError) throw;
    r.measured = e.what();
    add(r);
    throw StepFailed{"not run: the test greeting is not on the card"};
  }
  testOnCard_ = true;
  const double rate = u.bytes / u.seconds;
  r.measured = fmt::format("{} bytes as \"{}\" in {:.2f} s ({:.2f} MB/s)",
                           u.bytes, kTestName, u.seconds, rate / 1e6);
  r.result = rate >= kMinUploadRate ? Result::kPass : Result::kFail;
  r.values = {{"bytes", u.bytes}, {"seconds", u.seconds}};
  add(r);

  client_->setActive(kTestName);
  const Segment s =
      capture([&] { act(Action::kPlayNoDtmf); },
              kLatencyMs + msOf(static_cast<double>(test_.frames())) + 200);
  keep("upload plays back", s.pcm);
  const GreetingMatch m =
      check::matchGreeting(s.pcm, s.start, test_, 0, check::allVolumes());
  if (m.exact) {
    volume0_ = m.volume;
    volumeFromTest_ = true;
  } else if (!m.found) {
    volume0_ = check::volumeOfLevel(0);  // a greeting played in silence
    volumeFromTest_ = true;
  }
  Row p = greetingRow("upload plays back", s, m, &test_,
                      fmt::format("the test greeting (2 s, stereo sweep and "
                                  "voice) as sent"),
                      "A");
  add(p);
}

void Check::volumes() {
  if (!testOnCard_)
    throw StepFailed{"not run: the test greeting is not on the card"};
  // 300 ms of the test greeting at each level.
  const size_t frames = framesOf(300);
  for (uint8_t level : kLevels) {
    client_->setVolume(level);
    const Segment s =
        capture([&] { act(Action::kPlayNoDtmf); }, kLatencyMs + 300 + 100);
    act(Action::kStop);
    // A pause that tells this greeting's sound from the next one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string name = fmt::format("volume {}", level);
    keep(name, s.pcm);
    const Volume want = check::volumeOfLevel(level);
    const GreetingMatch m = check::matchGreeting(s.pcm, s.start, test_, frames,
                                                 check::allVolumes());
    Row r{name};
    r.expected = fmt::format(
        "gain {:.4f} ({}/255 in single precision, stored as {}/65536), bit "
        "for bit{}",
        check::levelGain(level), level, want.multiplier,
        exactPath_ ? ""
                   : fmt::format(" (this path: ± 0.1 dB, SNR >= {:.0f} dB)",
                                 kMinSnrDb));
    if (m.exact) {
      r.measured = fmt::format(
          "gain {:.4f} (multiplier {}), bit for bit over "
          "{} frames",
          m.volume.multiplier / 65536.0, m.volume.multiplier, m.compared);
      r.result = m.volume.multiplier == want.multiplier ? Result::kPass
                                                        : Result::kFail;
    } else if (!m.found) {
      r.measured = "silence";
    } else {
      r.measured = fmt::format("gain {:.4f}, SNR {:.1f} dB", m.gain, m.snrDb);
      const double offDb =
          want.multiplier > 0
              ? 20 * std::log10(m.gain * 65536 / want.multiplier)
              : 99;
      r.result = !exactPath_ && m.snrDb >= kMinSnrDb && std::fabs(offDb) <= 0.1
                     ? Result::kPass
                     : Result::kFail;
    }
    r.values = {{"level", level},
                {"gain", m.exact ? m.volume.multiplier / 65536.0 : m.gain}};
    add(r);
  }
}

void Check::stops() {
  // The tones, stopped in their first burst: the second would come 720 ms
  // after M.
  struct Case {
    const char* name;
    Action start;
    double stopAfterMs, watchMs;
    const char* why;
  };
  const Case cases[] = {
      {"stop during tones (S)", Action::kTones, 300, 1000,
       "the second burst would come 720 ms after M"},
      {"stop during greeting (S)", Action::kPlay, 400, 1500,
       "the greeting plays 2 s; bursts would follow 1000 ms after it"},
  };
  for (const Case& c : cases) {
    const uint64_t from = rec_->frames();
    act(c.start);
    recorded(from, from + framesOf(c.stopAfterMs));
    const size_t stopAt = rec_->frames() - from;
    act(Action::kStop);
    const Segment s = recorded(from, from + stopAt + framesOf(c.watchMs));
    keep(c.name, s.pcm);
    const auto runs = s.sound();
    Row r{c.name};
    r.expected = fmt::format(
        "silence from at most {:.0f} ms after S for "
        "{:.0f} ms ({})",
        kLatencyMs, c.watchMs, c.why);
    if (runs.empty()) {
      r.measured = "no sound before S";
      r.note = "nothing sounded to be stopped";
    } else {
      const double endMs =
          msOf(static_cast<double>(runs.back().last + 1)) - msOf(stopAt);
      r.measured = fmt::format(
          "sound ended {:.0f} ms after S, then silence "
          "for {:.0f} ms",
          endMs,
          msOf(static_cast<double>(s.pcm.frames() - runs.back().last - 1)));
      r.result = endMs <= kLatencyMs ? Result::kPass : Result::kFail;
      r.values = {{"end_ms", endMs}};
    }
    add(r);
  }
}

void Check::digits() {
  const double ms = 2 * kGapMs + 3 * kBurstMs + std::max(latencyMs_, 0.0) + 120;
  for (const char* d = kDigits; *d; ++d) {
    client_->setDigit(*d);
    std::string replies;
    if (*d == '5')
      for (const char* x = kRefused; *x; ++x) replies += rawDigit(*x);
    const Segment s = capture([&] { act(Action::kTones); }, ms);
    const std::string name = fmt::format("digit {}", *d);
    keep(name, s.pcm);
    const Bursts b = measureBursts(s.pcm, s.start, s.pcm.frames(), *d);
    Row r{name, b.measured, kBurstsExpected, b.problem};
    r.result = b.ok ? Result::kPass : Result::kFail;
    r.values = b.values;
    add(r);
    if (*d != '5') continue;
    Row e{"refused digit (D)"};
    std::string sent;
    for (const char* x = kRefused; *x; ++x)
      sent += fmt::format("{}D {}", sent.empty() ? "" : ", ", *x);
    e.expected = fmt::format("\"e\" to each of {}, the digit left at 5", sent);
    e.measured = fmt::format("replies \"{}\", then the bursts of {}", replies,
                             digitName(b.digit));
    e.result = replies == std::string(std::string(kRefused).size(), 'e') &&
                       b.digit == '5'
                   ? Result::kPass
                   : Result::kFail;
    add(e);
  }
}

void Check::restore() {
  Row r{"restore"};
  r.expected = "the volume, digit and greeting found at the start";
  std::vector<std::string> notes;
  uint8_t level = 179;
  if (volume0_ && volume0_->level >= 0) {
    level = static_cast<uint8_t>(volume0_->level);
  } else {
    notes.push_back(
        volume0_ ? "the power-up gain 0.7 cannot be set again with V; level "
                   "179 (0.702) is the nearest"
                 : "the volume at the start could not be measured; level 179 "
                   "(0.702) is the nearest to the power-up 0.7");
  }
  char digit = digit0_ ? digit0_ : '9';
  if (!digit0_)
    notes.push_back(
        "the digit at the start could not be measured; 9, the "
        "power-up digit, set");
  client_->setVolume(level);
  client_->setDigit(digit);
  client_->setActive(activeName_);
  if (testOnCard_) {
    std::error_code ec;
    const std::string card = virtual_ ? virtual_->get("card") : "";
    const fs::path test = fs::path(card) / kTestName;
    if (!card.empty() && fs::is_regular_file(test, ec) && fs::remove(test, ec))
      notes.push_back(
          fmt::format("{} removed from the card's folder", kTestName));
    else
      notes_.push_back(fmt::format(
          "{} is left on the card: the device has no command that removes a "
          "file",
          kTestName));
  }
  r.measured = fmt::format(
      "volume level {} (gain {:.3f}), digit {}, greeting "
      "\"{}\"",
      level, check::levelGain(level), digit, activeName_);
  for (const std::string& n : notes) r.note += (r.note.empty() ? "" : "; ") + n;
  r.result = Result::kPass;
  add(r);
}

void Check::stream() {
  // A last second of the idle device: the stream goes on, silent.
  const Segment s = capture([] {}, 1000);
  const auto runs = s.sound();
  rec_->stop();
  const std::vector<check::Arrival> arrivals = rec_->arrivals();
  // A lost block is 128 frames; the measure is good to a few frames.
  const check::Continuity c = check::continuity(arrivals, 0.5, 96);
  const uint64_t overruns = rec_->overruns();
  const double ppm = (c.rateHz / kRate - 1) * 1e6;
  Row r{"stream"};
  r.expected = fmt::format(
      "no gap of a block (2.9 ms) or more, no overrun, {:.0f} Hz ± {:.0f} ppm "
      "by the host's clock, silent when idle",
      kRate, kRatePpm);
  r.measured = fmt::format(
      "{:.1f} s, {} gap{} ({:.1f} ms lost{}), {} overrun{}, {:.1f} Hz, "
      "{}",
      c.seconds, c.gaps, c.gaps == 1 ? "" : "s", c.lostMs,
      c.gaps ? fmt::format(", the largest {:.1f} ms at {:.1f} s",
                           c.largestGapMs, c.largestGapAt)
             : "",
      overruns, overruns == 1 ? "" : "s", c.rateHz,
      runs.empty() ? "silent when idle" : "sound while idle");
  r.result =
      c.gaps == 0 && overruns == 0 && std::fabs(ppm) <= kRatePpm && runs.empty()
          ? Result::kPass
          : Result::kFail;
  // Where each gap fell: the rows measured over it may have failed for it.
  json gaps = json::array();
  for (const check::Continuity::Gap& g : c.gapList) {
    uint64_t frame = 0;
    for (const check::Arrival& a : arrivals)
      if (a.seconds <= g.at) frame = a.frames;
    std::string during;
    for (const Stretch& st : stretches_)
      if (frame + framesOf(500) >= st.from && frame <= st.to + framesOf(500) &&
          during.find(st.check) == std::string::npos)
        during += (during.empty() ? "" : ", ") + st.check;
    r.note += fmt::format("{}{:.1f} ms lost at {:.1f} s{}",
                          r.note.empty() ? "" : "; ", g.ms, g.at,
                          during.empty() ? "" : " (around " + during + ")");
    gaps.push_back({{"at_s", g.at}, {"ms", g.ms}, {"during", during}});
  }
  r.values = {{"seconds", c.seconds}, {"frames", c.frames},
              {"gaps", c.gaps},       {"lost_ms", c.lostMs},
              {"overruns", overruns}, {"rate_hz", c.rateHz},
              {"gap_list", gaps}};
  report_.add(r);
  keep("whole run", rec_->slice(0, rec_->frames()));
}

int Check::run() {
  try {
    // A copy the user names is checked before the device is touched.
    if (!a_.greeting.empty()) findReference();
    findDevice();
    if (a_.greeting.empty()) findReference();
  } catch (const Error& e) {
    fmt::print(stderr, "greetbox: {}\n", e.what());
    return e.kind() == Failure::kUsage ? 2 : 3;
  }
  if (!a_.keep.empty()) {
    std::error_code ec;
    fs::create_directories(a_.keep, ec);
  }
  printHeader();
  step({"identity"}, "identity", [&] { identity(); });
  step({"ping median", "ping worst"}, "20 pings", [&] { ping(); });
  // Before the device steps, the stream must flow.
  try {
    recorded(0, 1);
  } catch (const StepFailed& e) {
    if (!gone_) gone_ = e.why;
  }
  step({"tones (M)"}, "M: the active digit's bursts", [&] { tones(); });
  step({"greeting (A)", "greeting only (A)"}, "A: the active greeting",
       [&] { greetingOnly(); });
  step({"G: greeting", "G: pause and digit"}, "G: greeting, pause and digit",
       [&] { greetingAndDigit(); });
  step({"upload", "upload plays back"}, "upload of the test greeting",
       [&] { upload(); });
  std::vector<std::string> volumeRows;
  for (uint8_t l : kLevels) volumeRows.push_back(fmt::format("volume {}", l));
  step(volumeRows, "V at three levels", [&] { volumes(); });
  step({"stop during tones (S)", "stop during greeting (S)"}, "S",
       [&] { stops(); });
  std::vector<std::string> digitRows;
  for (const char* d = kDigits; *d; ++d) {
    digitRows.push_back(fmt::format("digit {}", *d));
    if (*d == '5') digitRows.push_back("refused digit (D)");
  }
  step(digitRows, "the twelve digits", [&] { digits(); });
  // What the check changed is put back even after a failed step, as long as
  // the device answers.
  step({"restore"}, "restoring the settings", [&] { restore(); });
  step({"stream"}, "the stream's last second", [&] { stream(); });
  rec_->stop();
  client_.reset();
  if (!a_.keep.empty()) releasePlotCaches();
  return report_.finish(
      std::chrono::duration<double>(Clock::now() - start_).count(), notes_);
}

}  // namespace

int runCheck(const CheckArgs& a) { return Check(a).run(); }

void addCheckOptions(CLI::App& cmd, CheckArgs& a) {
  cmd.add_option("--audio", a.audio,
                 "the stream, in any form record takes (default: "
                 "$GREETBOX_AUDIO, then found from the port as record finds "
                 "it)");
  cmd.add_option("--greeting", a.greeting,
                 "a copy of the card's active greeting, to compare with what "
                 "plays (default: the virtual device's card/greeting.wav); "
                 "its name is taken as the active greeting's");
  cmd.add_option("--keep", a.keep,
                 "keep each check's recording (WAV) and plot (PNG) in this "
                 "folder, and the whole run's");
  cmd.add_flag("--json", a.json, "print the rows as JSON");
  cmd.add_flag("--verbose", a.verbose,
               "say each step on standard error as it starts");
}

std::string checkHelp() {
  return fmt::format(
      "Checks that the device does what it should: plays its greeting bit for "
      "bit, sends each digit with the right timing and level, takes every "
      "command, stores an upload, and streams without a gap. One row per "
      "check, PASS or FAIL (SKIP where it cannot be measured), the measured "
      "value beside the expected one, and the count at the end. The device "
      "is left as it was found: volume, digit and active greeting are put "
      "back, and the test greeting \"{}\" is removed where the card is a "
      "folder here (the virtual device's), else named.\n"
      "Sends: P (20 times), M, A, G, W {} and F {}, V at levels 255, 128 and "
      "32 with A and S, S during M and during G, D with each of the twelve "
      "digits and M, D with A, a and + (refused), then V, D and F to put "
      "things back. Takes about 46 s.\n"
      "Prints: the port, the stream and the greeting compared with; then "
      "for each check PASS, FAIL or SKIP, its name and what it measured, "
      "and under it what it expected; then the count and the time. --json: "
      "the same as one document.\n"
      "Exit status: 0 every check passed, 1 a check failed, 2 bad usage, 3 "
      "no device to check (no port, a port held by another program, no "
      "stream).\n"
      "The rows and where their numbers come from:\n"
      "  identity: USB id {:04x}:{:04x}, \"{}\", \"{}\", a serial number of "
      "up to 10 digits (the board's USB identity); from sysfs for a board, "
      "the virtual device's own report for it.\n"
      "  ping median <= {:.0f} ms, worst <= {:.0f} ms of {}: a reply leaves "
      "the device 75 us after it is written; USB frames are 1 ms; the rest "
      "is the host.\n"
      "  tones (M), G: pause and digit, digit 0-9 * #: 3 bursts of {:.0f} ms, "
      "{:.0f} ms apart, ± {:.0f} ms (the tones switch at the next 2.9 ms "
      "audio block, the sequencer's clock ticks every ms); the pause "
      "{:.0f} ms after the greeting's last frame, from {:.1f} ms less (the "
      "rest of its last block) to {:.1f} ms more (the player finds the end a "
      "block late, the tones wait for the next block); each tone -6.0 dBFS "
      "(amplitude 0.5) ± {:.1f} dB and within "
      "{:.1f} % of the keypad's frequency (the analysis measures to about "
      "0.1 dB and 0.15 %; the device's tones are exact to 0.001 Hz); no sample "
      "above +{} (two tones never clip).\n"
      "  greeting (A), G: greeting, upload plays back: the file through the "
      "greeting channel's gain, bit for bit: each sample times the gain as a "
      "16.16 multiplier (the level over 255 in single precision, times 65536, "
      "truncated), shifted right by 16. Where the path may change levels (a "
      "sound server, an ALSA plugin), a signal-to-noise ratio of at least "
      "{:.0f} dB instead. The sound within {:.0f} ms of the command (the "
      "device's output queue, USB packets, the host's capture buffers).\n"
      "  greeting only (A): no burst in the {:.0f} ms after the greeting.\n"
      "  upload: reply D at >= {:.2f} MB/s, which a 16 MiB upload needs to "
      "end within the device's 60 s limit.\n"
      "  volume L: the gain measured bit for bit is L/255 as the device "
      "stores it.\n"
      "  stop during tones (S), stop during greeting (S): silence within "
      "{:.0f} ms of S and after.\n"
      "  refused digit (D): \"e\" to D with A, a and +, and the digit "
      "unchanged.\n"
      "  stream: no gap of a 2.9 ms block or more (where the frames fell "
      "behind the host's clock for good), no overrun the capture reported, "
      "44100 Hz ± {:.0f} ppm (a USB 2.0 high-speed host's clock), silence "
      "when idle. Through a sound server, which keeps its own time, a loss "
      "before it shows in the checks it falls in rather than here.\n"
      "The active greeting is taken to be greeting.wav (the power-up one; the "
      "device cannot say which is active) or the name of --greeting FILE.",
      kTestName, kTestName, kTestName, kVendorId, kProductId, kManufacturer,
      kProduct, kPingMedianMs, kPingWorstMs, kPings, kBurstMs, kGapMs,
      kTimingTolMs, kPauseMs, kPauseEarlyMs, kPauseLateMs, kLevelTolDb,
      kFreqTol * 100, kBurstPeak, kMinSnrDb, kLatencyMs, kPauseMs + 500,
      kMinUploadRate / 1e6, kLatencyMs, kRatePpm);
}

}  // namespace greetbox
