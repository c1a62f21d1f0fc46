// The host's monotonic clock, for pacing and time limits: it never jumps
// with the time of day.
#pragma once

#include <time.h>

#include <cstdint>

namespace common {

inline int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t monotonicMs() { return monotonicUs() / 1000; }

}  // namespace common
