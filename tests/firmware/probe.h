// What the firmware tests look at: the sequencer's state after each pass of
// loop, the player's starts, the tones and the greeting on the captured USB
// stream, and greeting files of known content.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dtmf.h"
#include "firmware_observer.h"
#include "greetbox.h"
#include "harness.h"

namespace harness {

inline constexpr size_t kBlockFrames = 128;
inline constexpr double kBlockSec = 128.0 / 44100.0;  // one audio block

// The greeting's gain of 0.7 as the mixers store it.
inline constexpr int32_t kGain07 = 45875;

// What the firmware left on its audio nodes, as a probe on the nodes reads
// it: a mixer channel's stored 16.16 gain, an oscillator's phase step and
// magnitude.
int32_t gainOf(const sim::Board& b, const AudioMixer4& mixer, unsigned ch);
uint32_t phaseStepOf(const sim::Board& b, const AudioSynthWaveformSine& sine);
int32_t magnitudeOf(const sim::Board& b, const AudioSynthWaveformSine& sine);

// Phase steps of the DTMF oscillators for each tone, as the oscillators
// store them.
inline constexpr uint32_t kStep697 = 67881912, kStep770 = 74991488,
                          kStep852 = 82977600, kStep941 = 91645448,
                          kStep1209 = 117746384, kStep1336 = 130115104,
                          kStep1477 = 143847312;

// The sequencer as the end of one pass of loop left it.
struct PassRecord {
  Micros t;
  State state;
  uint8_t burst;
  bool trailing;
  uint64_t consumed;  // serial bytes the firmware has read so far
};

struct PlayRecord {
  std::string name;
  bool ok;
  Micros t;
};

// Records every pass of loop and every start of the player.
class PassLog : public sim::Observer {
 public:
  explicit PassLog(sim::Board& b) : b_(b) { b.addObserver(this); }
  void onSerialIn(const uint8_t*, size_t n, Micros) override { arrived_ += n; }
  void onPassEnd(Micros t) override;
  void onPlay(const char* name, bool ok, Micros t) override;

  // Index of the first pass that ended at or after `from` in state `s`, or
  // passes.size().
  size_t firstPassIn(State s, Micros from) const;
  // The record of the last pass that ended at or before t.
  const PassRecord* at(Micros t) const;
  // The index of the pass that read the n-th serial byte (1-based).
  size_t passReading(uint64_t n) const;

  std::vector<PassRecord> passes;
  std::vector<PlayRecord> plays;

 private:
  sim::Board& b_;
  uint64_t arrived_ = 0;
};

// Records each change of the DTMF tones.
class ToneLog : public firmware_state::FirmwareObserver {
 public:
  struct Change {
    bool on;
    float row, col;
    Micros t;
  };
  explicit ToneLog(sim::Board& b) { b.addObserver(this); }
  void onTones(bool on, float row, float col, Micros t) override {
    changes.push_back({on, row, col, t});
  }
  std::vector<Change> changes;
};

// A probe on an output of one of the firmware's audio nodes, connected once
// the board is up: for each audio update, the stream's frame where the
// update's block begins and the block the node sent, if any.
class Tap final : public AudioStream {
 public:
  using Samples = std::array<int16_t, AUDIO_BLOCK_SAMPLES>;
  struct Block {
    uint64_t frame;
    std::optional<Samples> samples;
  };
  Tap(const sim::Board& b, AudioStream& node, unsigned char output)
      : AudioStream(1, queue_), b_(b), cord_(node, output, *this, 0) {}
  std::vector<Block> blocks;

 protected:
  void update() override;

 private:
  const sim::Board& b_;
  audio_block_t* queue_[1];
  AudioConnection cord_;
};

// Moment a reply byte was written by the firmware: it reaches the host 75 us
// after the last write.
inline Micros writtenAt(const sim::Reply& r) { return r.t - 75; }

// The sample as the greeting channel scales it with a stored gain.
inline int16_t scaled(int16_t s, int32_t gain) {
  return static_cast<int16_t>((int64_t{s} * gain) >> 16);
}

// A mono 16-bit 44.1 kHz WAV holding a sine of `hz`, `ms` long.
std::vector<uint8_t> sineWav(double hz, int amplitude, int ms);

// Bursts that the detector finds on the board's stream from `fromFrame`,
// their edges moved onto block starts (see onBlockEdge), in seconds after
// reset.
std::vector<greetbox::ToneBurst> burstsOn(sim::Board& b, size_t fromFrame = 0);

// Tones switch on and off only where an audio block begins: moves a burst
// edge found by the detector onto the nearest block start. `grid` is the
// first frame of any block.
double onBlockEdge(double sec, size_t grid);
// Frames from the moment the board makes a block to its place on the
// stream (the output's queue).
size_t streamDelay(sim::Board& b);
inline double streamDelaySec(sim::Board& b) {
  return static_cast<double>(streamDelay(b)) / 44100.0;
}
// A frame of the stream where a block begins.
size_t blockGrid(sim::Board& b);

// Amplitude (full scale 1.0) of `hz` on the left channel in a window of
// `windowMs` centred at time t.
double levelAt(const std::vector<sim::Frame>& s, double hz, Micros t,
               double windowMs = 20);

// Least-squares fit of two sines and an offset to x[0..n) of one channel,
// with sample 0 at phase 0 of the fit's clock.
struct TwoToneFit {
  double amp[2];
  double phase[2];  // radians, of sin(w n + phase) at n = 0
  double rms;       // of what the fit leaves over
};
TwoToneFit fitTwoTones(const std::vector<int16_t>& x, long origin, long from,
                       long to, double f1, double f2);

// Frequency in Hz that an oscillator with this phase step sounds.
inline double stepHz(uint32_t step) {
  return static_cast<double>(step) * 44100.0 / 4294967296.0;
}

}  // namespace harness
