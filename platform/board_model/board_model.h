// What every board under the firmware does, in numbers: the audio clock, the
// moments of start-up, the USB serial port's buffers and timings, and the SD
// card's rules and latencies, with the names of the card's operations and of
// the ways a board stops. The simulated and the emulated board follow it,
// host tools that lay out the stream read it, and the real board's build
// checks what of it the real platform fixes. Constants and constexpr
// functions only, C++17, so that it builds for the board as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace board_model {

// ---- The audio clock ----

// The engine runs the graph once per block of BLOCK_FRAMES frames at
// SAMPLE_RATE, from the moment the program hands over its pool of
// POOL_BLOCKS blocks.
inline constexpr uint32_t SAMPLE_RATE = 44100;
inline constexpr uint32_t BLOCK_FRAMES = 128;
inline constexpr unsigned POOL_BLOCKS = 24;
// The USB stream: one packet a millisecond, 44 frames and 45 in every tenth.
inline constexpr uint64_t STREAM_PACKET_US = 1000;

// Frames in 10 ms: time in microseconds and frames convert through it
// exactly (441 frames every 10000 us).
inline constexpr uint64_t FRAMES_PER_10MS = SAMPLE_RATE / 100;
static_assert(FRAMES_PER_10MS * 100 == SAMPLE_RATE);

// The frame of the stream that plays at `us` after reset (the last one that
// began at or before it).
constexpr uint64_t frameAt(uint64_t us) { return us * FRAMES_PER_10MS / 10000; }
// The first frame that begins at or after `us`.
constexpr uint64_t frameFrom(uint64_t us) {
  return (us * FRAMES_PER_10MS + 9999) / 10000;
}
// When frame n begins, in whole microseconds after reset, rounded down.
constexpr uint64_t timeOfFrame(uint64_t n) {
  return n * 10000 / FRAMES_PER_10MS;
}
// The same, rounded up.
constexpr uint64_t timeOfFrameRoundedUp(uint64_t n) {
  return (n * 10000 + FRAMES_PER_10MS - 1) / FRAMES_PER_10MS;
}
// The frequency in Hz of a sine whose 32-bit phase advances `step` a sample.
constexpr double hzOfPhaseStep(uint32_t step) {
  return static_cast<double>(step) * SAMPLE_RATE / 4294967296.0;
}

// ---- Start-up ----

// After reset the device is on the bus at USB_UP_US; static initialisation
// starts at STATIC_INIT_US, then setup runs.
inline constexpr uint64_t USB_UP_US = 20000;
inline constexpr uint64_t STATIC_INIT_US = 300000;

// ---- The USB serial port ----

// Received packets wait in RX_BUFFERS buffers of RX_BUFFER_BYTES; while they
// are full the host is held back. One packet of up to RX_BUFFER_BYTES takes
// RX_PACKET_US on the bus (USB 2.0 high speed moves at most 13 such bulk
// packets per 125 us microframe).
inline constexpr size_t RX_BUFFERS = 8;
inline constexpr size_t RX_BUFFER_BYTES = 512;
inline constexpr uint64_t RX_PACKET_US = 10;
// Written bytes join a transmit buffer (TX_BUFFERS of TX_BUFFER_BYTES) that
// goes to the host once REPLY_FLUSH_US pass with no further write, or at
// once when it is full. A write that finds no buffer free waits up to
// TX_WAIT_US, then drops its bytes.
inline constexpr size_t TX_BUFFERS = 4;
inline constexpr size_t TX_BUFFER_BYTES = 2048;
inline constexpr uint64_t REPLY_FLUSH_US = 75;
inline constexpr uint64_t TX_WAIT_US = 120000;
// Serial.begin: the port is ready once the host has configured the device,
// holds DTR and has left the control lines alone for CONTROL_SETTLE_US; it
// gives up after more than BEGIN_WAIT_CONFIGURED_MS (configured) or
// BEGIN_WAIT_UNCONFIGURED_MS (not), the choice made afresh at each look.
inline constexpr uint64_t CONTROL_SETTLE_US = 15000;
inline constexpr uint32_t BEGIN_WAIT_CONFIGURED_MS = 2000;
inline constexpr uint32_t BEGIN_WAIT_UNCONFIGURED_MS = 750;
// The line rate that restarts the board into its firmware loader.
inline constexpr uint32_t LOADER_BAUD = 134;

// ---- The SD card ----

// The virtual time each main-loop card operation takes, in microseconds:
// a file taken front to back over the 4-bit SDIO bus at 50 MHz, where a
// 512-byte block alone takes about 21 us (docs/benchmarks.md says why these
// figures). Reads and writes take theirs per 512 bytes or part of them.
struct CardLatency {
  uint32_t exists = 150;
  uint32_t open = 800;
  uint32_t close = 600;
  uint32_t remove = 1500;
  uint32_t rename = 1500;
  uint32_t write512 = 30;
  uint32_t read512 = 25;

  // Every operation `op`, and reads and writes `per512` per 512 bytes.
  static constexpr CardLatency uniform(uint32_t op, uint32_t per512) {
    return {op, op, op, op, op, per512, per512};
  }
  constexpr uint32_t write(size_t bytes) const {
    return write512 * static_cast<uint32_t>((bytes + 511) / 512);
  }
  constexpr uint32_t read(size_t bytes) const {
    return read512 * static_cast<uint32_t>((bytes + 511) / 512);
  }
};

// Files open at once, the program's and the player's together.
inline constexpr int CARD_MAX_FILES = 16;
// The longest component of a name, once trailing dots and spaces are gone.
inline constexpr size_t CARD_MAX_COMPONENT = 255;

// Names are paths from the volume root with "/" between components, a
// leading "/" allowed. A name holding one of these characters cannot be
// opened: control characters and "*:<>?\|.
constexpr bool cardRefuses(unsigned char c) {
  if (c >= 1 && c <= 31) return true;
  for (const char* p = "\"*:<>?\\|"; *p; ++p)
    if (c == static_cast<unsigned char>(*p)) return true;
  return false;
}
// The card drops these from the end of each component.
constexpr bool cardDropsTrailing(char c) { return c == '.' || c == ' '; }

enum class CardOp : uint8_t { Exists, Remove, Open, Write, Close, Rename };

constexpr const char* cardOpName(CardOp op) {
  switch (op) {
    case CardOp::Exists: return "exists";
    case CardOp::Remove: return "remove";
    case CardOp::Open: return "open";
    case CardOp::Write: return "write";
    case CardOp::Close: return "close";
    case CardOp::Rename: return "rename";
  }
  return "?";
}

// ---- Why a board stops running its program ----

enum class HaltReason : uint8_t {
  None,
  LoaderRestart,  // the host set LOADER_BAUD
  PowerOff,       // the board lost power
  NoProgress,     // the program spins without ever letting time pass
  Fault,          // the processor faulted
  NoSession,      // the emulated board found no usable session to run
};

constexpr const char* haltReasonName(HaltReason r) {
  switch (r) {
    case HaltReason::None: return "none";
    case HaltReason::LoaderRestart: return "loader-restart";
    case HaltReason::PowerOff: return "power-off";
    case HaltReason::NoProgress: return "no-progress";
    case HaltReason::Fault: return "fault";
    case HaltReason::NoSession: return "no-session";
  }
  return "?";
}

}  // namespace board_model
