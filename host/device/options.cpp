#include "options.h"

#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include "pulse_source.h"

namespace device {

bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

const char* usageText() {
  // The default paths are the protocol's, which the client looks for too.
  static const std::string text =
      std::string(
          "usage:\n"
          "  greetbox-device [--port PATH|rfc2217:PORT]\n"
          "                  [--audio PATH|FILE.wav|-|pulse[:NAME]]\n"
          "                  [--card DIR | --no-card] [--verbose]\n"
          "                  [--clock-start MS] [--serial N]\n"
          "                  [--count N] [--period MS]\n"
          "  greetbox-device --script FILE [--card DIR | --no-card] [--until "
          "MS]\n"
          "                  [--trace OUT.jsonl] [--record OUT.wav]\n"
          "                  [--clock-start MS] [--host open|configured|none]\n"
          "                  [--slow-card FACTOR] [--verbose]\n"
          "  greetbox-device --describe [--serial N]\n"
          "\n"
          "Real time (default): the firmware on the simulated board, paced to\n"
          "the wall clock. The serial port is a pseudo-terminal linked at\n"
          "--port (default ") +
      kDefaultPort +
      "); the USB audio stream (s16le,\n"
      "2 channels, 44100 Hz) goes to --audio: a FIFO (default\n" +
      kDefaultAudio +
      "), a .wav file, or - for standard output.\n"
      "--port rfc2217:PORT serves the port on 127.0.0.1:PORT to an RFC\n"
      "2217 client instead (line rate, DTR, RTS; 0 picks a free port).\n"
      "--audio pulse[:NAME] makes the stream a recording source of the\n"
      "desktop's sound server, named NAME (default greetbox).\n"
      "--count N runs N devices, each with its own port, stream, card\n"
      "copy and serial number: a number at the end of the port's and the\n"
      "stream's name counts up from the first device's (ttyGB0 ..\n"
      "ttyGB<N-1>). --period MS: the stream is handed over every MS ms\n"
      "(1 to 40; default 2, 20 with --count).\n"
      "Scenario mode (--script) runs in virtual time as fast as possible.\n";
  return text.c_str();
}

namespace {

// The arguments as they are read: each option's handler takes its value
// from here and stores it in `o`.
struct Parse {
  int argc;
  const char* const* argv;
  int i = 1;
  std::string arg;  // the option being read
  std::string& error;
  Options o;
  std::set<std::string> seen;
  bool cardGiven = false;

