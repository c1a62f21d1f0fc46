// Scenario scripts: one host event a line, "T event ...", T in ms after
// reset. See the README for the events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"

namespace device {

// Before the script's own events, a host that starts "open" configures the
// device at kHostConfiguresAt and opens the port at kHostOpensAt; one that
// starts "configured" only configures it.
inline constexpr sim::Micros kHostConfiguresAt = sim::ms(100);
inline constexpr sim::Micros kHostOpensAt = sim::ms(150);

struct ScriptEvent {
  enum class Kind { Configure, Unconfigure, Open, Close, Baud, Send };
  sim::Micros t = 0;
  Kind kind = Kind::Configure;
  uint32_t baud = 0;
  std::vector<uint8_t> bytes;
  std::string file;  // the file "send file" read, as found
  int line = 0;
};

// Parses a script's text. `dir` is the folder that "send file" paths are
// relative to and `name` the script's name in messages. False with a message
// "name:LINE: ..." in `error` when a line does not parse.
bool parseScript(std::string_view text, const std::string& dir,
                 const std::string& name, std::vector<ScriptEvent>& out,
                 std::string& error);

// Reads and parses the script file at `path`.
bool loadScript(const std::string& path, std::vector<ScriptEvent>& out,
                std::string& error);

}  // namespace device
