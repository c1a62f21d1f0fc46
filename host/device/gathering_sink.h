// The part of the streaming sinks (FIFO, standard output, sound server)
// that gathers packets for one write at the next flush.
#pragma once

#include <vector>

#include "audio_sink.h"
#include "little_endian.h"

namespace device {

// A packet of the stream: 44 frames (45 in every tenth).
inline constexpr size_t kPacketBytes = 44 * 4;
// Packets gathered for one write; at most PIPE_BUF, so that a write to a
// FIFO goes in whole or not at all and the reader always sees whole frames.
inline constexpr size_t kGatherBytes = 4096;

class GatheringSink : public AudioSink {
 public:
  void onAudioPacket(const int16_t* lr, size_t frames, sim::Micros) override {
    gather(lr, frames);
  }
  void flush() final {
    if (pending_.empty()) return;
    deliver();
    pending_.clear();
  }

 protected:
  // Whether the destination takes packets now.
  virtual bool accepting() const = 0;
  // Hands pending_ on; flush() clears it afterwards.
  virtual void deliver() = 0;
  void gather(const int16_t* lr, size_t frames) {
    if (!accepting()) return;
    if (pending_.size() + frames * 4 > kGatherBytes) flush();
    if (!accepting()) return;
    const size_t at = pending_.size();
    pending_.resize(at + frames * 4);
    common::storeSamplesLE(lr, 2 * frames, pending_.data() + at);
  }
  std::vector<uint8_t> pending_;
};

}  // namespace device
