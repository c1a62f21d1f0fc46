// The sine oscillator: a 32-bit phase accumulator, the sine taken from a
// fine table with linear interpolation, peaks of 32767 times the amplitude
// rounded down.
#include <math.h>

#include <new>

#include "Audio.h"
#include "audio_port.h"

struct AudioSynthWaveformSine::State {
  uint32_t phase;
  uint32_t step;
  int32_t magnitude;  // 16.16: 65536 is full scale
};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTableBits = 12;
constexpr int kTableSize = 1 << kTableBits;

// One turn of the sine and its first point again, filled by the first
// oscillator built.
double table[kTableSize + 1];
bool tableFilled = false;

void fillTable() {
  if (tableFilled) return;
  for (int i = 0; i <= kTableSize; ++i)
    table[i] = sin(2.0 * kPi * i / kTableSize);
  tableFilled = true;
}

}  // namespace

AudioSynthWaveformSine::AudioSynthWaveformSine() : AudioStream(0, nullptr) {
  // The storage is 4-byte aligned.
  static_assert(sizeof(State) <= sizeof(storage_) && alignof(State) <= 4);
  State* s = new (storage_) State{0, 0, 16384};
  fillTable();
  audio_port::sineSet(*this, s->step, s->magnitude);
}

AudioSynthWaveformSine::State& AudioSynthWaveformSine::state() {
  return *std::launder(reinterpret_cast<State*>(storage_));
}

void AudioSynthWaveformSine::frequency(float freq) {
  if (!(freq >= 0.0f))  // negative or not a number
    freq = 0.0f;
  else if (freq > AUDIO_SAMPLE_RATE_EXACT / 2.0f)
    freq = AUDIO_SAMPLE_RATE_EXACT / 2.0f;
  State& s = state();
  s.step =
      static_cast<uint32_t>(freq * (4294967296.0f / AUDIO_SAMPLE_RATE_EXACT));
  audio_port::sineSet(*this, s.step, s.magnitude);
}

void AudioSynthWaveformSine::amplitude(float n) {
  if (!(n >= 0.0f))  // negative or not a number
    n = 0.0f;
  else if (n > 1.0f)
    n = 1.0f;
  State& s = state();
  s.magnitude = static_cast<int32_t>(n * 65536.0f);
  audio_port::sineSet(*this, s.step, s.magnitude);
}

void AudioSynthWaveformSine::update() {
  State& s = state();
  audio_block_t* block = s.magnitude == 0 ? nullptr : allocate();
  if (!block) {  // silent, or no block free: the phase runs on
    s.phase += s.step * AUDIO_BLOCK_SAMPLES;
    return;
  }
  const double peak = 32767.0 * s.magnitude / 65536.0;
  constexpr uint32_t kFracMask = (1u << (32 - kTableBits)) - 1;
  constexpr double kFracScale = 1.0 / (1u << (32 - kTableBits));
  uint32_t ph = s.phase;
  for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i) {
    const uint32_t index = ph >> (32 - kTableBits);
    const double frac = (ph & kFracMask) * kFracScale;
    const double x = table[index] + (table[index + 1] - table[index]) * frac;
    // Rounded down; |x * peak| < 32768, so the cast and a step down do it
    // without a call into the maths library.
    const double v = x * peak;
    int32_t r = static_cast<int32_t>(v);
    if (v < r) --r;
    block->data[i] = static_cast<int16_t>(r);
    ph += s.step;
  }
  s.phase = ph;
  transmit(block);
  release(block);
}
