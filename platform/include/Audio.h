// Audio nodes of the board's audio library: the WAV player on the SD card,
// the sine oscillator, the four-input mixer and the USB audio output.
#pragma once
#include <stdint.h>

#include "AudioStream.h"

struct AudioNodeAccess;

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
  uint32_t positionMillis();
  uint32_t lengthMillis();

 protected:
  void update() override;

 private:
  friend struct AudioNodeAccess;
  bool nextByte(uint8_t& b, bool paced);
  void finish();

  int file_;
  uint32_t file_pos_;
  uint16_t buf_len_;
  uint16_t buf_pos_;
  uint8_t pieces_this_update_;
  uint8_t parse_state_;
  uint8_t channels_;
  uint8_t bits_;
  bool fmt_seen_;
  bool at_end_;  // the last piece read was the file's last
  volatile bool playing_;
  uint32_t need_;
  uint32_t data_remaining_;
  uint32_t data_total_;
  uint32_t rate_;
  uint8_t hdr_[40];
  uint8_t buffer_[512];
};

// A sine oscillator. Silent at amplitude 0, when it sends no block.
class AudioSynthWaveformSine : public AudioStream {
 public:
  AudioSynthWaveformSine();
  // Sets the phase step to freq * 2^32 / 44100 (single precision, truncated);
  // the phase runs on from where it is.
  void frequency(float freq);
  void phase(float angle);
  // 0 to 1; the peaks are 32767 times this, rounded down.
  void amplitude(float n);

 protected:
  void update() override;

 private:
  friend struct AudioNodeAccess;
  uint32_t phase_accumulator_;
  uint32_t phase_increment_;
  int32_t magnitude_;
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
  friend struct AudioNodeAccess;
  int32_t multiplier_[4];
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
