// `greetbox wait`: until the device answers a ping, for scripts that start
// a device and must not talk to it before it is up.
#pragma once

#include <optional>
#include <string>

namespace greetbox {

inline constexpr double kDefaultWaitSeconds = 10;
inline constexpr double kMaxWaitSeconds = 3600;

// Tries the port (found anew each time, so a port that appears later
// counts) until a ping is answered or `seconds` have passed. Prints where
// and after how long it answered; throws Error(kNoDevice) with the last
// reason at the time-out.
int runWait(const std::optional<std::string>& port, double seconds);

}  // namespace greetbox
