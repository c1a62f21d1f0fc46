// The DTMF receiver's parts, used by the analysis pass: the decimator that
// brings any rate to about 9 kHz and the detector that runs there.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <vector>

namespace greetbox {

// The keypad's tones, Hz: the four rows (the low group), then the four
// columns; and the key of each row and column.
inline constexpr double kDtmfTones[8] = {697,  770,  852,  941,
                                         1209, 1336, 1477, 1633};
inline constexpr char kDtmfKeys[4][4] = {{'1', '2', '3', 'A'},
                                         {'4', '5', '6', 'B'},
                                         {'7', '8', '9', 'C'},
                                         {'*', '0', '#', 'D'}};

// Low-pass filter (Kaiser-windowed sinc, about 50 dB down where aliases
// would land in the 0-3.4 kHz band) and keep one sample in `factor()`.
class Decimator {
 public:
  // `portable`: the plain filter even where the processor has a faster one,
  // which must give the same outputs to the bit.
  explicit Decimator(int rate, bool portable = false);
  int factor() const { return factor_; }
  double outRate() const { return rate_ / factor_; }
  // The input sample (fractional) that output sample k stands for: its
  // filter is symmetric, so that is the middle of the taps it used.
  double inputIndex(double k) const {
    return k * factor_ + (factor_ - 1) - (taps_.size() - 1) / 2.0;
  }
  // The filter, reversed: output k is the dot product of these with the
  // inputs that end at input k factor() + factor() - 1.
  const std::vector<float>& taps() const { return taps_; }
  // Filters x[0..n) and appends the samples kept to `out`.
  void push(const float* x, size_t n, std::vector<float>& out);

  // out[k] = the dot product of taps[0..len) and in[k step, k step + len),
  // for k in [0, count).
  using Filter = void (*)(const float* taps, size_t len, const float* in,
                          size_t step, size_t count, float* out);

 private:
  double rate_;
  int factor_;
  Filter filter_;              // the fastest form this processor runs
  std::vector<float> taps_;    // reversed, so each output is a forward dot
  std::vector<float> buf_;     // the last taps-1 inputs
  std::vector<float> joined_;  // those and the first new ones, to filter
  size_t phase_ = 0;           // inputs since the last sample kept
};

// One DTMF burst as the detector found it, in detector samples.
struct DetectedBurst {
  char digit;
  int row, col;       // indices into the row and column tones
  double start, end;  // fractional detector samples
  double rowFreq, colFreq, rowAmp, colAmp;
  long id;  // the run's number, shared with Pending::openId
};

class DtmfDetector {
 public:
  DtmfDetector(double rate, double toneFloor, double minBurstSec);
  // Takes the next samples and appends the bursts that ended to `done`.
  void push(const float* y, size_t n, std::vector<DetectedBurst>& done);

  // What is settled: before `settled` (detector samples) no burst can still
  // begin or change. A run in progress whose start is known covers
  // [openStart, settled).
  struct Pending {
    double settled;
    bool open;
    double openStart;
    long openId;
  };
  Pending pending() const;

  static constexpr int kBlocks = 4;  // sub-blocks per decision window

 private:
  struct Hit {
    char digit = 0;
    int row = 0, col = 0;
    double rowFreq = 0, colFreq = 0, rowAmp = 0, colAmp = 0;
    long hop = 0;
    bool drifted = false;  // its twist only continues a burst
  };
  struct Tone {
    double freq, amp;
  };
  struct Run {
    bool open = false;
    long id = 0, firstHop = 0, lastHop = 0, misses = 0;
    Hit best;               // the strongest hit
    Hit sum;                // interior hits summed
    int interior = 0;       // how many
    std::vector<Hit> fifo;  // hits not yet known to be interior
    bool startKnown = false;
    double start = 0, end = 0;
  };

  // The DC blocker over y[0..n) into z; whether any output is not zero.
  bool removeDc(const float* y, size_t n, float* z);
  // Adds z[0..n) to the current sub-block's correlations and energy.
  void correlate(const float* z, size_t n);
  void endSubBlock();
  Hit decide() const;
  int strongest(int first) const;
  Tone measure(int tone) const;
  void step(Hit h, std::vector<DetectedBurst>& done);
  void openRun(const Hit& first, const Hit& second);
  void extendRun(const Hit& h);
  void closeRun(std::vector<DetectedBurst>& done);
  // The held run, once the current run's start is known: taken into it when
  // both are one key press, else reported.
  void joinHeld(std::vector<DetectedBurst>& done);
  // Reports the held run once no run can begin close enough to join it.
  void releaseHeld(std::vector<DetectedBurst>& done);
  // Reports `r` unless it is too short, or brief and its tones go on after
  // it; the report ends no later than `next`, where another key's run
  // begins.
  void report(const Run& r, double next,
              std::vector<DetectedBurst>& done) const;
  // `end`, or the end of the tones that come back within the join gap too
  // briefly to begin a run (a dropout near a burst's end).
  double resumedEnd(double end, const Hit& s) const;
  static Hit steady(const Run& r);
  void resolveStart();
  double edge(long from, long to, const Hit& h, double half, bool rising,
              bool* found = nullptr) const;
  // Whether both of `h`'s tones go on without a break for 20 ms after
  // `end` at half their level or more.
  bool tonesGoOn(double end, const Hit& h) const;
  // The amplitude at `hz` over ring samples [at, at + len).
  double toneAmplitude(double hz, long at, long len) const;
  double windowStart(long hop) const {
    return static_cast<double>(hop - kBlocks + 1) * block_;
  }

  double rate_, floor_, minBurst_, joinGap_, tailGap_;
  size_t block_;                 // sub-block length, samples
  size_t edgeLen_;               // sliding window of the edge measure
  std::array<double, 8> omega_;  // radians per sample of each tone
  // Each tone's phase at the sub-block's start, as a turn, and its advance
  // over a sub-block.
  std::array<std::complex<double>, 8> turn_, advance_;
  std::vector<float> table_;     // [i][cos x8, sin x8] over a sub-block
  std::array<float, 16> acc_{};  // correlations of the current sub-block
  float energy_ = 0;             // of the current sub-block
  size_t fill_ = 0;              // samples in the current sub-block
  std::array<std::array<std::complex<double>, 8>, kBlocks> spectra_{};
  std::array<double, kBlocks> energies_{};
  long blocks_ = 0;  // sub-blocks done
  float dcIn_ = 0, dcOut_ = 0, dcPole_;
  std::vector<float> ring_;                  // the last samples, for the edges
  mutable std::vector<double> edgeScratch_;  // edge()'s measure, reused
  long count_ = 0;                           // samples taken
  Hit candidate_;                            // a first hit waiting for a second
  bool haveCandidate_ = false;
  Run run_;
  // A run that has ended but that the next run of its digit may still
  // continue (a dropout, an echo, a codec's tail).
  Run held_;
  bool holding_ = false;
  long runs_ = 0;
};

}  // namespace greetbox
