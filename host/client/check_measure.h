// The measurements behind `greetbox check`: the greeting channel's
// arithmetic as the device's audio library does it, a recorded greeting
// against its file, sound found sample by sample, the stream's continuity
// from when its frames arrived, and the client's own test greeting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wav.h"

namespace greetbox::check {

// A greeting channel's gain as the mixer stores it: g × 65536 truncated
// toward zero, limited to ±32767.
int32_t mixerMultiplier(float gain);
// The gain "V level" sets: the level converted to a float and divided by
// 255 in single precision.
float levelGain(uint8_t level);
// The volume at power-up, which no level gives exactly (178 and 179 lie on
// either side).
inline constexpr float kPowerUpGain = 0.7f;
// A sample through the greeting channel: (multiplier × sample) >> 16 (an
// arithmetic shift, which rounds down), limited to 16 bits.
int16_t scaled(int16_t sample, int32_t multiplier);

// A greeting volume the device can be at: a level 0-255 that V set, or the
// power-up gain.
struct Volume {
  int level = -1;  // -1 for the power-up gain
  int32_t multiplier = 0;
  std::string text() const;  // "level 128 (gain 0.502)", "power-up 0.7"
};
Volume volumeOfLevel(uint8_t level);
Volume powerUpVolume();
// Every volume the device can be at: the 256 levels and the power-up gain.
std::vector<Volume> allVolumes();
// The level whose gain is nearest to `gain`.
uint8_t nearestLevel(double gain);

// A stretch of sound: frames [first, last] of a recording in which some
// sample's magnitude reaches the threshold.
struct Run {
  size_t first = 0, last = 0;
  size_t frames() const { return last - first + 1; }
};
// The runs of sound in frames [from, to) of `rec`; runs closer than
// `join` frames are one.
std::vector<Run> soundRuns(const Pcm& rec, size_t from, size_t to,
                           int threshold, size_t join);

// A greeting file found in a recording.
struct GreetingMatch {
  bool found = false;   // the recording holds sound from `from` on
  size_t offset = 0;    // recording frame of the file's first frame
  size_t compared = 0;  // frames of the file compared
  // Every compared sample is the file's through the greeting channel at
  // `volume`.
  bool exact = false;
  Volume volume;
  // Otherwise the first frame of the file that differs at the volume that
  // matched longest, the gain that fits best, and the signal-to-noise ratio
  // of the recording against the file at that gain (dB).
  size_t firstDifference = 0;
  double gain = 0;
  double snrDb = 0;
};

// Looks for the first `frames` frames of `file` (all of them when 0; mono
// or stereo) in `rec` from frame `from` on, at each volume of `volumes`.
GreetingMatch matchGreeting(const Pcm& rec, size_t from, const Pcm& file,
                            size_t frames, const std::vector<Volume>& volumes);

// When the stream's frames arrived: seconds on the host's clock since the
// first arrival, and frames received by then.
struct Arrival {
  double seconds = 0;
  uint64_t frames = 0;
};

struct Continuity {
  double seconds = 0;   // from the first arrival to the last
  uint64_t frames = 0;  // received
  double rateHz = 0;    // the stream's rate by the host's clock
  double lostMs = 0;    // in gaps, all told
  double largestGapMs = 0;
  double largestGapAt = 0;  // seconds into the run
  size_t gaps = 0;
  struct Gap {
    double at, ms;  // seconds into the run, length
  };
  std::vector<Gap> gapList;
};

// Where the stream fell short of the host's clock: in each window the
// smallest lag of the frames behind the clock is the stream's own timing
// (the rest is how late they were read); a step up of that lag between
// windows, beyond the clocks' steady drift, is a gap of that length.
Continuity continuity(const std::vector<Arrival>& arrivals, double windowSec,
                      double minGapFrames);

// The client's test greeting: 2 s of 44100 Hz stereo, a logarithmic sweep
// from 200 Hz to 6 kHz on the left and a voice-like buzz (harmonics of a
// gliding pitch, shaped into syllables) on the right, both within -6 dBFS.
Pcm testGreeting();

}  // namespace greetbox::check
