// The USB audio stream to the host: each 1 ms packet carries the frames of
// that millisecond, 44 of them and 45 in every tenth. Blocks from the output
// node land on the stream's timeline a fixed number of frames after their
// start frame (the output's queue); frames that no block covered are
// silence.
#include "Audio.h"
#include "machine.h"

namespace sim {

void UsbAudio::writeBlock(uint64_t startFrame, const int16_t* left,
                          const int16_t* right) {
  for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i) {
    uint64_t f = startFrame + i;
    if (f < sent_) {
      ++late_;  // its packet has already gone
      continue;
    }
    auto& slot = ring_[f % kRing];
    slot[0] = left ? left[i] : 0;
    slot[1] = right ? right[i] : 0;
  }
}

void UsbAudio::fire(Micros now) {
  // Packet m goes out at the end of millisecond m.
  uint64_t end = (packet_ + 1) * 441 / 10;
  size_t n = static_cast<size_t>(end - sent_);
  scratch_.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    auto& slot = ring_[(sent_ + i) % kRing];
    scratch_[2 * i] = slot[0];
    scratch_[2 * i + 1] = slot[1];
    slot = {0, 0};
  }
  sent_ = end;
  ++packet_;
  nextSof_ = (packet_ + 1) * 1000;
  m_.serial.deliver();  // a host that was full may take more now
  m_.notify([&](Observer& o) { o.onAudioPacket(scratch_.data(), n, now); });
}

}  // namespace sim

AudioOutputUSB::AudioOutputUSB() : AudioStream(2, inputQueueArray_) {}

void AudioOutputUSB::update() {
  audio_block_t* left = receiveReadOnly(0);
  audio_block_t* right = receiveReadOnly(1);
  sim::Machine& m = sim::machine();
  m.usbAudio.writeBlock(m.audio.blockFrame() + m.config.audioDelayFrames,
                        left ? left->data : nullptr,
                        right ? right->data : nullptr);
  release(left);
  release(right);
}
