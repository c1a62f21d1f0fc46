// The files that pass between the runner on the host and the emulated board,
// read and written through semihosting. Shared by both sides, so plain
// fixed-width types only; little-endian, as both ends are.
//
// In the folder the emulator runs in:
//   session.bin  runner -> board: the run's settings, then the host's events
//   card.bin     runner -> board: the card folder's entries, parents first
//   events.bin   board -> runner: what happened on the board, in time order
//   stream.bin   board -> runner: the USB audio stream, one record a block
#pragma once
#include <stdint.h>

#include "board_model.h"

namespace qemu_session {

constexpr char kSessionFile[] = "session.bin";
constexpr char kCardFile[] = "card.bin";
constexpr char kEventsFile[] = "events.bin";
constexpr char kStreamFile[] = "stream.bin";

constexpr uint32_t kMagic = 0x31514247;  // "GBQ1"
// The board's clock, whose ticks the session and the records count.
constexpr uint32_t kClockHz = 25000000;
constexpr unsigned kMaxPath = 200;       // the card folder's host path
constexpr unsigned kMaxEntryName = 255;  // one component of a card name

struct SessionHeader {
  uint32_t magic;
  uint32_t clockStartMs;  // the millisecond counter's value at reset
  uint64_t untilUs;       // the run ends here, virtual time after reset
  // The audio timer's first period after the pool is handed over, in ticks
  // of the 25 MHz clock; 0 runs the first update at once.
  uint32_t audioPhaseTicks;
  uint32_t hasCard;  // 0: the socket is empty
  uint32_t eventCount;
  char cardDir[kMaxPath];  // absolute host path of the card's folder
};

// A host event; `length` bytes follow a Send.
enum class EventKind : uint32_t {
  Configure = 0,
  Unconfigure = 1,
  Open = 2,
  Close = 3,
  Baud = 4,
  Send = 5,
};

struct HostEvent {
  uint64_t tUs;
  uint32_t kind;
  uint32_t value;  // the line rate of Baud, the length of Send
};

// card.bin: a count, then each entry with its name's bytes behind it. An
// entry's parent is the index of an earlier folder entry, or -1 for the root.
enum class EntryType : uint8_t { File = 0, Folder = 1, Other = 2 };

struct CardEntryHeader {
  int16_t parent;
  uint8_t type;
  uint8_t readOnly;
  uint16_t nameLength;
  uint16_t reserved;
};

// events.bin: each record is this header and `length` bytes of payload.
enum class Record : uint8_t {
  SetupDone = 0,
  Reply = 1,       // the byte
  State = 2,       // the sequencer's state after a pass that changed it
  Card = 3,        // CardOp, ok, bytes (u32), then the name
  Conflict = 4,    // a player read inside a main-loop card operation
  AudioStart = 5,  // the pool was handed over: updates start now
  UpdateCost = 6,  // u32 block, u32 ticks of the 25 MHz clock
  Halt = 7,        // the HaltReason
  End = 8,         // EndRecord
  Play = 9,        // ok, then the name
  Playing = 10,    // the player's isPlaying() changed to this
  Stop = 11,       // the player was stopped
  Sine = 12,       // u32 node, u32 phase step, i32 magnitude
};

// The card's operations and the reasons a board halts, as every board
// names them.
using board_model::CardOp;
using board_model::HaltReason;

struct RecordHeader {
  uint64_t tUs;
  uint8_t kind;
  uint8_t reserved;
  uint16_t length;
};

struct EndRecord {
  uint32_t conflicts;
  uint32_t updates;            // audio updates run
  uint32_t lostUpdates;        // periods an update was held off too long for
  uint32_t mainStackBytes;     // deepest use of the main loop's stack
  uint32_t handlerStackBytes;  // deepest use of the interrupts' stack
  uint32_t mainStackSize;
  uint32_t handlerStackSize;
  uint8_t state;
  char activeDigit;
  uint8_t reserved[2];
  float greetingVolume;
  char activeFile[64];
};

// stream.bin: each block the output node received, as a header and 128
// stereo frames, left sample first. Blocks that were silence are left out.
struct StreamBlockHeader {
  uint32_t block;  // blocks since the pool was handed over
  uint32_t frames;
};

}  // namespace qemu_session
