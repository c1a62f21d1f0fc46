// greetbox: the command-line client of the greetbox device.
#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <system_error>

#include "analyze_command.h"
#include "discover.h"
#include "dtmf.h"
#include "greeting_convert.h"
#include "inspect_command.h"
#include "plot.h"
#include "process.h"
#include "protocol.h"
#include "record.h"
#include "report.h"
#include "wav.h"

namespace greetbox {
namespace {

namespace fs = std::filesystem;

struct Args {
  std::optional<std::string> port;
  bool noDtmf = false;
  std::string name, digit, volume, file, wav, out, plot, audio, channel;
  std::optional<std::string> as;  // given, even empty, or not
  bool select = false, json = false, raw = false;
  double seconds = 0;
  bool recPlay = false, recTones = false, recNoDtmf = false;
};

constexpr double kMinRecordSeconds = 0.001, kMaxRecordSeconds = 3600;

[[noreturn]] void usage(const std::string& msg) {
  throw Error(Failure::kUsage, msg);
}

// An output file's folder must exist before anything is sent.
void checkOutput(const std::string& path, const char* what) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (!fs::is_directory(parent, ec))
    usage(fmt::format("{} {}: folder {} does not exist", what, path,
                      parent.string()));
}

Client connect(const Args& a) {
  FoundPort found = findPort(a.port);
  return Client(Port::open(found.path));
}

int cmdPing(const Args& a) {
  Client c = connect(a);
  auto rtt = c.ping();
  fmt::print("reply \"p\" from {} in {:.2f} ms\n", c.port().path(),
             rtt.count() / 1000.0);
  return 0;
}

int cmdAct(const Args& a, Action act, const char* what) {
  Client c = connect(a);
  c.act(act);
  fmt::print("{}: the device took \"{}\"\n", what, static_cast<char>(act));
  return 0;
}

int cmdPlay(const Args& a) {
  return a.noDtmf ? cmdAct(a, Action::kPlayNoDtmf, "play")
                  : cmdAct(a, Action::kPlay, "play");
}
int cmdTones(const Args& a) { return cmdAct(a, Action::kTones, "tones"); }
int cmdStop(const Args& a) { return cmdAct(a, Action::kStop, "stop"); }

int cmdSelect(const Args& a) {
  checkName(a.name);
  Client c = connect(a);
  c.setActive(a.name);
  fmt::print("active greeting: {}\n", a.name);
  return 0;
}

int cmdDigit(const Args& a) {
  checkDigit(a.digit);
  Client c = connect(a);
  c.setDigit(a.digit[0]);
  fmt::print("active digit: {}\n", a.digit);
  return 0;
}

int cmdVolume(const Args& a) {
  uint8_t level = parseVolume(a.volume);
  Client c = connect(a);
  c.setVolume(level);
  fmt::print("greeting volume: level {} of 255 (gain {:.3f})\n", level,
             level / 255.0);
  return 0;
}

std::string clock(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  return fmt::format("{}:{:02d}", s / 60, static_cast<int>(s % 60));
}

// The upload's progress on a terminal: bytes, rate and time left, drawn
// again at most ten times a second.
class ProgressBar {
 public:
  ProgressBar() : shown_(isatty(STDERR_FILENO)) {}
  void draw(const UploadProgress& p) {
    if (!shown_) return;
    if (p.sent < p.total &&
        Clock::now() - last_ < std::chrono::milliseconds(100))
      return;
    last_ = Clock::now();
    const int width = 30;
    int filled =
        static_cast<int>(width * p.sent / std::max<uint64_t>(1, p.total));
    double rate = p.seconds > 0 ? p.sent / p.seconds : 0;
    double left = rate > 0 ? (p.total - p.sent) / rate : 0;
    fmt::print(stderr, "\r[{}{}] {:6.2f}/{:.2f} MB {:6.2f} MB/s {} left ",
               std::string(filled, '#'), std::string(width - filled, '-'),
               p.sent / 1e6, p.total / 1e6, rate / 1e6, clock(left));
  }
  // Ends the bar's line, so that what follows starts on a line of its own.
  void end() {
    if (shown_) fmt::print(stderr, "\n");
  }

