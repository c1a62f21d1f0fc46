// Audio nodes of the board's audio library: the WAV player on the SD card,
// the sine oscillator, the four-input mixer and the USB audio output. Each
// node's own state is the library's business: the node holds storage of a
// fixed size for it, so that the objects need no heap on any board.
#pragma once
#include <stdint.h>

#include "AudioStream.h"

namespace audio_port {
// The board's mask of the audio interrupt (on the Teensy, of the software
// interrupt that runs the updates). Programs use the macros below.
void maskUpdates(bool masked);
}  // namespace audio_port

// Hold off and release the audio interrupt, so that changes to several nodes
// take effect in the same update. An update that falls due while it is held
// off runs as soon as it is released.
#define AudioNoInterrupts() (audio_port::maskUpdates(true))
#define AudioInterrupts() (audio_port::maskUpdates(false))

// Plays a WAV file from the SD card. Outputs: 0 = left, 1 = right (a mono
// file goes to both). Reads the file in 512-byte pieces inside the audio
// interrupt.
class AudioPlaySdWav : public AudioStream {
 public:
  AudioPlaySdWav();
  // Stops and closes the file in play, then opens the named file. False when
  // it cannot be opened.
  bool play(const char* filename);
  // Ends playback at once; does nothing when already stopped.
  void stop();
  // True only while sample data plays.
  bool isPlaying();

 protected:
  void update() override;

 private:
  struct State;
  State& state();
  alignas(4) unsigned char storage_[592];
};

// A sine oscillator. Silent at amplitude 0, when it sends no block.
class AudioSynthWaveformSine : public AudioStream {
 public:
  AudioSynthWaveformSine();
  // Sets the phase step to freq * 2^32 / 44100 (single precision, truncated);
  // the phase runs on from where it is.
  void frequency(float freq);
  // 0 to 1; the peaks are 32767 times this, rounded down.
  void amplitude(float n);

 protected:
  void update() override;

 private:
  struct State;
  State& state();
  alignas(4) unsigned char storage_[12];
};

// Adds its four inputs in order, each scaled by its gain, with saturation.
class AudioMixer4 : public AudioStream {
 public:
  AudioMixer4();
  // Stores g (limited to +-32767) as a 16.16 fixed-point multiplier,
  // truncated toward zero.
  void gain(unsigned int channel, float gain);

 protected:
  void update() override;

 private:
  struct State;
  State& state();
  alignas(4) unsigned char storage_[16];
  audio_block_t* inputQueueArray_[4];
};

// The stereo 16-bit 44100 Hz stream to the USB host. Inputs: 0 = left,
// 1 = right; a missing input is silence.
class AudioOutputUSB : public AudioStream {
 public:
  AudioOutputUSB();

 protected:
  void update() override;

 private:
  audio_block_t* inputQueueArray_[2];
};
