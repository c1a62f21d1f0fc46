#include "firmware_observer.h"

#include "greetbox.h"

namespace fwstate {

namespace {

// The frequency of a sounding oscillator, rounded to 0.01 Hz; false when
// it is silent.
bool sounding(const sim::AudioSettings& now, const AudioStream& sine,
              float& hz) {
  const auto s = now.sine(sine);
  if (!s || s->magnitude == 0) return false;
  const double f = board_model::hzOfPhaseStep(s->phaseStep);
  hz = static_cast<float>(static_cast<int64_t>(f * 100.0 + 0.5) / 100.0);
  return true;
}

}  // namespace

void FirmwareObserver::onSetupDone(sim::Micros t) {
  lastState_ = state;
  onStarted(lastState_, t);
}

void FirmwareObserver::onPassEnd(sim::Micros t) {
  if (state == lastState_) return;
  lastState_ = state;
  onStateChanged(lastState_, t);
}

void FirmwareObserver::onAudioSettings(const sim::AudioSettings& now,
                                       sim::Micros t) {
  // The tones are the oscillators that sound, in the graph's order: the
  // first is the row tone, the second the column tone.
  float hz[2] = {0, 0};
  int n = 0;
  for (const AudioStream* sine : {&dtmfRow, &dtmfCol}) {
    float f;
    if (sounding(now, *sine, f)) hz[n++] = f;
  }
  const bool on = n > 0;
  if (on == tonesOn_ && (!on || (hz[0] == row_ && hz[1] == col_))) return;
  tonesOn_ = on;
  row_ = hz[0];
  col_ = hz[1];
  onTones(on, row_, col_, t);
}

}  // namespace fwstate
