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

#include "greetbox_protocol.h"
#include "port.h"

namespace greetbox {

using std::chrono::milliseconds;

// The longest the device takes before it answers each request, from its
// reads' time-outs.
namespace device_answers {
// D, V: one byte.
inline constexpr milliseconds kDigitOrVolume{protocol::BYTE_TIMEOUT_MS};
// F: the name's length, then the name.
inline constexpr milliseconds kSelect{protocol::NUMBER_TIMEOUT_MS +
                                      protocol::NAME_TIMEOUT_MS};
// W: the name's length, the name and the size; then the contents up to the
// upload's limit and the chunk then under way.
inline constexpr milliseconds kUpload{
    2 * protocol::NUMBER_TIMEOUT_MS + protocol::NAME_TIMEOUT_MS +
    protocol::UPLOAD_LIMIT_MS + protocol::CHUNK_TIMEOUT_MS};
// W: a chunk of the contents.
inline constexpr milliseconds kChunk{protocol::CHUNK_TIMEOUT_MS};
}  // namespace device_answers

// How long each request waits for its reply: longer than the device takes
// to give it, by a margin for the reply's way back and a loaded host.
struct Timeouts {
  // P: the device answers at once; this covers a loaded host.
  milliseconds ping{2000};
  // D, V: the device gives up on a missing parameter and answers "e".
  milliseconds shortParam{2500};
  // F.
  milliseconds name{18000};
  // W, from the first byte sent.
  milliseconds upload{105000};
  // W: the longest the port may refuse every byte before the device counts
  // as gone.
  milliseconds stall{20000};
};
inline constexpr milliseconds kAnswerMargin{500};
static_assert(Timeouts{}.shortParam >=
              device_answers::kDigitOrVolume + kAnswerMargin);
static_assert(Timeouts{}.name >= device_answers::kSelect + kAnswerMargin);
static_assert(Timeouts{}.upload >= device_answers::kUpload + kAnswerMargin);
static_assert(Timeouts{}.stall >= device_answers::kChunk + kAnswerMargin);

// The commands that the device never answers.
enum class Action : char {
  kPlay = protocol::CMD_PLAY,                // greeting, pause, three bursts
  kPlayNoDtmf = protocol::CMD_PLAY_NO_DTMF,  // greeting only
  kTones = protocol::CMD_DTMF,               // three bursts of the digit now
  kStop = protocol::CMD_STOP,                // stop playback and tones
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
constexpr size_t kMaxName = protocol::MAX_NAME_LEN;
constexpr uint32_t kMaxFileSize = protocol::MAX_UPLOAD_BYTES;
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
