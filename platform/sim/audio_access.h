// Reads and links the audio library's objects from inside the board: the
// engine's update list, and the stored values of each node that tests and
// observers look at.
#pragma once
#include <cstdint>

#include "Audio.h"
#include "AudioStream.h"

struct AudioEngineAccess {
  static void link(AudioStream* prev, AudioStream* next) {
    prev->next_update = next;
  }
  static void updateAll(AudioStream* first) {
    for (AudioStream* p = first; p; p = p->next_update)
      if (p->active) p->update();
  }
  static bool active(const AudioStream& s) { return s.active; }
  static AudioStream* next(const AudioStream& s) { return s.next_update; }
};

struct AudioNodeAccess {
  static int32_t gain(const AudioMixer4& m, unsigned ch) {
    return m.multiplier_[ch];
  }
  static int32_t magnitude(const AudioSynthWaveformSine& s) {
    return s.magnitude_;
  }
  static uint32_t phaseStep(const AudioSynthWaveformSine& s) {
    return s.phase_increment_;
  }
  static uint32_t phase(const AudioSynthWaveformSine& s) {
    return s.phase_accumulator_;
  }
  // Frequency in Hz of a sounding oscillator.
  static bool sounding(const AudioSynthWaveformSine& s, float& hz) {
    if (s.magnitude_ == 0) return false;
    double f = static_cast<double>(s.phase_increment_) * 44100.0 / 4294967296.0;
    hz = static_cast<float>(static_cast<int64_t>(f * 100.0 + 0.5) / 100.0);
    return true;
  }
  static int file(const AudioPlaySdWav& p) { return p.file_; }
};
