// A stopwatch on the board's millisecond counter.
#pragma once
#include <stdint.h>

uint32_t millis();

// Holds a start time; reading gives the time since, as an unsigned 32-bit
// difference, so the counter's wrap-around is harmless.
class elapsedMillis {
 public:
  elapsedMillis() : start_(millis()) {}
  operator uint32_t() const { return millis() - start_; }
  elapsedMillis& operator=(uint32_t val) {
    start_ = millis() - val;
    return *this;
  }

 private:
  uint32_t start_;
};