  // The option's value, the next argument.
  bool value(std::string& v) {
    if (i + 1 >= argc) {
      error = arg + " needs a value";
      return false;
    }
    v = argv[++i];
    return true;
  }
  bool number(uint64_t max, uint64_t& v) {
    std::string s;
    if (!value(s)) return false;
    if (parseNumber(s, max, v)) return true;
    error =
        arg + ": '" + s + "' is not a number from 0 to " + std::to_string(max);
    return false;
  }
  bool fail(const std::string& why) {
    error = why;
    return false;
  }
};

// --help, -h and --describe choose the mode once every argument is in.
bool modeFlag(Parse&) { return true; }

bool cardOption(Parse& p) {
  if (!p.value(p.o.card)) return false;
  if (p.o.card.empty()) return p.fail("--card needs a folder");
  p.cardGiven = true;
  return true;
}

bool noCardOption(Parse& p) {
  p.o.noCard = true;
  return true;
}

bool portOption(Parse& p) {
  if (!p.value(p.o.port)) return false;
  uint64_t n = 0;
  if (p.o.port.rfind("rfc2217:", 0) == 0) {
    if (!parseNumber(p.o.port.substr(8), 65535, n))
      return p.fail("--port " + p.o.port +
                    ": PORT is a TCP port number from 0 to 65535 (0: any "
                    "free one)");
    p.o.rfc2217Port = static_cast<int>(n);
  }
  if (p.o.port.empty()) return p.fail("--port needs a path");
  return true;
}

bool audioOption(Parse& p) {
  if (!p.value(p.o.audio)) return false;
  if (auto source = pulseSourceOf(p.o.audio);
      source && !validSourceName(*source))
    return p.fail("--audio " + p.o.audio +
                  ": NAME is 1 to 64 letters, digits, '.', '_' or '-'");
  if (p.o.audio.empty()) return p.fail("--audio needs a path");
  return true;
}

bool verboseOption(Parse& p) {
  p.o.verbose = true;
  return true;
}

// The option's number, from 0 (or 1, refused with `ifZero`) to `max`,
// stored in `to`.
template <class T>
bool numberOption(Parse& p, uint64_t max, T& to, const char* ifZero = nullptr) {
  uint64_t n = 0;
  if (!p.number(max, n)) return false;
  if (n == 0 && ifZero) return p.fail(p.arg + ": " + ifZero);
  to = static_cast<T>(n);
  return true;
}

bool clockStartOption(Parse& p) {
  return numberOption(p, UINT32_MAX, p.o.clockStartMs);
}
bool serialOption(Parse& p) {
  return numberOption(p, UINT32_MAX, p.o.serialNumber,
                      "the serial number must not be 0");
}
bool countOption(Parse& p) {
  return numberOption(p, kMaxCount, p.o.count, "at least 1 device");
}
bool periodOption(Parse& p) {
  return numberOption(p, kMaxPeriodMs, p.o.periodMs, "at least 1 ms");
}

bool scriptOption(Parse& p) { return p.value(p.o.script); }
bool traceOption(Parse& p) { return p.value(p.o.trace); }
bool recordOption(Parse& p) { return p.value(p.o.record); }

bool untilOption(Parse& p) {
  uint64_t n = 0;
  if (!p.number(kMaxScenarioMs, n)) {
    p.error += " (a scenario runs at most a week of device time)";
    return false;
  }
  p.o.untilMs = n;
  return true;
}

bool slowCardOption(Parse& p) {
  std::string v;
  if (!p.value(v)) return false;
  double f = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
  if (ec != std::errc() || end != v.data() + v.size() || !(f >= 1.0) ||
      f > 1000.0)
    return p.fail("--slow-card: '" + v +
                  "' is not a factor from 1 to 1000 (every card operation "
                  "takes that many times as long)");
  p.o.cardSlow = f;
  return true;
}

bool hostOption(Parse& p) {
  std::string h;
  if (!p.value(h)) return false;
  static const std::pair<const char*, HostStart> kHosts[] = {
      {"open", HostStart::Open},
      {"configured", HostStart::Configured},
      {"none", HostStart::None}};
  for (const auto& [name, host] : kHosts)
    if (h == name) {
      p.o.host = host;
      return true;
    }
  return p.fail("--host: '" + h + "' is not one of open, configured, none");
}

const std::pair<const char*, bool (*)(Parse&)> kOptions[] = {
    {"--help", modeFlag},
    {"-h", modeFlag},
    {"--describe", modeFlag},
    {"--card", cardOption},
    {"--no-card", noCardOption},
    {"--port", portOption},
    {"--audio", audioOption},
    {"--verbose", verboseOption},
    {"-v", verboseOption},
    {"--clock-start", clockStartOption},
    {"--serial", serialOption},
    {"--script", scriptOption},
    {"--trace", traceOption},
    {"--record", recordOption},
    {"--until", untilOption},
    {"--host", hostOption},
    {"--slow-card", slowCardOption},
    {"--count", countOption},
    {"--period", periodOption},
};

bool readOption(Parse& p) {
  // --verbose may be repeated; any other option is given once.
  if (p.arg != "--verbose" && !p.seen.insert(p.arg).second)
    return p.fail(p.arg + " given twice");
  for (const auto& [name, handle] : kOptions)
    if (p.arg == name) return handle(p);
  return p.fail("unknown argument '" + p.arg + "'");
}

// What --count needs of the other options: every device's numbers in
// range, and a stream that can be numbered.
bool checkCount(Parse& p) {
  const Options& o = p.o;
  const unsigned last = o.count - 1;
  if (o.audio == "-" && o.count > 1)
    return p.fail(
        "--audio -: standard output takes one device's stream, "
        "not --count " +
        std::to_string(o.count));
  if (o.serialNumber > UINT32_MAX - last)
    return p.fail("--serial " + std::to_string(o.serialNumber) +
                  ": the last of " + std::to_string(o.count) +
                  " devices would pass 4294967295");
  if (o.rfc2217Port > 0 && o.rfc2217Port + last > 65535)
    return p.fail("--port " + o.port + ": the last of " +
                  std::to_string(o.count) +
                  " devices would pass TCP port "
                  "65535");
  return true;
}

// The mode the options ask for, and the options that belong to another.
bool chooseMode(Parse& p, const std::string& sampleCard) {
  Options& o = p.o;
  if (p.cardGiven && o.noCard)
    return p.fail("--card and --no-card exclude each other");
  if (!p.cardGiven && !o.noCard) o.card = sampleCard;
  const auto given = [&](const char* opt) { return p.seen.count(opt) > 0; };
  if (given("--help") || given("-h")) {
    o.mode = Mode::Help;
  } else if (given("--describe") && given("--script")) {
    return p.fail("--describe and --script exclude each other");
  } else if (given("--describe")) {
    o.mode = Mode::Describe;
  } else if (given("--script")) {
    o.mode = Mode::Script;
  }
  const bool script = o.mode == Mode::Script;
  for (const char* opt :
       {"--trace", "--record", "--until", "--host", "--slow-card"})
    if (!script && o.mode != Mode::Help && given(opt))
      return p.fail(std::string(opt) +
                    " belongs to scenario mode (--script FILE)");
  for (const char* opt : {"--port", "--audio", "--count", "--period"})
    if (script && given(opt))
      return p.fail(std::string(opt) +
                    " belongs to real-time mode, not --script");
  if (o.mode == Mode::Realtime && o.count > 0) return checkCount(p);
  return true;
}

}  // namespace

bool parseOptions(int argc, const char* const* argv,
                  const std::string& sampleCard, Options& out,
                  std::string& error) {
  Parse p{argc, argv, 1, "", error, {}, {}, false};
  for (; p.i < argc; ++p.i) {
    p.arg = argv[p.i];
    if (!readOption(p)) return false;
  }
  if (!chooseMode(p, sampleCard)) return false;
  out = std::move(p.o);
  return true;
}

}  // namespace device
