#include "firmware_observer.h"

#include <cmath>

#include "greetbox.h"

namespace firmware_state {

float toneHz(uint32_t phaseStep) {
  const double f = board_model::hzOfPhaseStep(phaseStep);
  return static_cast<float>(static_cast<double>(std::llround(f * 100.0)) /
                            100.0);
}

bool Tones::update(Sine row, Sine col) {
  float hz[2] = {0, 0};
  int n = 0;
  for (const Sine& s : {row, col})
    if (s.magnitude != 0) hz[n++] = toneHz(s.phaseStep);
  const bool on = n > 0;
  if (on == on_ && (!on || (hz[0] == row_ && hz[1] == col_))) return false;
  on_ = on;
  row_ = hz[0];
  col_ = hz[1];
  return true;
}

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
  // The first oscillator of the graph is the row tone, the second the
  // column tone.
  auto settings = [&](const AudioStream& node) {
    const auto s = now.sine(node);
    return s ? Tones::Sine{s->phaseStep, s->magnitude} : Tones::Sine{};
  };
  if (tones_.update(settings(dtmfRow), settings(dtmfCol)))
    onTones(tones_.on(), tones_.row(), tones_.col(), t);
}

}  // namespace firmware_state
