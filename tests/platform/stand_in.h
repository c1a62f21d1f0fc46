// Stand-in programs for the board: the test supplies the bodies of static
// initialisation, setup and loop, and builds audio nodes of its own once the
// board is powered up. Nothing here uses the firmware, so the same tests
// describe what any board running any program must do.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Arduino.h"
#include "Audio.h"
#include "AudioStream.h"
#include "SD.h"
#include "board.h"
#include "harness.h"

namespace platformtest {

using harness::ms;
using sim::Micros;

// One block period of the audio engine, in microseconds (128 / 44100 s).
inline constexpr double kBlockUs =
    board_model::BLOCK_FRAMES * 1e6 / board_model::SAMPLE_RATE;

// The program a stand-in board runs.
struct StandIn {
  static inline std::function<void()> staticInit, setup, loop;
  static sim::Program program();
  static void clear();
};

// Hands the audio library a pool of the board's size, as a program's setup
// does.
void startAudio();
// startAudio, then mounts the card.
void startAudioAndCard();

// A board with a stand-in program and a card folder of the test's own.
class BoardTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Powers a board up. The card is the test's folder unless cfg names one
  // (or the test clears it with noCard).
  sim::Board& powerUp(sim::BoardConfig cfg = {}, bool card = true);
  sim::Board& b() { return *board; }
  // Frames between the making of a block and its place on the USB stream.
  size_t delayFrames() { return board->config().audioDelayFrames; }
  // Runs fn once inside the next pass of loop (booting first if need be)
  // and returns when that pass has ended.
  void inLoop(const std::function<void()>& fn);

  harness::TempDir dir;
  std::unique_ptr<sim::Board> board;
};

// A source node that sends the blocks it is given, one per update, and no
// block once they run out.
class FeedNode final : public AudioStream {
 public:
  FeedNode() : AudioStream(0, nullptr) {}
  void push(const std::vector<int16_t>& samples);  // split into blocks
  uint64_t updates = 0;

 protected:
  void update() override;

 private:
  std::deque<std::array<int16_t, AUDIO_BLOCK_SAMPLES>> blocks_;
};

// A sink node that records, update by update, the block that reached its
// input or that none did.
class ProbeNode final : public AudioStream {
 public:
  using Block = std::array<int16_t, AUDIO_BLOCK_SAMPLES>;
  explicit ProbeNode(bool keep = true) : AudioStream(1, queue_), keep_(keep) {}
  std::vector<std::optional<Block>> got;  // when keeping blocks
  std::vector<uint32_t> at;               // micros() of each update
  uint64_t updates = 0, blocks = 0;
  int16_t min = 0, max = 0;
  // The samples of every block received, in order.
  std::vector<int16_t> samples() const;

 protected:
  void update() override;

 private:
  audio_block_t* queue_[1];
  bool keep_;
};

// The device's greeting path: player, a mixer per side (at gain 1.0 until
// set), USB output. Built once the board is powered up.
struct Graph {
  AudioPlaySdWav player;
  AudioMixer4 mixL, mixR;
  AudioOutputUSB usb;
  AudioConnection c1{player, 0, mixL, 0}, c2{player, 1, mixR, 0},
      c3{mixL, 0, usb, 0}, c4{mixR, 0, usb, 1};
};

}  // namespace platformtest