 private:
  bool shown_;
  Clock::time_point last_ = Clock::now() - std::chrono::seconds(1);
};

// What to store: the file as it is with --raw, otherwise the greeting as
// the board plays it, said on standard output.
std::vector<uint8_t> uploadContents(const Args& a, std::string& name) {
  if (a.raw) return readUploadFile(a.file);
  Greeting g = greetingForBoard(a.file);
  if (!g.converted) {
    fmt::print("sending it as it is: {}, which the board plays\n", g.summary);
    return std::move(g.bytes);
  }
  fmt::print("converted: {}\n  ({})\n", g.summary, g.why);
  if (!g.levelNote.empty()) fmt::print("  {}\n", g.levelNote);
  // A converted file is a WAV whatever its name said.
  if (!a.as) name = fs::path(a.file).stem().string() + ".wav";
  return std::move(g.bytes);
}

int cmdUpload(const Args& a) {
  std::error_code ec;
  if (!fs::is_regular_file(a.file, ec))
    usage(fmt::format("{}: not a readable file", a.file));
  // The source's size bounds only what goes as it is: converted, a file
  // may shrink or grow.
  const uintmax_t size = fs::file_size(a.file, ec);
  if (a.raw || size == 0) checkFileSize(size);
  std::string name = a.as ? *a.as : fs::path(a.file).filename().string();
  checkName(name);
  const std::vector<uint8_t> contents = uploadContents(a, name);
  checkName(name);  // a converted file's name ends in .wav
  checkFileSize(contents.size());

  Client c = connect(a);
  ProgressBar bar;
  UploadResult r;
  try {
    r = c.upload(name, contents, [&](const UploadProgress& p) { bar.draw(p); });
  } catch (...) {
    bar.end();
    throw;
  }
  bar.end();
  fmt::print("uploaded {} bytes as \"{}\" in {:.2f} s ({:.2f} MB/s)\n", r.bytes,
             name, r.seconds, r.bytes / r.seconds / 1e6);
  if (a.select) {
    c.setActive(name);
    fmt::print("active greeting: {}\n", name);
  }
  return 0;
}

int cmdRecord(const Args& a) {
  // The range check lets a NaN through: every comparison with it is false.
  if (!std::isfinite(a.seconds) || a.seconds < kMinRecordSeconds ||
      a.seconds > kMaxRecordSeconds)
    usage(fmt::format("SECONDS: a length from {} to {} s, not {}",
                      kMinRecordSeconds, kMaxRecordSeconds, a.seconds));
  checkOutput(a.out, "output");
  const std::string audio = a.audio.empty() ? kVirtualAudio : a.audio;
  std::optional<Client> c;
  std::optional<Action> act;
  if (a.recPlay) act = a.recNoDtmf ? Action::kPlayNoDtmf : Action::kPlay;
  if (a.recTones) act = Action::kTones;
  if (act) c.emplace(connect(a));
  RecordOptions opt;
  opt.seconds = a.seconds;
  opt.onStream = [&] {
    if (c) c->act(*act);
  };
  Pcm pcm = recordStream(audio, opt);
  std::string err;
  if (!writeWav(a.out, pcm, err)) usage(err);
  Timeline t = analyze(pcm);
  fmt::print("recorded {:.3f} s from {} to {}; peak {} ({:.1f} dBFS)\n",
             pcm.frames() / double(pcm.rate), audio, a.out,
             std::max(t.peakLeft, t.peakRight),
             dbfs(std::max(t.peakLeft, t.peakRight)));
  return 0;
}

int cmdInspect(const Args& a) { return runInspect(a.wav, a.json); }

int cmdAnalyze(const Args& a) {
  if (!a.plot.empty()) checkOutput(a.plot, "plot");
  return runAnalyze({a.wav, a.json, a.plot, a.channel});
}

void printUsbIdentity(const UsbIdentity& id, const std::string& port) {
  fmt::print("USB device {:04x}:{:04x} on bus {}, address {} ({})\n", id.vendor,
             id.product, id.bus, id.address, id.sysfsDevice);
  fmt::print(
      "  manufacturer  {}\n  product       {}\n  serial number "
      "{}\n",
      id.manufacturer, id.productName, id.serial);
  if (!id.bcdDevice.empty()) fmt::print("  release       {}\n", id.bcdDevice);
  if (!id.speed.empty()) fmt::print("  speed         {} Mbit/s\n", id.speed);
  fmt::print("  serial port   {}\n", port);
  for (const UsbInterface& i : id.interfaces)
    fmt::print("  interface {}   {}{}\n", i.number,
               usbClassName(i.cls, i.subclass),
               i.label.empty() ? "" : " \"" + i.label + "\"");
  if (id.vendor != kVendorId || id.product != kProductId)
    fmt::print("note: a greetbox shows USB id {:04x}:{:04x}\n", kVendorId,
               kProductId);
}

// A pseudo-terminal has no USB identity of its own: the virtual device that
// serves it says what it presents to a host.
void describeVirtual(const PtyServer& server, const std::string& port) {
  std::vector<std::string> argv{server.exe, "--describe"};
  for (size_t i = 1; i + 1 < server.args.size(); ++i)
    if (server.args[i] == "--serial")
      argv.insert(argv.end(), {"--serial", server.args[i + 1]});
  common::ProcessOptions o;
  o.captureErr = false;
  common::ProcessResult r = common::runProcess(argv, o);
  fmt::print("{} is a pseudo-terminal served by {} (pid {})\n", port,
             fs::path(server.exe).filename().string(), server.pid);
  if (r.status != 0)
    throw Error(Failure::kNoDevice,
                fmt::format("{} --describe failed", server.exe));
  fmt::print("{}", r.out);
}

int cmdDescribe(const Args& a) {
  FoundPort found = findPort(a.port);
  if (auto id = usbIdentityOf(found.path)) {
    printUsbIdentity(*id, found.path);
    return 0;
  }
  if (auto server = ptyServerOf(found.path)) {
    describeVirtual(*server, found.path);
    return 0;
  }
  std::error_code ec;
  if (!fs::exists(found.path, ec))
    throw Error(Failure::kNoDevice, fmt::format("no device at {}", found.path));
  throw Error(Failure::kNoDevice,
              fmt::format("{} is neither a USB serial device nor a port served "
                          "by a virtual device",
                          found.path));
}

// ---- The command line ----

void addSelectOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("NAME", a.name, "file name on the card, 1 to 63 bytes")
      ->required();
}

