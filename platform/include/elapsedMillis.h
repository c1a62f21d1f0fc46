// Stopwatch types on the board's millisecond and microsecond counters.
#pragma once
#include <stdint.h>

uint32_t millis();
uint32_t micros();

// Holds a start time; reading gives the time since, as an unsigned 32-bit
// difference, so the counter's wrap-around is harmless.
class elapsedMillis {
 public:
  elapsedMillis() : start_(millis()) {}
  explicit elapsedMillis(uint32_t val) : start_(millis() - val) {}
  operator uint32_t() const { return millis() - start_; }
  elapsedMillis& operator=(uint32_t val) {
    start_ = millis() - val;
    return *this;
  }

 private:
  uint32_t start_;
};

class elapsedMicros {
 public:
  elapsedMicros() : start_(micros()) {}
  operator uint32_t() const { return micros() - start_; }
  elapsedMicros& operator=(uint32_t val) {
    start_ = micros() - val;
    return *this;
  }

 private:
  uint32_t start_;
};
