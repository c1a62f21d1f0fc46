// A board observer that also hears the firmware's own events, as the trace
// and the --verbose log show them: the sequencer's state at the end of each
// pass that changed it, and the DTMF tones whenever they change. Derived
// classes override the firmware's events and any of the board's others.
#pragma once

#include "board.h"

namespace firmware_state {

// A sine's phase step as the frequency it sounds, in Hz to 0.01 Hz.
float toneHz(uint32_t phaseStep);

// The DTMF tones, from the settings of the row and the column oscillator:
// on while either sounds, with the frequencies of those that sound, in that
// order. Every board's observer tells the tones through it.
class Tones {
 public:
  struct Sine {
    uint32_t phaseStep = 0;
    int32_t magnitude = 0;  // 0: silent
  };
  // Takes the oscillators' settings now; true when the tones changed.
  bool update(Sine row, Sine col);
  bool on() const { return on_; }
  float row() const { return row_; }
  float col() const { return col_; }

 private:
  bool on_ = false;
  float row_ = 0, col_ = 0;
};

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
  Tones tones_;
};

}  // namespace firmware_state
