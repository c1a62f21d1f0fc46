// The sine oscillator: a 32-bit phase accumulator, the sine taken from a
// fine table with linear interpolation, peaks of 32767 times the amplitude
// rounded down.
#include <array>
#include <cmath>

#include "Audio.h"
#include "machine.h"

namespace {

constexpr int kTableBits = 12;
constexpr int kTableSize = 1 << kTableBits;

const std::array<double, kTableSize + 1>& sineTable() {
  static const std::array<double, kTableSize + 1> table = [] {
    std::array<double, kTableSize + 1> t{};
    for (int i = 0; i <= kTableSize; ++i)
      t[i] = std::sin(2.0 * M_PI * i / kTableSize);
    return t;
  }();
  return table;
}

}  // namespace

AudioSynthWaveformSine::AudioSynthWaveformSine()
    : AudioStream(0, nullptr),
      phase_accumulator_(0),
      phase_increment_(0),
      magnitude_(16384) {
  sim::machine().audio.addSine(this);
}

void AudioSynthWaveformSine::frequency(float freq) {
  if (!(freq >= 0.0f))  // negative or not a number
    freq = 0.0f;
  else if (freq > AUDIO_SAMPLE_RATE_EXACT / 2.0f)
    freq = AUDIO_SAMPLE_RATE_EXACT / 2.0f;
  phase_increment_ =
      static_cast<uint32_t>(freq * (4294967296.0f / AUDIO_SAMPLE_RATE_EXACT));
  sim::machine().audio.tonesChanged();
}

void AudioSynthWaveformSine::phase(float angle) {
  if (!(angle >= 0.0f) || std::isinf(angle)) return;
  const double turns = std::fmod(static_cast<double>(angle), 360.0) / 360.0;
  phase_accumulator_ =
      static_cast<uint32_t>(static_cast<uint64_t>(turns * 4294967296.0));
}

void AudioSynthWaveformSine::amplitude(float n) {
  if (!(n >= 0.0f))  // negative or not a number
    n = 0.0f;
  else if (n > 1.0f)
    n = 1.0f;
  magnitude_ = static_cast<int32_t>(n * 65536.0f);
  sim::machine().audio.tonesChanged();
}

void AudioSynthWaveformSine::update() {
  if (magnitude_ == 0) {
    phase_accumulator_ += phase_increment_ * AUDIO_BLOCK_SAMPLES;
    return;
  }
  audio_block_t* block = allocate();
  if (!block) {
    phase_accumulator_ += phase_increment_ * AUDIO_BLOCK_SAMPLES;
    return;
  }
  const auto& table = sineTable();
  const double peak = 32767.0 * magnitude_ / 65536.0;
  constexpr uint32_t kFracMask = (1u << (32 - kTableBits)) - 1;
  constexpr double kFracScale = 1.0 / (1u << (32 - kTableBits));
  uint32_t ph = phase_accumulator_;
  for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i) {
    const uint32_t index = ph >> (32 - kTableBits);
    const double frac = (ph & kFracMask) * kFracScale;
    const double s = table[index] + (table[index + 1] - table[index]) * frac;
    // Rounded down; |x| < 32768, so the cast and a step down do it without
    // a call into the maths library.
    const double x = s * peak;
    int32_t v = static_cast<int32_t>(x);
    if (x < v) --v;
    block->data[i] = static_cast<int16_t>(v);
    ph += phase_increment_;
  }
  phase_accumulator_ = ph;
  transmit(block);
  release(block);
}
