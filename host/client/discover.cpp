#include "discover.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "port.h"

namespace greetbox {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, without its line end; empty when
// there is none.
std::string attr(const fs::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  return line;
}

int number(const std::string& s, int base) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return v;
}

// The USB device folder above a tty's sysfs device link: the first folder
// upwards that has idVendor (the link points at the interface, or below it
// for USB-serial adapters).
std::optional<fs::path> usbDeviceOf(const fs::path& ttyClassDir) {
  std::error_code ec;
  fs::path dev = fs::canonical(ttyClassDir / "device", ec);
  if (ec) return std::nullopt;
  for (int up = 0; up < 4 && dev.has_relative_path(); ++up) {
    if (fs::exists(dev / "idVendor", ec)) return dev;
    dev = dev.parent_path();
  }
  return std::nullopt;
}

UsbIdentity identityOf(const fs::path& usbDev, const std::string& tty) {
  UsbIdentity id;
  id.tty = tty;
  id.sysfsDevice = usbDev.string();
  id.vendor = static_cast<uint16_t>(number(attr(usbDev / "idVendor"), 16));
  id.product = static_cast<uint16_t>(number(attr(usbDev / "idProduct"), 16));
  id.manufacturer = attr(usbDev / "manufacturer");
  id.productName = attr(usbDev / "product");
  id.serial = attr(usbDev / "serial");
  id.bcdDevice = attr(usbDev / "bcdDevice");
  id.speed = attr(usbDev / "speed");
  id.bus = number(attr(usbDev / "busnum"), 10);
  id.address = number(attr(usbDev / "devnum"), 10);
  const std::string prefix = usbDev.filename().string() + ":";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(usbDev, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0 ||
        !fs::exists(e.path() / "bInterfaceNumber"))
      continue;
    UsbInterface i;
    i.name = name;
    i.number = number(attr(e.path() / "bInterfaceNumber"), 16);
    i.cls = number(attr(e.path() / "bInterfaceClass"), 16);
    i.subclass = number(attr(e.path() / "bInterfaceSubClass"), 16);
    i.protocol = number(attr(e.path() / "bInterfaceProtocol"), 16);
    i.label = attr(e.path() / "interface");
    id.interfaces.push_back(i);
  }
  std::sort(id.interfaces.begin(), id.interfaces.end(),
            [](const UsbInterface& a, const UsbInterface& b) {
              return a.number < b.number;
            });
  return id;
}

}  // namespace

std::string usbClassName(int cls, int subclass) {
  switch (cls) {
    case 0x01:
      switch (subclass) {
        case 0x01: return "audio control";
        case 0x02: return "audio streaming";
        case 0x03: return "MIDI streaming";
      }
      return "audio";
    case 0x02: return "communications (CDC)";
    case 0x0A: return "CDC data";
    case 0x03: return "HID";
    case 0xFF: return "vendor specific";
  }
  return fmt::format("class 0x{:02X}", cls);
}

std::optional<UsbIdentity> usbIdentityOf(const std::string& tty,
                                         const SystemPaths& sys) {
  std::error_code ec;
  fs::path real = fs::canonical(tty, ec);
  std::string name = (ec ? fs::path(tty) : real).filename().string();
  auto usbDev = usbDeviceOf(fs::path(sys.sysfs) / "class" / "tty" / name);
  if (!usbDev) return std::nullopt;
  return identityOf(*usbDev, tty);
}

std::vector<UsbIdentity> findUsbBoards(const SystemPaths& sys) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(fs::path(sys.sysfs) / "class" / "tty", ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<UsbIdentity> found;
  for (const std::string& name : names) {
    auto usbDev = usbDeviceOf(fs::path(sys.sysfs) / "class" / "tty" / name);
    if (!usbDev) continue;
    UsbIdentity id = identityOf(*usbDev, (fs::path(sys.dev) / name).string());
    if (id.vendor == kVendorId && id.product == kProductId)
      found.push_back(std::move(id));
  }
  return found;
}

FoundPort findPort(const std::optional<std::string>& flag,
                   const SystemPaths& sys) {
  if (flag) return {*flag, "--port"};
  if (const char* env = std::getenv("GREETBOX_PORT"); env && *env)
    return {env, "$GREETBOX_PORT"};
  std::error_code ec;
  if (fs::exists(sys.virtualPort, ec))
    return {sys.virtualPort, "the virtual device's default port"};
  auto boards = findUsbBoards(sys);
  if (!boards.empty())
    return {boards.front().tty,
            fmt::format("USB id {:04x}:{:04x}", kVendorId, kProductId)};
  throw Error(Failure::kNoDevice,
              fmt::format("no device found: no --port, no $GREETBOX_PORT, no "
                          "virtual device at {}, and no serial device with "
                          "USB id {:04x}:{:04x}; start greetbox-device or plug "
                          "in the board",
                          sys.virtualPort, kVendorId, kProductId));
}

std::optional<PtyServer> ptyServerOf(const std::string& port,
                                     const SystemPaths& sys) {
  std::error_code ec;
  fs::path real = fs::canonical(port, ec);
  if (ec || real.parent_path() != fs::path(sys.dev) / "pts") return {};
  const std::string index = real.filename().string();
  for (const auto& proc : fs::directory_iterator(sys.proc, ec)) {
    const std::string pidName = proc.path().filename().string();
    if (pidName.empty() ||
        !std::all_of(pidName.begin(), pidName.end(), ::isdigit))
      continue;
    std::error_code ec2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
      std::error_code ec3;
      fs::path target = fs::read_symlink(fd.path(), ec3);
      if (ec3 || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) continue;
      std::ifstream info(proc.path() / "fdinfo" / fd.path().filename());
      std::string line;
      bool match = false;
      while (std::getline(info, line)) {
        if (line.rfind("tty-index:", 0) != 0) continue;
        std::istringstream in(line.substr(10));
        std::string n;
        in >> n;
        match = n == index;
      }
      if (!match) continue;
      PtyServer s;
      s.pid = number(pidName, 10);
      s.exe = fs::read_symlink(proc.path() / "exe", ec3).string();
      std::ifstream cmd(proc.path() / "cmdline", std::ios::binary);
      std::string arg;
      while (std::getline(cmd, arg, '\0')) s.args.push_back(arg);
      return s;
    }
  }
  return {};
}

}  // namespace greetbox
