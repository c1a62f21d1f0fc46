// Levels of the audio graph: the greeting's gain, and the two tones on or
// off. Each level is one aligned 32-bit store that the audio interrupt takes
// up at its next block. Switching the tones is a group of such stores (the
// tuning, four gains, two amplitudes) and not atomic: an audio interrupt
// that comes between them makes one block with part of the change.
#include "greetbox.h"
#include "internal.h"

namespace {
constexpr float DTMF_AMP = 0.5f;  // each tone at half of full scale
}  // namespace

void applyGreetingVolume() {
  mixL.gain(0, greetingVolume);
  mixR.gain(0, greetingVolume);
}

void dtmfOn() {
  applyActiveDigit();
  mixL.gain(1, 1.0f);
  mixL.gain(2, 1.0f);
  mixR.gain(1, 1.0f);
  mixR.gain(2, 1.0f);
  dtmfRow.amplitude(DTMF_AMP);
  dtmfCol.amplitude(DTMF_AMP);
}

void dtmfOff() {
  dtmfRow.amplitude(0.0f);
  dtmfCol.amplitude(0.0f);
  mixL.gain(1, 0.0f);
  mixL.gain(2, 0.0f);
  mixR.gain(1, 0.0f);
  mixR.gain(2, 0.0f);
}