void addPlayOptions(CLI::App& cmd, Args& a) {
  cmd.add_flag("--no-dtmf", a.noDtmf, "the greeting only, no digit");
}

void addDigitOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("D", a.digit, "one of 0-9, * or # (quote * and #)")
      ->required();
}

void addVolumeOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("V", a.volume,
                 "a level 0 to 255, a gain 0.0 to 1.0 (with a decimal "
                 "point), or a percentage N% (0% to 100%)")
      ->required();
}

void addUploadOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("FILE", a.file, "the file to store")->required();
  cmd.add_option("--as", a.as,
                 "name on the card, 1 to 63 bytes (default: FILE's "
                 "name)");
  cmd.add_flag("--select", a.select, "make it the active greeting afterwards");
  cmd.add_flag("--raw", a.raw,
               "store the file as it is, without converting it for the "
               "board");
}

void addRecordOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("SECONDS", a.seconds, "length of the recording, in seconds")
      ->required()
      ->check(CLI::Range(kMinRecordSeconds, kMaxRecordSeconds));
  cmd.add_option("OUT.wav", a.out, "the WAV file to write")->required();
  cmd.add_option("--audio", a.audio,
                 "the stream: a FIFO or capture file, or - for standard "
                 "input (default: the virtual device's " +
                     std::string(kVirtualAudio) + ")");
  auto* play =
      cmd.add_flag("--play", a.recPlay, "start the greeting and digit (G)");
  auto* tones =
      cmd.add_flag("--tones", a.recTones, "start the digit's bursts (M)");
  play->excludes(tones);
  cmd.add_flag("--no-dtmf", a.recNoDtmf, "with --play: the greeting only (A)")
      ->needs(play);
}

void addInspectOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("FILE", a.wav, "the file, on a card or about to be uploaded")
      ->required();
  cmd.add_flag("--json", a.json, "print JSON");
}

void addAnalyzeOptions(CLI::App& cmd, Args& a) {
  cmd.add_option("WAV", a.wav, "the recording")->required();
  cmd.add_flag("--json", a.json, "print JSON");
  cmd.add_option("--plot", a.plot, "write a PNG picture to this file");
  cmd.add_option("--channel", a.channel,
                 "the channel to measure: mix (default: all channels mixed), "
                 "left, right or a number from 1");
}

