// Finding the device's audio stream from its port, so that a user names
// only the port (or nothing, with one device present): a virtual device
// says where its stream is; a board's serial port and sound card hang off
// the same USB device.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "audio_source.h"
#include "discover.h"

namespace greetbox {

// What a virtual device says of itself on the socket named after its port:
// "stream" (fifo:PATH, wav:PATH, pulse:NAME or stdout), "card" (a folder,
// empty for none), "pid", "port", "vendor", "product", "manufacturer",
// "product-name", "serial", and "pulse-server" where it names one.
struct VirtualDeviceFacts {
  std::map<std::string, std::string> facts;
  std::string get(const std::string& key) const {
    auto it = facts.find(key);
    return it == facts.end() ? "" : it->second;
  }
};

// Asks the virtual device serving `port` (a pseudo-terminal, or a link to
// one); nothing when no virtual device answers for it, or when the one that
// answers runs as another user (other than root).
std::optional<VirtualDeviceFacts> askVirtualDevice(
    const std::string& port,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
    const SystemPaths& sys = {});

// The stream a virtual device's facts name, if it can be recorded live.
// Throws Error(kUsage) when its stream goes to a file or standard output.
StreamSpec streamOfVirtualDevice(const VirtualDeviceFacts& v,
                                 const std::string& port);

// The ALSA capture device ("hw:CARD,DEV") of the sound card on the same
// USB device as the serial port `tty`, if there is one.
std::optional<std::string> alsaCaptureOf(const std::string& tty,
                                         const SystemPaths& sys = {});

struct FoundStream {
  StreamSpec spec;
  std::string how;  // which rule found it
};

// The stream to record: `flag` (--audio), then $GREETBOX_AUDIO, then the
// stream of the device at the port (found as findPort finds it: `port` is
// --port): the one its virtual device names, or its board's sound card;
// with no port found, the virtual device's default FIFO if it exists.
// Throws Error(kNoDevice) saying what was tried.
FoundStream findStream(const std::optional<std::string>& flag,
                       const std::optional<std::string>& port,
                       const SystemPaths& sys = {});

}  // namespace greetbox
