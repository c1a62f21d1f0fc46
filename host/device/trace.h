// The scenario trace: one JSON object a line for each event on the board,
// every one with "t_us" (virtual microseconds after reset) and "ev".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "firmware_observer.h"

namespace gbdev {

// `s` as a JSON string literal; bytes outside printable ASCII as \u00XX.
std::string jsonString(std::string_view s);

class TraceWriter : public fwstate::FirmwareObserver {
 public:
  explicit TraceWriter(std::FILE* out) : out_(out) {}

  void onStarted(unsigned state, sim::Micros t) override;
  void onStateChanged(unsigned state, sim::Micros t) override;
  void onReply(uint8_t b, sim::Micros t) override;
  void onPlay(const char* name, bool ok, sim::Micros t) override;
  void onPlaying(bool playing, sim::Micros t) override;
  void onStop(sim::Micros t) override;
  void onTones(bool on, float row, float col, sim::Micros t) override;
  void onCard(sim::CardOp op, const char* name, bool ok, uint32_t bytes,
              sim::Micros t) override;
  void onConflict(sim::Micros t) override;
  void onLateAudio(const sim::LateAudio& a, sim::Micros t) override;
  void onHalt(sim::HaltReason r, sim::Micros t) override;

  // The last line: the state and settings when the run ended.
  void end(sim::Micros t);

 private:
  void line(sim::Micros t, const char* ev, const std::string& fields = {});
  std::FILE* out_;
  std::string openName_;  // writes and closes belong to the last open
};

}  // namespace gbdev
