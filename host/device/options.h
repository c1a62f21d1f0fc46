// The device's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "greetbox_protocol.h"

namespace device {

inline constexpr const char* kDefaultPort = protocol::VIRTUAL_DEVICE_PORT;
inline constexpr const char* kDefaultAudio = protocol::VIRTUAL_DEVICE_AUDIO;
inline constexpr uint32_t kDefaultSerialNumber = 4815162;
// The longest a scenario may run, in ms of device time: a week. Scenario
// mode runs a few thousand times faster than real time, so that is minutes
// of the machine's time; far beyond, a run would go on for hours unseen.
inline constexpr uint64_t kMaxScenarioMs = 7ULL * 24 * 3600 * 1000;

// Wakes of a device alone keep the stream's timing at a reader within a
// few ms; many devices wake less often, so that hundreds fit on one machine.
inline constexpr unsigned kPeriodMs = 2;
inline constexpr unsigned kCountPeriodMs = 20;
// The pipe of a FIFO holds 93 ms of the stream.
inline constexpr unsigned kMaxPeriodMs = 40;
inline constexpr unsigned kMaxCount = 1024;

enum class Mode { Realtime, Script, Describe, Help };
enum class HostStart { Open, Configured, None };

struct Options {
  Mode mode = Mode::Realtime;
  std::string card;  // empty with noCard
  bool noCard = false;
  std::string port = kDefaultPort;
  // --port rfc2217:PORT: the TCP port on 127.0.0.1 (0: any free one);
  // -1 for the pseudo-terminal at `port`.
  int rfc2217Port = -1;
  std::string audio = kDefaultAudio;
  bool verbose = false;
  uint32_t clockStartMs = 0;
  uint32_t serialNumber = kDefaultSerialNumber;
  // --count N: N devices, each a process and a board of its own; 0 for one
  // device alone.
  unsigned count = 0;
  // --period MS: how often the process wakes to hand the stream over while
  // someone takes it; 0 for the default (kPeriodMs, kCountPeriodMs).
  unsigned periodMs = 0;
  // Scenario mode.
  std::string script;
  std::string trace;
  std::string record;
  std::optional<uint64_t> untilMs;
  HostStart host = HostStart::Open;
  // Every card operation takes this many times as long (a slow card).
  double cardSlow = 1.0;
};

// Parses the arguments; false with a message in `error` on bad use.
// `sampleCard` is the card used when neither --card nor --no-card is given.
bool parseOptions(int argc, const char* const* argv,
                  const std::string& sampleCard, Options& out,
                  std::string& error);

const char* usageText();
// A decimal number of digits only, at most `max`.
bool parseNumber(std::string_view s, uint64_t max, uint64_t& out);

}  // namespace device
