// The four-input mixer: each input scaled by its 16.16 gain (rounded down,
// limited to 16 bits), added in input order with saturation.
#include <cmath>
#include <new>

#include "Audio.h"
#include "audio_port.h"

struct AudioMixer4::State {
  int32_t multiplier[4];
};

namespace {

inline int16_t saturate16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Within this range of multipliers a sample times the multiplier fits in 32
// bits, which keeps the common gains (0 to 1.0) cheap.
inline bool narrow(int32_t mult) { return mult > -65536 && mult <= 65536; }

// Outside that range the product needs 64 bits.
inline int16_t scaleWide(int16_t sample, int32_t mult) {
  const int64_t v = (int64_t{sample} * mult) >> 16;
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// The first input with a block: scaled in place.
void scaleBlock(int16_t* d, int32_t mult) {
  if (mult == 65536) return;  // exactly 1.0 passes samples unchanged
  if (narrow(mult)) {
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i)
      d[i] = saturate16((int32_t{d[i]} * mult) >> 16);
  } else {
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i) d[i] = scaleWide(d[i], mult);
  }
}

// A later input: scaled and added with saturation.
void addScaled(int16_t* __restrict out, const int16_t* __restrict in,
               int32_t mult) {
  if (mult == 0) return;  // adds nothing
  if (mult == 65536) {    // 1.0, the common case, needs no multiply
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i)
      out[i] = saturate16(int32_t{out[i]} + in[i]);
  } else if (narrow(mult)) {
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i)
      out[i] = saturate16(int32_t{out[i]} + ((int32_t{in[i]} * mult) >> 16));
  } else {
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i)
      out[i] = saturate16(int32_t{out[i]} + scaleWide(in[i], mult));
  }
}

}  // namespace

AudioMixer4::AudioMixer4() : AudioStream(4, inputQueueArray_) {
  // The storage is 4-byte aligned.
  static_assert(sizeof(State) <= sizeof(storage_) && alignof(State) <= 4);
  State* s = new (storage_) State;
  for (unsigned ch = 0; ch < 4; ++ch) {
    s->multiplier[ch] = 65536;
    audio_port::gainSet(*this, ch, 65536);
  }
}

AudioMixer4::State& AudioMixer4::state() {
  return *std::launder(reinterpret_cast<State*>(storage_));
}

void AudioMixer4::gain(unsigned int channel, float gain) {
  if (channel >= 4) return;
  if (std::isnan(gain))
    gain = 0.0f;
  else if (gain > 32767.0f)
    gain = 32767.0f;
  else if (gain < -32767.0f)
    gain = -32767.0f;
  const int32_t mult = static_cast<int32_t>(gain * 65536.0f);
  state().multiplier[channel] = mult;
  audio_port::gainSet(*this, channel, mult);
}

void AudioMixer4::update() {
  const State& s = state();
  audio_block_t* out = nullptr;
  for (unsigned ch = 0; ch < 4; ++ch) {
    const int32_t mult = s.multiplier[ch];
    if (!out) {
      out = receiveWritable(ch);
      if (out) scaleBlock(out->data, mult);
      continue;
    }
    audio_block_t* in = receiveReadOnly(ch);
    if (!in) continue;
    addScaled(out->data, in->data, mult);
    release(in);
  }
  if (out) {
    transmit(out);
    release(out);
  }
}
