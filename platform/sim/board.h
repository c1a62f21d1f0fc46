// The simulated board: one powered-up board per process at a time, with
// deterministic virtual time. Tests, the virtual device and the fuzzer drive
// it through this interface; the firmware only sees the platform headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board_model.h"

class AudioStream;

namespace sim {

using Micros = uint64_t;  // virtual microseconds after reset
inline constexpr Micros kNever = std::numeric_limits<Micros>::max();
inline constexpr Micros ms(uint64_t n) { return n * 1000; }

// Moments of the board's start-up.
inline constexpr Micros kUsbUpAt = board_model::USB_UP_US;
inline constexpr Micros kStaticInitAt = board_model::STATIC_INIT_US;

// Of the reasons a board halts, this one knows LoaderRestart, PowerOff
// (scheduled or requested) and NoProgress.
using board_model::HaltReason;
using board_model::haltReasonName;

// What the board runs: static initialisation, then setup once, then loop and
// yield in turn.
struct Program {
  void (*staticInit)() = nullptr;
  void (*setup)() = nullptr;
  void (*loop)() = nullptr;
};

using board_model::CardOp;
using board_model::cardOpName;

// Virtual time each main-loop card operation takes.
using board_model::CardLatency;

// Faults injected into the card. Counters start at power-up; -1 means never.
struct CardFaults {
  bool noCard = false;
  int64_t fullAfterBytes = -1;  // the card takes this many bytes in all
  int failWritesFrom =
      -1;  // the n-th write call (0-based) and later take nothing
  int refuseOpensFrom = -1;  // the n-th write-open and later fail
  bool failRemove = false;
  bool failRename = false;
  int failRemoveCall = -1;  // the n-th remove call (0-based) alone fails
  int failRenameCall = -1;  // the n-th rename call (0-based) alone fails
  double slow = 1.0;        // factor on every latency
};

struct BoardConfig {
  std::string cardDir;  // host folder that is the card's volume; empty: none
  uint32_t clockStartMs = 0;  // value of the millisecond counter at reset
  CardLatency latency;
  CardFaults faults;
  bool captureStream = true;  // keep every frame of the USB stream
  // Keep every reply and card operation for replies() and cardEvents(). A board
  // that runs for ever (the virtual device) turns this off: an upload alone is
  // one card event per 512 bytes.
  bool keepEvents = true;
  // Frames between the moment a block is made and its place on the USB
  // stream: the output's queue. One block lets an update that the program
  // held off for up to a block period still reach the host whole.
  uint32_t audioDelayFrames = 128;
};

// The world outside the board: the clock it follows and the host's ends of
// the links. The default runs in virtual time as fast as possible with a host
// that takes every byte.
class Host {
 public:
  virtual ~Host() = default;
  // Lets time pass from `now` towards `due` and returns the time reached
  // (at most `due`). A real-time host sleeps here, and returns early when
  // something arrived from outside, which it hands to the board first.
  virtual Micros waitUntil(Micros now, Micros due) {
    (void)now;
    return due;
  }
  // The host reads serial bytes from the device; returns how many it took.
  virtual size_t takeSerial(const uint8_t* data, size_t n, Micros t) {
    (void)data;
    (void)t;
    return n;
  }
};

// The levels and frequencies the audio nodes hold, as the program last set
// them (what a probe on the audio library's nodes would read).
class AudioSettings {
 public:
  struct Sine {
    uint32_t phaseStep;  // of the 32-bit phase, per sample
    int32_t magnitude;   // 16.16: 65536 is full scale
  };
  // A sine's settings; nullopt for a node that is no sine.
  std::optional<Sine> sine(const AudioStream& node) const;
  // A mixer channel's gain as a 16.16 multiplier; nullopt for a node that
  // is no mixer.
  std::optional<int32_t> gain(const AudioStream& node, unsigned channel) const;

  void setSine(const AudioStream& node, Sine s) { sines_[&node] = s; }
  void setGain(const AudioStream& node, unsigned channel, int32_t g);

