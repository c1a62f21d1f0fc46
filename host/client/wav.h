// Reading and writing PCM WAV files of 16-bit samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace greetbox {

struct Pcm {
  int channels = 2;
  int rate = 44100;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a 16-bit PCM WAV file; false with a message in `error` otherwise.
bool readWav(const std::string& path, Pcm& out, std::string& error);
// Writes a 16-bit PCM WAV file; false with a message in `error` otherwise.
bool writeWav(const std::string& path, const Pcm& pcm, std::string& error);
// The bytes of a 16-bit PCM WAV file.
std::vector<uint8_t> wavBytes(const Pcm& pcm);

}  // namespace greetbox
