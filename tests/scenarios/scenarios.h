// The firmware's black-box scenarios: for each command a script, the trace
// the board's runner writes (line for line) and the recording of the stream
// (sample for sample where the samples are known, by analysis where they
// are tones). One table, run on the simulated board by the virtual device
// and on the emulated board by its runner (a chosen subset: the emulator
// runs a second of the board in about a second).
//
// Both runners write their traces through one writer, so a line of the
// emulated board's trace is the simulated board's byte for byte but for
// its time. The times differ by what the contract leaves to the board: the
// emulated board's processor takes time and the simulated board's none, so
// each event there comes as much later as the instructions before it took,
// up to each scenario's named allowance, and never earlier. Their streams
// differ only where the emulated board's audio update preempts the main
// loop between the two stores of a tone pair: one block with one tone of
// the pair at most at each edge of a burst, which the bursts' checks here
// let pass and the emulated board's phase sweep
// (tests/qemu/firmware_test.cpp) seeks out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "run_device.h"
#include "wav.h"

namespace scenarios {

using Lines = std::vector<std::string>;

enum class Board { Simulated, Emulated };

class Scenario;

// How far the emulated board's times may stray from the simulated board's,
// and why.
struct Allowance {
  uint64_t laterUs, earlierUs;
  const char* why;
};

struct Case {
  const char* name;
  void (*body)(Scenario&);
  // Whether the emulated board runs it too, and with what allowance.
  bool emulated;
  Allowance allowance;
};

// A case on one board: the program that runs scripts there and what it
// needs besides the script.
struct OnBoard {
  Case c;
  Board board;
  std::string program;
  std::vector<std::string> args;
};
void PrintTo(const OnBoard& b, std::ostream* os);

// Every case, and the table for one board.
const std::vector<Case>& table();
std::vector<OnBoard> onBoard(Board board, const std::string& program,
                             const std::vector<std::string>& args = {});
// The name of a case's test.
std::string caseName(const ::testing::TestParamInfo<OnBoard>& info);

// Puts the sample card's greeting on a card folder.
void putSampleGreeting(const harness::TempDir& dir,
                       const std::string& card = "card");

class Scenario : public ::testing::TestWithParam<OnBoard> {
 public:
  void SetUp() override;

  // The script on the board under test, with the card folder unless
  // `extra` holds --no-card.
  device_runs::Run run(const std::string& script,
                       std::vector<std::string> extra = {});
  // The trace, less the start-up's look for an upload that a power loss cut
  // short (the card operations before setup_done).
  Lines trace() const;
  // The trace without the card's operations.
  Lines events() const;
  // Every line of the trace.
  Lines allLines() const;
  greetbox::Pcm record() const;

  // The trace's lines as the simulated board writes them: on the emulated
  // board the same but for their times, within the case's allowance.
  void expectLines(const Lines& got, const Lines& want) const;
  void expectLine(const std::string& got, const std::string& want) const;

  // Checks that the left and right channels carry `expected` (both the
  // same) starting within [from, to) frames, and returns where.
  size_t expectGreeting(const greetbox::Pcm& pcm,
                        const std::vector<int16_t>& expected, size_t from,
                        size_t to);

  harness::TempDir dir;
};

}  // namespace scenarios
