// Recordings in memory and the 16-bit PCM WAV files written from them: the
// device's sample greeting and recordings, and the client's conversions.
// The client's reading of sound files is in host/client/sound_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board_model.h"

namespace greetbox {

struct Pcm {
  int channels = 2;
  int rate = board_model::SAMPLE_RATE;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Writes a 16-bit PCM WAV file; false with a message in `error` otherwise.
bool writeWav(const std::string& path, const Pcm& pcm, std::string& error);
// The bytes of a 16-bit PCM WAV file.
std::vector<uint8_t> wavBytes(const Pcm& pcm);

}  // namespace greetbox
