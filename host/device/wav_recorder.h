// A stereo 16-bit 44100 Hz WAV file written as the stream arrives: the
// recording of scenario mode and the real-time --audio FILE.wav.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace device {

// The header's sizes are brought up to date at every flush and at close, so
// a recording cut short by a crash is still a WAV file of what was written.
class WavRecorder {
 public:
  WavRecorder() = default;
  ~WavRecorder() { close(); }
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  bool open(const std::string& path, std::string& error);
  // Interleaved left and right samples of `frames` frames.
  void add(const int16_t* lr, size_t frames);
  // False when anything was lost; error() says what.
  bool close();
  const std::string& error() const { return error_; }

 private:
  bool flush();
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  uint64_t frames_ = 0;
  bool full_ = false;
  std::string path_, error_;
};

}  // namespace device
