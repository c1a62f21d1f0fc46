// The four-input mixer: each input scaled by its 16.16 gain (rounded down,
// limited to 16 bits), added in input order with saturation.
#include <algorithm>
#include <cmath>

#include "Audio.h"

namespace {

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

inline int16_t scale(int16_t sample, int32_t mult) {
  return saturate16((static_cast<int64_t>(sample) * mult) >> 16);
}

}  // namespace

AudioMixer4::AudioMixer4() : AudioStream(4, inputQueueArray_) {
  for (int32_t& m : multiplier_) m = 65536;
}

void AudioMixer4::gain(unsigned int channel, float gain) {
  if (channel >= 4) return;
  if (std::isnan(gain))
    gain = 0.0f;
  else if (gain > 32767.0f)
    gain = 32767.0f;
  else if (gain < -32767.0f)
    gain = -32767.0f;
  multiplier_[channel] = static_cast<int32_t>(gain * 65536.0f);
}

void AudioMixer4::update() {
  audio_block_t* out = nullptr;
  for (unsigned ch = 0; ch < 4; ++ch) {
    const int32_t mult = multiplier_[ch];
    if (!out) {
      out = receiveWritable(ch);
      if (out && mult != 65536)
        for (int16_t& s : out->data) s = scale(s, mult);
      continue;
    }
    audio_block_t* in = receiveReadOnly(ch);
    if (!in) continue;
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i)
      out->data[i] =
          saturate16(int32_t{out->data[i]} + scale(in->data[i], mult));
    release(in);
  }
  if (out) {
    transmit(out);
    release(out);
  }
}
