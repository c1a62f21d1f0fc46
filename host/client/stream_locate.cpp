#include "stream_locate.h"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

namespace greetbox {

namespace fs = std::filesystem;

std::optional<VirtualDeviceFacts> askVirtualDevice(
    const std::string& port, std::chrono::milliseconds timeout,
    const SystemPaths&) {
  std::error_code ec;
  const fs::path real = fs::canonical(port, ec);
  if (ec) return std::nullopt;
  const std::string name =
      protocol::VIRTUAL_DEVICE_ABOUT_PREFIX + real.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval limit{static_cast<time_t>(us / 1000000),
                static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string msg;
  bool complete = false;
  // Anyone may take an abstract name: only a device run by this user (or by
  // root) is believed.
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0 &&
      (peer.uid == getuid() || peer.uid == 0)) {
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0 && msg.size() < 65536) {
        msg.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      complete = r == 0;
      break;
    }
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  VirtualDeviceFacts v;
  size_t at = 0;
  while (at < msg.size()) {
    size_t end = msg.find('\0', at);
    if (end == std::string::npos) break;  // a field cut short is no field
    const std::string field = msg.substr(at, end - at);
    const size_t eq = field.find('=');
    if (eq != std::string::npos)
      v.facts[field.substr(0, eq)] = field.substr(eq + 1);
    at = end + 1;
  }
  if (v.get("device") != "greetbox-device") return std::nullopt;
  return v;
}

StreamSpec streamOfVirtualDevice(const VirtualDeviceFacts& v,
                                 const std::string& port) {
  const std::string stream = v.get("stream");
  auto after = [&](const char* prefix) -> std::optional<std::string> {
    const size_t n = std::strlen(prefix);
    if (stream.compare(0, n, prefix) != 0) return std::nullopt;
    return stream.substr(n);
  };
  if (auto path = after("fifo:")) return {StreamSpec::Kind::kPath, *path, ""};
  if (auto name = after("pulse:"))
    return {StreamSpec::Kind::kPulse, *name, v.get("pulse-server")};
  std::string where = stream == "stdout" ? "its standard output" : stream;
  if (auto path = after("wav:")) where = "the file " + *path;
  throw Error(Failure::kUsage,
              fmt::format("the virtual device at {} writes its stream to {}, "
                          "which cannot be recorded as it plays; start it "
                          "with --audio FIFO or --audio pulse:NAME",
                          port, where));
}

std::optional<std::string> alsaCaptureOf(const std::string& tty,
                                         const SystemPaths& sys) {
  auto id = usbIdentityOf(tty, sys);
  if (!id) return std::nullopt;
  std::error_code ec;
  const fs::path usbDev = fs::canonical(id->sysfsDevice, ec);
  if (ec) return std::nullopt;
  // Capture devices are pcmC<card>D<device>c; each lives below the USB
  // interface that carries it.
  static const std::regex kCapture("pcmC([0-9]+)D([0-9]+)c");
  std::optional<std::pair<int, int>> best;
  for (const auto& e :
       fs::directory_iterator(fs::path(sys.sysfs) / "class" / "sound", ec)) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    if (!std::regex_match(name, m, kCapture)) continue;
    std::error_code ec2;
    const std::string real = fs::canonical(e.path(), ec2).string();
    if (ec2 || real.rfind(usbDev.string() + "/", 0) != 0) continue;
    std::pair<int, int> at{std::stoi(m[1]), std::stoi(m[2])};
    if (!best || at < *best) best = at;
  }
  if (!best) return std::nullopt;
  return fmt::format("hw:{},{}", best->first, best->second);
}

FoundStream findStream(const std::optional<std::string>& flag,
                       const std::optional<std::string>& port,
                       const SystemPaths& sys) {
  if (flag) return {parseStreamSpec(*flag), "--audio"};
  if (const char* env = std::getenv("GREETBOX_AUDIO"); env && *env)
    return {parseStreamSpec(env), "$GREETBOX_AUDIO"};
  std::error_code ec;
  const bool defaultFifo = fs::exists(sys.virtualAudio, ec);
  const StreamSpec fifo{StreamSpec::Kind::kPath, sys.virtualAudio, ""};
  std::optional<FoundPort> found;
  try {
    found = findPort(port, sys);
  } catch (const Error&) {
    // No port: the stream may be found all the same.
  }
  if (!found) {
    if (defaultFifo) return {fifo, "the virtual device's default stream"};
    throw Error(Failure::kNoDevice,
                fmt::format("no audio stream found: no --audio, no "
                            "$GREETBOX_AUDIO, no device port to ask, and no "
                            "FIFO at {}; start greetbox-device or plug in the "
                            "board",
                            sys.virtualAudio));
  }
  const std::string& p = found->path;
  if (auto v = askVirtualDevice(p, std::chrono::milliseconds(1000), sys))
    return {streamOfVirtualDevice(*v, p),
            fmt::format("the virtual device at {}", p)};
  if (auto hw = alsaCaptureOf(p, sys))
    return {{StreamSpec::Kind::kAlsa, *hw, ""},
            fmt::format("the sound card of the board at {}", p)};
  // A virtual device too old to say where its stream is.
  if (p == sys.virtualPort && defaultFifo)
    return {fifo, "the virtual device's default stream"};
  if (usbIdentityOf(p, sys))
    throw Error(Failure::kNoDevice,
                fmt::format("the board at {} shows no sound card that "
                            "records (is the snd-usb-audio module loaded?); "
                            "name the stream with --audio alsa:NAME",
                            p));
  if (!fs::exists(p, ec))
    throw Error(Failure::kNoDevice,
                fmt::format("no device at {}: cannot find its stream", p));
  throw Error(Failure::kNoDevice,
              fmt::format("cannot tell where the stream of {} is: no virtual "
                          "device answers for it and it is no USB device; "
                          "name the stream with --audio",
                          p));
}

}  // namespace greetbox
