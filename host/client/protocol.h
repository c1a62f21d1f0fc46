// Requests to a greetbox over its serial port. Each request is one command
// byte with its parameters, answered by at most one reply byte:
//   P             -> p
//   G A M S       -> nothing (confirmed here by a P behind them)
//   F len16 name  -> f | e
//   D digit       -> d | e
//   V level       -> v | e
//   W len16 name size32 contents -> D | E
// Numbers are little-endian. The client waits for a reply longer than the
// device can take to give it, so a slow answer is never mistaken for none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "port.h"

namespace greetbox {

using std::chrono::milliseconds;

// How long each request waits for its reply.
struct Timeouts {
  // P: the device answers at once; this covers a loaded host.
  milliseconds ping{2000};
  // D, V: the device gives up on a missing parameter after a little more
  // than 1 s and answers "e".
  milliseconds shortParam{2500};
  // F: two reads of 8 s each on the device.
  milliseconds name{18000};
  // W, from the first byte sent: three header reads of 8 s, then 60 s of
  // contents plus one last chunk of up to 15 s.
  milliseconds upload{105000};
  // W: the longest the port may refuse every byte before the device counts
  // as gone (the device gives a chunk 15 s).
  milliseconds stall{20000};
};

// The commands that the device never answers.
enum class Action : char {
  kPlay = 'G',        // greeting, pause, three bursts of the digit
  kPlayNoDtmf = 'A',  // greeting only
  kTones = 'M',       // three bursts of the digit now
  kStop = 'S',        // stop playback and tones
};

struct UploadProgress {
  uint64_t sent = 0, total = 0;
  double seconds = 0;  // since the first byte
};

struct UploadResult {
  uint64_t bytes = 0;
  double seconds = 0;  // first byte sent to the reply received
};

// Checks on what the device would refuse for its form; each throws
// Error(kUsage) with a message that says what is allowed.
constexpr size_t kMaxName = 63;
constexpr uint32_t kMaxFileSize = 16u * 1024 * 1024;
void checkName(std::string_view name);
void checkDigit(std::string_view digit);
void checkFileSize(uint64_t size);
// "0"-"255" as a level, "0.0"-"1.0" as a gain (with a decimal point),
// "N%" with N from 0 to 100; the level byte the device takes.
uint8_t parseVolume(std::string_view text);

class Client {
 public:
  explicit Client(Port port, Timeouts t = {}) : port_(std::move(port)), t_(t) {}

  Port& port() { return port_; }

  // Round trip of one P.
  std::chrono::microseconds ping();
  // Sends a reply-less command with a P behind it and waits for the p, so
  // that it returns only once the device has taken the command.
  void act(Action a);
  void setActive(std::string_view name);
  void setDigit(char digit);
  void setVolume(uint8_t level);
  // Stores `contents` under `name` on the card. `progress` is called now
  // and then while the contents go out.
  UploadResult upload(
      std::string_view name, std::span<const uint8_t> contents,
      const std::function<void(const UploadProgress&)>& progress = {});

 private:
  // Sends `request` after dropping stale input and returns the reply.
  char exchange(const std::string& request, milliseconds timeout,
                const char* what);
  char awaitReply(Clock::time_point deadline, const char* what);

  Port port_;
  Timeouts t_;
};

}  // namespace greetbox
