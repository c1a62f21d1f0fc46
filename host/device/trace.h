// The scenario trace: one JSON object a line for each event on the board,
// every one with "t_us" (virtual microseconds after reset) and "ev". Every
// board's runner writes its events through Trace, so the same events read
// the same, whichever board they happened on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "board_model.h"
#include "firmware_observer.h"

namespace device {

// `s` as a JSON string literal; bytes outside printable ASCII as \u00XX.
std::string jsonString(std::string_view s);

// The trace's vocabulary and its one writer.
class Trace {
 public:
  using Micros = uint64_t;
  // The state and settings when the run ended.
  struct End {
    unsigned state = 0;
    std::string activeFile;
    char activeDigit = 0;
    float greetingVolume = 0;
  };

  // Lines go to `out`, or are appended to `text`.
  explicit Trace(std::FILE* out) : out_(out) {}
  explicit Trace(std::string& text) : text_(&text) {}

  void setupDone(Micros t);
  // A pass of loop ended in another state than the last one.
  void state(unsigned state, Micros t);
  // A reply byte reached the host.
  void reply(uint8_t b, Micros t);
  void play(std::string_view file, bool ok, Micros t);
  void playing(bool playing, Micros t);
  void stop(Micros t);
  // Row and column in Hz, while on.
  void tones(bool on, float row, float col, Micros t);
  // A write or close without a name belongs to the last open.
  void card(board_model::CardOp op, std::string_view name, bool ok,
            uint32_t bytes, Micros t);
  void conflict(Micros t);
  // An audio update held off past its place on the stream, or lost.
  void lateAudio(bool lost, Micros due, uint32_t frames, Micros t);
  void halt(board_model::HaltReason r, Micros t);
  // The last line.
  void end(const End& e, Micros t);

 private:
  void line(Micros t, const char* ev, const std::string& fields = {});
  std::FILE* out_ = nullptr;
  std::string* text_ = nullptr;
  std::string openName_;  // writes and closes belong to the last open
};

// The trace of the simulated board: its events and the firmware's.
class TraceWriter : public firmware_state::FirmwareObserver {
 public:
  explicit TraceWriter(std::FILE* out) : trace_(out), out_(out) {}

  void onStarted(unsigned state, sim::Micros t) override;
  void onStateChanged(unsigned state, sim::Micros t) override;
  void onReply(uint8_t b, sim::Micros t) override;
  void onPlay(const char* name, bool ok, sim::Micros t) override;
  void onPlaying(bool playing, sim::Micros t) override;
  void onStop(sim::Micros t) override;
  void onTones(bool on, float row, float col, sim::Micros t) override;
  void onCard(sim::CardOp op, const char* name, bool ok, uint32_t bytes,
              sim::Micros t) override;
  void onConflict(sim::Micros t) override;
  void onLateAudio(const sim::LateAudio& a, sim::Micros t) override;
  void onHalt(sim::HaltReason r, sim::Micros t) override;

  // The last line: the state and settings when the run ended.
  void end(sim::Micros t);

 private:
  Trace trace_;
  std::FILE* out_;
};

}  // namespace device
