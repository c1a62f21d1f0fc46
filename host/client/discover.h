// Finding the device: its serial port, and the USB identity a host sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "greetbox_protocol.h"

namespace greetbox {

// Where the virtual device links its port and writes its audio stream when
// it is started without --port and --audio.
inline constexpr const char* kVirtualPort = protocol::VIRTUAL_DEVICE_PORT;
inline constexpr const char* kVirtualAudio = protocol::VIRTUAL_DEVICE_AUDIO;
// The board's USB identity.
inline constexpr uint16_t kVendorId = protocol::USB_VENDOR_ID;
inline constexpr uint16_t kProductId = protocol::USB_PRODUCT_ID;

// The file system views the discovery reads; tests point them at a tree of
// their own.
struct SystemPaths {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string proc = "/proc";
  std::string virtualPort = kVirtualPort;
  std::string virtualAudio = kVirtualAudio;
};

struct FoundPort {
  std::string path;
  std::string how;  // which rule found it
};

// The port to use: `flag` (--port), then $GREETBOX_PORT, then the virtual
// device's default port if it exists, then the first serial device with
// USB id 16c0:048a. Throws Error(kNoDevice) saying what was tried.
FoundPort findPort(const std::optional<std::string>& flag,
                   const SystemPaths& sys = {});

struct UsbInterface {
  std::string name;  // sysfs name, e.g. 1-1:1.0
  int number = 0;
  int cls = 0, subclass = 0, protocol = 0;
  std::string label;  // the interface string, if any
};

struct UsbIdentity {
  std::string tty;          // device node of the serial port
  std::string sysfsDevice;  // the USB device's sysfs folder
  uint16_t vendor = 0, product = 0;
  std::string manufacturer, productName, serial;
  std::string bcdDevice, speed;
  int bus = 0, address = 0;
  std::vector<UsbInterface> interfaces;
};

// Every serial device with the board's USB id, sorted by name.
std::vector<UsbIdentity> findUsbBoards(const SystemPaths& sys = {});
// The USB identity behind the serial port `tty` (e.g. /dev/ttyACM0), if it
// is a USB serial device.
std::optional<UsbIdentity> usbIdentityOf(const std::string& tty,
                                         const SystemPaths& sys = {});

// For a port that is a pseudo-terminal: the process serving its other end
// (its pid and command line), found through /proc.
struct PtyServer {
  int pid = 0;
  std::string exe;
  std::vector<std::string> args;
};
std::optional<PtyServer> ptyServerOf(const std::string& port,
                                     const SystemPaths& sys = {});

// A readable name for a USB interface class.
std::string usbClassName(int cls, int subclass);

}  // namespace greetbox
