// What the emulated board left: its records as the scenario trace and the
// run's figures, and its stream blocks as a recording from reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace qemu_runner {

// Instructions the board runs per tick of its 25 MHz clock: the emulator
// counts one instruction as 2^3 ns of virtual time (-icount shift=3).
inline constexpr unsigned kIcountShift = 3;
inline constexpr uint64_t kInstructionsPerTick =
    (1000000000 / qemu_session::kClockHz) >> kIcountShift;

struct UpdateCost {
  uint32_t block;
  uint64_t instructions;
};

struct Results {
  bool ended = false;  // the board reached the run's end and said so
  std::optional<qemu_session::HaltReason> halt;
  qemu_session::EndRecord end{};
  uint64_t endUs = 0;
  std::optional<uint64_t> audioStartUs;
  uint32_t audioPhaseTicks = 0;  // the first update's delay the run asked for
  std::vector<UpdateCost> costs;
  std::string trace;  // JSON Lines
};

// The stream frame at which block 0 starts: the moment it fell due,
// rounded up to a frame. Block n lands on the recording one block later
// than its start (the output's queue).
uint64_t firstBlockFrame(const Results& r);

// Reads events.bin; false with a message when it is unreadable or cut.
bool readEvents(const std::string& path, Results& out, std::string& error);

// The board's figures as one JSON object.
std::string statsJson(const Results& r);

// Writes the stream as a stereo 16-bit 44100 Hz WAV file from reset to
// `untilUs`: frame n is what reached the host n/44100 s after reset, each
// block landing one block after its start (the output's queue).
bool writeRecording(const std::string& streamPath, const Results& r,
                    uint64_t untilUs, const std::string& wavPath,
                    std::string& error);

}  // namespace qemu_runner