// One subcommand: its name, what it sends and prints, its arguments and
// what runs it.
struct Command {
  const char* name;
  std::string help;
  void (*options)(CLI::App&, Args&);
  int (*run)(const Args&);
};

const Command kCommands[] = {
    {"ping",
     "Checks that the device answers.\n"
     "Sends: P, and waits up to 2 s for the reply p.\n"
     "Prints: the round trip, e.g. 'reply \"p\" from PORT in 0.35 ms'.",
     nullptr, cmdPing},
    {"play",
     "Plays the active greeting, then after a 1 s pause the active digit as "
     "three DTMF bursts.\n"
     "Sends: G (A with --no-dtmf), then P, and waits for p, so it returns "
     "once the device has taken the command.\n"
     "Prints: 'play: the device took \"G\"'.",
     addPlayOptions, cmdPlay},
    {"tones",
     "Sends the active digit alone: three DTMF bursts of 600 ms, 120 ms "
     "apart.\n"
     "Sends: M, then P, and waits for p.\n"
     "Prints: 'tones: the device took \"M\"'.",
     nullptr, cmdTones},
    {"stop",
     "Stops the greeting and the tones.\n"
     "Sends: S, then P, and waits for p.\n"
     "Prints: 'stop: the device took \"S\"'.",
     nullptr, cmdStop},
    {"select",
     "Makes NAME the active greeting (the device does not check that the "
     "file exists).\n"
     "Sends: F, the name's length (2 bytes, little-endian), the name; waits "
     "for f (or e).\n"
     "Prints: 'active greeting: NAME'.",
     addSelectOptions, cmdSelect},
    {"digit",
     "Sets the DTMF digit that follows the greeting.\n"
     "Sends: D and the digit's character; waits for d (or e).\n"
     "Prints: 'active digit: D'.",
     addDigitOptions, cmdDigit},
    {"volume",
     "Sets the greeting's volume (the tones keep theirs).\n"
     "Sends: V and one level byte 0-255; waits for v (or e).\n"
     "Prints: 'greeting volume: level L of 255 (gain G)'.",
     addVolumeOptions, cmdVolume},
    {"upload",
     "Stores FILE on the device's card as a greeting the board plays, "
     "replacing a file of that name. A WAV the board plays at once goes as "
     "it is; any other sound file (WAV of another rate or layout, u-law, "
     "A-law, FLAC, Ogg, MP3 ...) is converted to 16-bit PCM at 44100 Hz, "
     "mono or stereo as it is, with a plain header, and stored as NAME.wav "
     "unless --as says otherwise. --raw stores any file (1 byte to 16 MiB) "
     "unchanged.\n"
     "Sends: W, the name's length (2 bytes), the name, the size (4 bytes, "
     "little-endian), the contents; waits for D (or E). With --select also "
     "F NAME.\n"
     "Prints: what was converted from what ('converted: 8000 Hz u-law mono "
     "-> 44100 Hz 16-bit mono, 2.31 s'), a progress bar with bytes, rate "
     "and time left on a terminal, then 'uploaded N bytes as \"NAME\" in S "
     "s (R MB/s)'.",
     addUploadOptions, cmdUpload},
    {"inspect",
     "Says how the board will play a WAV file: at once, starting late "
     "(chunks before its sound, read at one 512-byte piece per 2.9 ms), in "
     "silence, or not at all, and why; and what upload would do with it.\n"
     "Sends: nothing.\n"
     "Prints: the verdict with the format and length, what follows from a "
     "late start, and upload's plan; or the same as JSON.",
     addInspectOptions, cmdInspect},
    {"record",
     "Records the device's USB audio stream (s16le, 2 channels, 44100 Hz) "
     "into a WAV file.\n"
     "Sends: nothing, or with --play/--tones that command and P once the "
     "stream flows, so the recording holds all of it.\n"
     "Prints: 'recorded S s from AUDIO to OUT.wav; peak P (D dBFS)'.",
     addRecordOptions, cmdRecord},
    {"analyze",
     "Finds the sound and the DTMF bursts in a recording: WAV of any "
     "layout (8/16/24/32-bit, float, any rate, mono or stereo), FLAC, Ogg "
     "and the other formats libsndfile reads.\n"
     "Sends: nothing.\n"
     "Prints: the timeline, one line per sound segment or burst (start, "
     "end, length, gap to the previous one, digit, peak level; for a burst "
     "also the measured frequency and level of each tone and the twist), "
     "or the same as JSON; --plot draws waveform and spectrogram with the "
     "bursts marked.",
     addAnalyzeOptions, cmdAnalyze},
    {"describe",
     fmt::format("Shows the USB identity a host finds (vendor 0x{:04X}, "
                 "product 0x{:04X}, strings, interfaces).\n",
                 kVendorId, kProductId) +
         "Sends: nothing: reads sysfs for a board, or asks the virtual device "
         "serving the port.\n"
         "Prints: vendor and product id, manufacturer, product, serial number "
         "and interfaces.",
     nullptr, cmdDescribe},
};

