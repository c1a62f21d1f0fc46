#include "about.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "greetbox_protocol.h"
#include "paths.h"
#include "pulse_source.h"
#include "write_all.h"

namespace device {

namespace {

// `path` from the root, its folder's links resolved, so that a client in
// another folder finds the same file.
std::string absolute(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real)) {
    std::string r = real;
    return r == "/" ? "/" + name : r + "/" + name;
  }
  return path;
}

bool isWavPath(const std::string& audio) {
  static constexpr std::string_view kWav = ".wav";
  return audio.size() > kWav.size() &&
         audio.compare(audio.size() - kWav.size(), kWav.size(), kWav) == 0;
}

std::string streamOf(const std::string& audio) {
  if (auto source = pulseSourceOf(audio)) return "pulse:" + *source;
  if (audio == "-") return "stdout";
  if (isWavPath(audio)) return "wav:" + absolute(audio);
  return "fifo:" + absolute(audio);
}

std::string hex4(unsigned v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[i] = kDigits[v & 0xF];
  return s;
}

}  // namespace

AboutFacts aboutFacts(const Options& o) {
  char real[PATH_MAX];
  std::string card;
  if (!o.noCard) card = realpath(o.card.c_str(), real) ? real : o.card;
  AboutFacts f = {
      {"device", "greetbox-device"},
      {"pid", std::to_string(getpid())},
      {"port", absolute(o.port)},
      {"stream", streamOf(o.audio)},
      {"card", card},
      {"vendor", hex4(protocol::USB_VENDOR_ID)},
      {"product", hex4(protocol::USB_PRODUCT_ID)},
      {"manufacturer", protocol::USB_MANUFACTURER},
      {"product-name", protocol::USB_PRODUCT},
      {"serial", std::to_string(o.serialNumber)},
  };
  // The sound server the source was loaded on, when the environment named
  // one: a client in another environment records from the same server.
  if (const char* server = getenv("PULSE_SERVER");
      server && *server && pulseSourceOf(o.audio))
    f.emplace_back("pulse-server", server);
  return f;
}

std::string aboutMessage(const AboutFacts& facts) {
  std::string m;
  for (const auto& [key, value] : facts) {
    m += key + "=" + value;
    m.push_back('\0');
  }
  return m;
}

std::string aboutSocketName(const std::string& slave) {
  return protocol::VIRTUAL_DEVICE_ABOUT_PREFIX + slave;
}

bool AboutServer::start(const std::string& slave, std::string message,
                        std::string& error) {
  const std::string name = aboutSocketName(slave);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) {
    error = "the name of the socket for " + slave + " is too long";
    return false;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_ < 0 || wake_ < 0 ||
      bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_, 8) != 0) {
    error = "the socket that tells clients where the stream is: " +
            std::string(std::strerror(errno));
    stop();
    return false;
  }
  message_ = std::move(message);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void AboutServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A client that does not read is not waited for.
    timeval limit{1, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)common::writeAll(c, reinterpret_cast<const uint8_t*>(message_.data()),
                           message_.size());
    close(c);
  }
}

void AboutServer::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (listen_ >= 0) close(listen_);
  if (wake_ >= 0) close(wake_);
  listen_ = wake_ = -1;
}

}  // namespace device