 private:
  std::map<const AudioStream*, Sine> sines_;
  std::map<const AudioStream*, std::array<int32_t, 4>> gains_;
};

// An audio update that the program's hold on the audio interrupt made too
// late for its place on the stream, or lost: the interrupt has one pending
// flag, so a second period that passes while it is held off takes the place
// of the first. Either way frames of the stream miss their samples and go
// out silent.
struct LateAudio {
  bool lost;        // never ran
  uint32_t frames;  // frames of the stream that went out without its samples
  Micros due;       // when the update fell due
};

// Things that happen on the board, as a USB analyser or a probe on the card
// bus would see them. Times are virtual microseconds after reset.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void onSetupDone(Micros) {}
  virtual void onPassEnd(Micros) {}
  virtual void onSerialIn(const uint8_t*, size_t, Micros) {
  }                                         // reached the port
  virtual void onReply(uint8_t, Micros) {}  // reached the host
  virtual void onPlay(const char* /*name*/, bool /*ok*/, Micros) {}
  virtual void onPlaying(bool, Micros) {}
  virtual void onStop(Micros) {}
  // The program changed a level or frequency of the audio graph: called
  // once, when time next passes, with the settings the next update uses.
  virtual void onAudioSettings(const AudioSettings&, Micros) {}
  virtual void onCard(CardOp, const char* /*name*/, bool /*ok*/,
                      uint32_t /*bytes*/, Micros) {}
  virtual void onConflict(Micros) {}
  virtual void onLateAudio(const LateAudio&, Micros) {}
  virtual void onAudioPacket(const int16_t* /*lr*/, size_t /*frames*/, Micros) {
  }
  virtual void onHalt(HaltReason, Micros) {}
};

struct Reply {
  uint8_t byte;
  Micros t;  // when it reached the host
};

struct Frame {
  int16_t l, r;
};

struct CardEvent {
  CardOp op;
  std::string name;
  bool ok;
  uint32_t bytes;
  Micros t;
};

class Machine;

class Board {
 public:
  // Powers a board up: platform reset, virtual time 0. Nothing runs until a
  // run call. Only one board exists at a time.
  explicit Board(const Program& program, const BoardConfig& config = {},
                 Host* host = nullptr);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- The host's actions, at virtual time `at` (default: now). ---
  void configure(std::optional<Micros> at = {});
  void unconfigure(std::optional<Micros> at = {});
  // Opening the port sets DTR and RTS on; closing clears them.
  void openPort(std::optional<Micros> at = {});
  void closePort(std::optional<Micros> at = {});
  void setControlLines(bool dtr, bool rts, std::optional<Micros> at = {});
  void setLineRate(uint32_t baud, std::optional<Micros> at = {});
  void send(std::span<const uint8_t> bytes, std::optional<Micros> at = {});
  void send(std::string_view bytes, std::optional<Micros> at = {});
  // Whether the host reads the serial port (when configured and open).
  void setHostReading(bool reading, std::optional<Micros> at = {});
  // Runs `fn` inside the board at time t, like an interrupt would.
  void at(Micros t, std::function<void()> fn);
  // The board loses power at time t; the run stops there.
  void powerOffAt(Micros t);

  // --- Running. Each returns at a pass boundary of loop, or on halt. ---
  Micros now() const;
  uint32_t millis() const;
  // Until the first pass boundary at or after t.
  void runUntil(Micros t);
  void runFor(Micros d);
  // Until `done` holds at a pass boundary, or t passes; true when it held.
  bool runUntil(const std::function<bool()>& done, Micros limit);
  void runPasses(unsigned n);
  bool setupDone() const;
  uint64_t passes() const;
  bool halted() const;
  HaltReason haltReason() const;

  // --- Observing. ---
  void addObserver(Observer* o);
  const std::vector<Reply>& replies() const;
  std::string replyText() const;
  // The USB audio stream as a streaming host receives it, from reset:
  // frame n reached the host n/44100 s after reset.
  const std::vector<Frame>& stream() const;
  const std::vector<CardEvent>& cardEvents() const;
  const AudioSettings& audioSettings() const;
  unsigned conflicts() const;
  unsigned openFiles() const;    // files the program left open on the card
  unsigned playerFiles() const;  // files the WAV player holds open
  bool cardMounted() const;
  bool serialConfigured() const;
  uint32_t lineRate() const;
  size_t serialBytesWaiting() const;  // received, not yet read
  size_t hostBytesPending() const;    // sent by the host, not yet received
  uint64_t audioUpdates() const;
  uint64_t lateAudioFrames() const;  // frames an update was too late for
  // Updates that ran too late for some of their frames, and updates lost;
  // the frames of the stream that went out silent because of both.
  uint64_t lateAudioUpdates() const;
  uint64_t lostAudioUpdates() const;
  uint64_t missedAudioFrames() const;
  // The stream's frame at which the block of the last audio update starts
  // (inside an update: of that update), before the output's queue.
  uint64_t audioBlockFrame() const;
  const BoardConfig& config() const;

 private:
  void runGuarded(const std::function<void()>& body);
  void boot();
  void pass();
  std::unique_ptr<Machine> m_;
  Program program_;
  bool booted_ = false;
  uint64_t passes_ = 0;
};

// The frame of the stream that plays at t (virtual time after reset), and
// when frame n begins.
inline size_t frameAt(Micros t) {
  return static_cast<size_t>(board_model::frameAt(t));
}
inline Micros timeOfFrame(size_t n) { return board_model::timeOfFrame(n); }

}  // namespace sim
