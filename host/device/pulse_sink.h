// The stream as a recording source of the desktop's sound server
// (PulseAudio, or PipeWire's compatible server): the server reads a FIFO
// that the device writes.
#pragma once

#include "gathering_sink.h"
#include "pulse_source.h"

namespace device {

class PulseSink final : public GatheringSink {
 public:
  ~PulseSink() override { close(); }
  // Loads the source `name` (checked with the options).
  bool open(const std::string& name, std::string& error);
  std::string where() const override;
  std::string sourceName() const override { return pulse_.name(); }
  bool live() const override { return fd_ >= 0 && recording_; }
  void close() override;

 private:
  bool accepting() const override { return fd_ >= 0; }
  void deliver() override;
  // Notes a program that starts or stops recording from the source.
  void followRecorder(size_t level);
  size_t pipeLevel() const;

  PulseSource pulse_;
  int fd_ = -1;             // the source's FIFO, write end
  int drainFd_ = -1;        // the source's FIFO, read end
  bool recording_ = false;  // the server reads the FIFO
  size_t lastLevel_ = 0;    // bytes in the FIFO after the last write
  int64_t lastRead_ = 0;    // wall µs the server was last seen reading
};

}  // namespace device
