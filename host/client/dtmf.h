// Finds DTMF digits and sound in a recording in one streaming pass.
//
// The DTMF receiver decimates to about 9 kHz, correlates 5 ms sub-blocks
// with the eight keypad tones and decides every 5 ms on the last 20 ms: the
// strongest tone of each group, its frequency from the phase advance between
// sub-blocks, its level at that frequency, the twist between the two, and
// the share of the window's energy the two tones carry, which must be the
// larger the further the tones are off (speech and music spread theirs, and
// rarely hit a keypad pair at its centre). Burst edges are placed where a
// 20 ms sliding measure of both tones crosses half their steady level, which
// is where the edge sits in its window. Runs of one digit that touch or
// overlap (a dropout, an echo, a codec's tail) are one burst.
//
// Sound is what rises above the floor: by default 10 dB above the
// recording's noise, the quietest 200 ms in it that hold steady within 6 dB
// at -45 dBFS or below, and never below -66 dBFS.
// A fading tail that continues a burst, and the onset just before it, are
// the burst's own.
#pragma once

#include <cstdint>
#include <vector>

#include "sound_file.h"

namespace greetbox {

// Amplitude (full scale 1.0) of the component at `hz` in x[0..n).
double goertzelAmplitude(const double* x, size_t n, double hz, double rate);

struct ToneBurst {
  char digit;
  double start, end;    // seconds from the start of the recording
  double rowHz, colHz;  // the key's nominal frequencies
  double level;         // sum of both tones' amplitudes, full scale 1.0
  double rowFreq = 0, colFreq = 0;  // measured frequencies, Hz
  double rowAmp = 0, colAmp = 0;    // measured amplitudes, full scale 1.0
  int peak = 0;                     // largest sample magnitude in it
};

// A tone's amplitude in dB full scale (a full-scale sine is 0 dBFS).
double amplitudeDb(double amplitude);
// The low-group tone's level over the high group's, dB.
double twistDb(const ToneBurst& b);

struct SoundSegment {
  double start, end;  // seconds
  int peak;           // largest magnitude of a sample in it
  bool dtmf;          // it is one of the bursts
};

struct Timeline {
  double duration = 0;              // seconds
  size_t frames = 0;                // frames read
  int rate = 0, channels = 0;       // of the recording
  int channel = -1;                 // analysed channel (0-based), -1: all mixed
  int peakLeft = 0, peakRight = 0;  // largest magnitude per channel
  int minSample = 0, maxSample = 0;
  std::vector<SoundSegment> sounds;  // in time order, bursts included
  std::vector<ToneBurst> bursts;
  double floor = 0;         // RMS that sound reaches, full scale
  bool floorGiven = false;  // set by AnalyzeOptions::soundFloor
  // RMS of the quietest steady 200 ms, full scale; -1 where none is at
  // -45 dBFS or below
  double noise = -1;
};

struct AnalyzeOptions {
  int channel = -1;              // 0-based; -1 mixes all channels
  double toneFloor = 0.005;      // smallest tone amplitude taken (-46 dBFS)
  double silenceFloor = 0.0005;  // RMS below this is silence, full scale
  double soundFloor = 0;         // sound's floor, RMS full scale; 0 measures it
  double mergeGap = 0.050;       // sound gaps shorter than this are joined
  double minBurst = 0.030;       // shorter detections are dropped
};

Timeline analyze(const Pcm& pcm, const AnalyzeOptions& opt = {});
// Reads `src` to its end once, on the calling thread, while a second one
// detects; memory does not grow with its length. What `src` throws is
// thrown here, once the second thread has stopped.
Timeline analyze(FrameSource& src, const AnalyzeOptions& opt = {});

}  // namespace greetbox