using Parsed = std::vector<std::pair<const CLI::App*, const Command*>>;

// The client's options and one subcommand per entry of kCommands.
Parsed defineCommandLine(CLI::App& app, Args& a) {
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--port", a.port,
                 "serial port of the device; default: $GREETBOX_PORT, then "
                 "the virtual device's " +
                     std::string(kVirtualPort) +
                     fmt::format(", then the first serial device with USB "
                                 "id {:04x}:{:04x}",
                                 kVendorId, kProductId));
  app.footer(
      "Exit status: 0 done, 1 the device answered an error, 2 bad usage or "
      "local input, 3 no device, no answer or port busy.\n"
      "Run 'greetbox COMMAND --help' for what a command sends and prints.");
  Parsed commands;
  for (const Command& c : kCommands) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    if (c.options) c.options(*sub, a);
    commands.emplace_back(sub, &c);
  }
  return commands;
}

// The first word that is no option must name a command: false, with the
// commands listed, when it names none.
bool firstWordIsACommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--port") {
      ++i;
      continue;
    }
    if (w.empty() || w[0] == '-') continue;
    std::string names;
    bool known = false;
    for (const Command& c : kCommands) {
      known |= c.name == w;
      names += (names.empty() ? "" : ", ") + std::string(c.name);
    }
    if (!known)
      fmt::print(stderr,
                 "greetbox: unknown command \"{}\"; the commands are {}\n"
                 "Run with --help for more information.\n",
                 w, names);
    return known;
  }
  return true;
}

// A fault of the client itself, as sysexits.h numbers it (EX_SOFTWARE).
constexpr int kExitInternal = 70;

// Runs the command that was given; failures become their exit status.
int runCommand(const Parsed& commands, const Args& a) {
  try {
    if (a.port && a.port->empty()) usage("--port needs a path");
    for (const auto& [sub, c] : commands)
      if (*sub) return c->run(a);
  } catch (const Error& e) {
    fmt::print(stderr, "greetbox: {}\n", e.what());
    return e.exitStatus();
  } catch (const std::system_error& e) {
    // The machine refused something local: a file, a thread, the terminal.
    fmt::print(stderr, "greetbox: {}\n", e.what());
    return 2;
  } catch (const std::bad_alloc&) {
    fmt::print(stderr, "greetbox: out of memory\n");
    return 2;
  } catch (const std::exception& e) {
    // Neither the device nor the way greetbox was used: greetbox itself.
    fmt::print(stderr,
               "greetbox: internal error: {} (a fault of greetbox itself; "
               "please report it)\n",
               e.what());
    return kExitInternal;
  }
  return 2;
}

int run(int argc, char** argv) {
  Args a;
  CLI::App app{
      "greetbox: controls a greetbox over its serial port, uploads greetings, "
      "records and analyses its USB audio stream."};
  const Parsed commands = defineCommandLine(app, a);
  if (!firstWordIsACommand(argc, argv)) return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  return runCommand(commands, a);
}

}  // namespace
}  // namespace greetbox

int main(int argc, char** argv) {
  try {
    return greetbox::run(argc, argv);
  } catch (...) {
    // Thrown while the command line was being defined, or while a failure
    // was being reported: still greetbox's own fault, said without the
    // formatting that may just have failed.
    std::fputs(
        "greetbox: internal error (a fault of greetbox itself; please "
        "report it)\n",
        stderr);
    return greetbox::kExitInternal;
  }
}
