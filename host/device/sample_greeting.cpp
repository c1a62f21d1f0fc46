#include "sample_greeting.h"

#include <cmath>

#include "board_model.h"

namespace device {

greetbox::Pcm sampleGreeting() {
  constexpr int kRate = board_model::SAMPLE_RATE;
  constexpr double kLength = 1.5;  // seconds
  struct Note {
    double hz, start;
  };
  // G4, C5, E5: a rising major chord, each note a quarter second apart.
  constexpr Note kNotes[] = {{392.00, 0.00}, {523.25, 0.25}, {659.26, 0.50}};
  constexpr double kAmp = 0.3;      // per note, full scale 1.0
  constexpr double kAttack = 0.01;  // seconds, so no note starts with a click
  constexpr double kDecay = 0.30;   // time constant, seconds
  constexpr double kFadeOut = 0.05;

  greetbox::Pcm pcm;
  pcm.channels = 1;
  pcm.rate = kRate;
  const size_t n = static_cast<size_t>(kLength * kRate);
  pcm.samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    double v = 0;
    for (const Note& note : kNotes) {
      double u = t - note.start;
      if (u < 0) continue;
      double env = std::exp(-u / kDecay) * std::min(1.0, u / kAttack);
      v += kAmp * env * std::sin(2 * M_PI * note.hz * u);
    }
    v *= std::min(1.0, (kLength - t) / kFadeOut);
    pcm.samples[i] = static_cast<int16_t>(std::lround(v * 32767));
  }
  return pcm;
}

}  // namespace device
