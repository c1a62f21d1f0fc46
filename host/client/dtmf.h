// Finds DTMF digits and sound in a recording: a Goertzel detector on 30 ms
// windows every millisecond, and burst edges placed where the tone's
// magnitude crosses half its steady level, which is where the edge sits in
// the window's middle.
#pragma once

#include <cstdint>
#include <vector>

#include "wav.h"

namespace greetbox {

// Amplitude (full scale 1.0) of the component at `hz` in x[0..n).
double goertzelAmplitude(const double* x, size_t n, double hz, double rate);

struct ToneBurst {
  char digit;
  double start, end;  // seconds from the start of the recording
  double rowHz, colHz;
  double level;  // sum of both tones' amplitudes, full scale 1.0
};

struct SoundSegment {
  double start, end;  // seconds
  int peak;           // largest magnitude of a sample in it
  bool dtmf;          // it is one of the bursts
};

struct Timeline {
  double duration = 0;              // seconds
  int peakLeft = 0, peakRight = 0;  // largest magnitude per channel
  int minSample = 0, maxSample = 0;
  std::vector<SoundSegment> sounds;
  std::vector<ToneBurst> bursts;
};

struct AnalyzeOptions {
  double window = 0.030;         // detector window, seconds
  double hop = 0.001;            // detector step, seconds
  double toneFloor = 0.005;      // smallest tone amplitude taken, full scale
  double silenceFloor = 0.0005;  // RMS below this is silence, full scale
  double mergeGap = 0.050;       // sound gaps shorter than this are joined
  double minBurst = 0.030;       // shorter detections are dropped
};

Timeline analyze(const Pcm& pcm, const AnalyzeOptions& opt = {});

// The keypad character of a row and column frequency, or 0.
char dtmfDigit(int rowHz, int colHz);

}  // namespace greetbox
