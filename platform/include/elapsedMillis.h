// A stopwatch on the board's millisecond counter.
#pragma once
#include <stdint.h>

uint32_t millis();

// Holds a start time; reading gives the time since, as an unsigned 32-bit
// difference, so the counter's wrap-around is harmless. The board's
// `unsigned long` is 32 bits wide; on a host with a wider one the value is
// still the 32-bit difference.
class elapsedMillis {
 public:
  elapsedMillis() : ms_(millis()) {}
  elapsedMillis(unsigned long val)
      : ms_(millis() - static_cast<uint32_t>(val)) {}
  elapsedMillis(const elapsedMillis& orig) = default;
  operator unsigned long() const {
    return static_cast<uint32_t>(millis() - ms_);
  }
  elapsedMillis& operator=(const elapsedMillis& rhs) = default;
  elapsedMillis& operator=(unsigned long val) {
    ms_ = millis() - static_cast<uint32_t>(val);
    return *this;
  }
  elapsedMillis& operator-=(unsigned long val) {
    ms_ += static_cast<uint32_t>(val);
    return *this;
  }
  elapsedMillis& operator+=(unsigned long val) {
    ms_ -= static_cast<uint32_t>(val);
    return *this;
  }

 private:
  uint32_t ms_;
};
