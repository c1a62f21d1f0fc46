#include "options.h"

#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include "pulse_source.h"

namespace gbdev {

bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

const char* usageText() {
  return "usage:\n"
         "  greetbox-device [--port PATH|rfc2217:PORT]\n"
         "                  [--audio PATH|FILE.wav|-|pulse[:NAME]]\n"
         "                  [--card DIR | --no-card] [--verbose]\n"
         "                  [--clock-start MS] [--serial N]\n"
         "  greetbox-device --script FILE [--card DIR | --no-card] [--until "
         "MS]\n"
         "                  [--trace OUT.jsonl] [--record OUT.wav]\n"
         "                  [--clock-start MS] [--host open|configured|none]\n"
         "                  [--verbose]\n"
         "  greetbox-device --describe [--serial N]\n"
         "\n"
         "Real time (default): the firmware on the simulated board, paced to\n"
         "the wall clock. The serial port is a pseudo-terminal linked at\n"
         "--port (default /tmp/greetbox/ttyGB0); the USB audio stream (s16le,\n"
         "2 channels, 44100 Hz) goes to --audio: a FIFO (default\n"
         "/tmp/greetbox/audio0), a .wav file, or - for standard output.\n"
         "--port rfc2217:PORT serves the port on 127.0.0.1:PORT to an RFC\n"
         "2217 client instead (line rate, DTR, RTS; 0 picks a free port).\n"
         "--audio pulse[:NAME] makes the stream a recording source of the\n"
         "desktop's sound server, named NAME (default greetbox).\n"
         "Scenario mode (--script) runs in virtual time as fast as possible.\n";
}

bool parseOptions(int argc, const char* const* argv,
                  const std::string& sampleCard, Options& out,
                  std::string& error) {
  Options o;
  std::set<std::string> seen;
  bool cardGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    auto number = [&](uint64_t max, uint64_t& v) {
      std::string s;
      if (!value(s)) return false;
      if (!parseNumber(s, max, v)) {
        error = arg + ": '" + s + "' is not a number from 0 to " +
                std::to_string(max);
        return false;
      }
      return true;
    };
    if (arg != "--verbose" && !seen.insert(arg).second) {
      error = arg + " given twice";
      return false;
    }
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h" || arg == "--describe") {
      // Decided once every argument is in.
    } else if (arg == "--card") {
      if (!value(o.card)) return false;
      if (o.card.empty()) {
        error = "--card needs a folder";
        return false;
      }
      cardGiven = true;
    } else if (arg == "--no-card") {
      o.noCard = true;
    } else if (arg == "--port") {
      if (!value(o.port)) return false;
      if (o.port.rfind("rfc2217:", 0) == 0) {
        if (!parseNumber(o.port.substr(8), 65535, n)) {
          error = "--port " + o.port +
                  ": PORT is a TCP port number from 0 to 65535 (0: any "
                  "free one)";
          return false;
        }
        o.rfc2217Port = static_cast<int>(n);
      }
      if (o.port.empty()) {
        error = "--port needs a path";
        return false;
      }
    } else if (arg == "--audio") {
      if (!value(o.audio)) return false;
      if (auto source = pulseSourceOf(o.audio);
          source && !validSourceName(*source)) {
        error = "--audio " + o.audio +
                ": NAME is 1 to 64 letters, digits, '.', '_' or '-'";
        return false;
      }
      if (o.audio.empty()) {
        error = "--audio needs a path";
        return false;
      }
    } else if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
    } else if (arg == "--clock-start") {
      if (!number(UINT32_MAX, n)) return false;
      o.clockStartMs = static_cast<uint32_t>(n);
    } else if (arg == "--serial") {
      if (!number(UINT32_MAX, n)) return false;
      if (n == 0) {
        error = "--serial: the serial number must not be 0";
        return false;
      }
      o.serialNumber = static_cast<uint32_t>(n);
    } else if (arg == "--script") {
      if (!value(o.script)) return false;
    } else if (arg == "--trace") {
      if (!value(o.trace)) return false;
    } else if (arg == "--record") {
      if (!value(o.record)) return false;
    } else if (arg == "--until") {
      // Virtual time is kept in microseconds; keep well inside it.
      if (!number(uint64_t{1} << 40, n)) return false;
      o.untilMs = n;
    } else if (arg == "--host") {
      std::string h;
      if (!value(h)) return false;
      if (h == "open") {
        o.host = HostStart::Open;
      } else if (h == "configured") {
        o.host = HostStart::Configured;
      } else if (h == "none") {
        o.host = HostStart::None;
      } else {
        error = "--host: '" + h + "' is not one of open, configured, none";
        return false;
      }
    } else {
      error = "unknown argument '" + arg + "'";
      return false;
    }
  }
  if (cardGiven && o.noCard) {
    error = "--card and --no-card exclude each other";
    return false;
  }
  if (!cardGiven && !o.noCard) o.card = sampleCard;
  if (seen.count("--help") || seen.count("-h")) {
    o.mode = Mode::Help;
  } else if (seen.count("--describe") && seen.count("--script")) {
    error = "--describe and --script exclude each other";
    return false;
  } else if (seen.count("--describe")) {
    o.mode = Mode::Describe;
  } else if (seen.count("--script")) {
    o.mode = Mode::Script;
  }
  const bool script = o.mode == Mode::Script;
  for (const char* opt : {"--trace", "--record", "--until", "--host"}) {
    if (!script && o.mode != Mode::Help && seen.count(opt)) {
      error = std::string(opt) + " belongs to scenario mode (--script FILE)";
      return false;
    }
  }
  for (const char* opt : {"--port", "--audio"}) {
    if (script && seen.count(opt)) {
      error = std::string(opt) + " belongs to real-time mode, not --script";
      return false;
    }
  }
  out = std::move(o);
  return true;
}

}  // namespace gbdev
