// What one of the devices that --count starts shares with the launcher
// that started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace device {

// A device's figures, in memory shared with the launcher, which sums them
// up when they have all stopped.
struct FleetSlot {
  std::atomic<uint32_t> tcpPort{0};  // an RFC 2217 port that the system chose
  std::atomic<uint64_t> droppedFrames{0};
  std::atomic<int64_t> skippedUs{0};
  std::atomic<uint32_t> skips{0};
};

struct FleetMember {
  unsigned index = 0;
  FleetSlot* slot = nullptr;
  // Where the device writes its index, once, when it is up.
  int readyFd = -1;
};

// Device i's --port path or source name of --count: the number at the end
// of the first device's counts up, kept as wide as it is written (audio007,
// audio008); a name without one gets the device's index.
std::string numberedName(const std::string& name, unsigned i);
// Device i's --audio: a FIFO path, a .wav file (numbered before ".wav") or
// a sound server's source (numbered by its name).
std::string numberedAudio(const std::string& audio, unsigned i);

// Tells the launcher that the device is up.
void reportReady(const FleetMember& m);

// Standard error with each line led by `prefix`, for a device's --verbose
// lines among those of the others.
std::FILE* prefixedStderr(const std::string& prefix);

}  // namespace device
