// The USB audio stream to the host: each 1 ms packet carries the frames of
// that millisecond, 44 of them and 45 in every tenth. Blocks from the output
// node land on the stream's timeline a fixed number of frames after their
// start frame (the output's queue); frames that no block covered are
// silence.
#include <algorithm>
#include <cstring>

#include "AudioStream.h"
#include "machine.h"

namespace sim {

void UsbAudio::writeBlock(uint64_t startFrame, const int16_t* left,
                          const int16_t* right) {
  uint64_t first = startFrame;
  if (first < sent_) {
    // Frames whose packet has already gone.
    uint64_t lost = std::min<uint64_t>(sent_ - first, AUDIO_BLOCK_SAMPLES);
    late_ += lost;
    first += lost;
  }
  // Slots are silent until written and silenced again once sent, so a block
  // of silence needs no writes.
  if (!left && !right) return;
  for (uint64_t f = first; f < startFrame + AUDIO_BLOCK_SAMPLES; ++f) {
    const size_t i = static_cast<size_t>(f - startFrame);
    auto& slot = ring_[f % kRing];
    slot[0] = left ? left[i] : int16_t{0};
    slot[1] = right ? right[i] : int16_t{0};
  }
}

void UsbAudio::fire(Micros now) {
  // Packet m goes out at the end of millisecond m.
  uint64_t end =
      board_model::frameAt((packet_ + 1) * board_model::STREAM_PACKET_US);
  size_t n = static_cast<size_t>(end - sent_);
  scratch_.resize(n * 2);
  // At most two stretches of the ring, each copied out and silenced.
  for (size_t done = 0; done < n;) {
    const size_t at = static_cast<size_t>((sent_ + done) % kRing);
    const size_t k = std::min(n - done, kRing - at);
    std::memcpy(&scratch_[2 * done], &ring_[at], k * sizeof(ring_[0]));
    std::memset(&ring_[at], 0, k * sizeof(ring_[0]));
    done += k;
  }
  sent_ = end;
  ++packet_;
  nextSof_ = (packet_ + 1) * board_model::STREAM_PACKET_US;
  m_.serial.deliver();  // a host that was full may take more now
  m_.notify([&](Observer& o) { o.onAudioPacket(scratch_.data(), n, now); });
}

}  // namespace sim
