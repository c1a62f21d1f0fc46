// A board observer that also hears the firmware's own events, as the trace
// and the --verbose log show them: the sequencer's state at the end of each
// pass that changed it, and the DTMF tones whenever they change. Derived
// classes override the firmware's events and any of the board's others.
#pragma once

#include "board.h"

namespace fwstate {

class FirmwareObserver : public sim::Observer {
 public:
  // Setup has returned, leaving the sequencer in `state`.
  virtual void onStarted(unsigned state, sim::Micros t) {
    (void)state;
    (void)t;
  }
  // A pass of loop ended in another state than the last one.
  virtual void onStateChanged(unsigned state, sim::Micros t) {
    (void)state;
    (void)t;
  }
  // The row and column oscillators switched on or off, or were retuned while
  // on; `row` and `col` are their frequencies in Hz to 0.01 Hz while on.
  virtual void onTones(bool on, float row, float col, sim::Micros t) {
    (void)on;
    (void)row;
    (void)col;
    (void)t;
  }

  void onSetupDone(sim::Micros t) final;
  void onPassEnd(sim::Micros t) final;
  void onAudioSettings(const sim::AudioSettings& now, sim::Micros t) final;

 private:
  unsigned lastState_ = 0;
  bool tonesOn_ = false;
  float row_ = 0, col_ = 0;
};

}  // namespace fwstate
