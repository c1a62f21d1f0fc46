// The USB audio output: hands each update's left and right blocks to the
// board, which places them on the stream to the host.
#include "Audio.h"
#include "audio_port.h"

AudioOutputUSB::AudioOutputUSB() : AudioStream(2, inputQueueArray_) {}

void AudioOutputUSB::update() {
  audio_block_t* left = receiveReadOnly(0);
  audio_block_t* right = receiveReadOnly(1);
  audio_port::usbOutputBlock(left ? left->data : nullptr,
                             right ? right->data : nullptr);
  release(left);
  release(right);
}
