// The bytes of each request a host sends the device, and the checks on
// their form that come before anything is sent. The client and the virtual
// device's scenario scripts both build their requests here, so a script's
// "select hello.wav" sends exactly what "greetbox select hello.wav" sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::requests {

// Each check returns what is wrong with the argument, or an empty string.
// A name: 1 to 63 bytes, no zero byte.
std::string nameProblem(std::string_view name);
// One keypad key: 0-9, * or #.
std::string digitProblem(std::string_view digit);
// A file's size: 1 byte to 16 MiB.
std::string sizeProblem(uint64_t size);

// "0"-"255" as a level, "0.0"-"1.0" as a gain (with a decimal point),
// "N%" with N from 0 to 100: the level byte the device takes, or nothing
// (volumeProblem says why).
std::optional<uint8_t> volumeLevel(std::string_view text);
std::string volumeProblem(std::string_view text);

// P.
std::string ping();
// G, A, M or S with a P behind it: the device never answers those four,
// so the p that comes back says it has taken the command.
std::string confirmed(char command);
// F, the name's length (2 bytes, little-endian), the name.
std::string select(std::string_view name);
// D and the digit.
std::string digit(char key);
// V and the level.
std::string volume(uint8_t level);
// W, the name's length, the name, the size (4 bytes, little-endian); the
// contents follow.
std::string uploadHeader(std::string_view name, uint32_t size);

}  // namespace common::requests
