// --verbose: what a USB analyser on the cable and a probe on the card bus
// would show, one line per event, stamped with the board's time.
#pragma once

#include <cstdio>
#include <string>

#include "firmware_observer.h"

namespace device {

class UsbLog : public firmware_state::FirmwareObserver {
 public:
  explicit UsbLog(std::FILE* out) : out_(out) {}
  // A note from the host's side (port, stream), at the board's time now.
  void note(sim::Micros t, const std::string& s);

  void onStarted(unsigned state, sim::Micros t) override;
  void onStateChanged(unsigned state, sim::Micros t) override;
  void onSerialIn(const uint8_t* data, size_t n, sim::Micros t) override;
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

 private:
  void line(sim::Micros t, const std::string& s);
  std::FILE* out_;
};

}  // namespace device
