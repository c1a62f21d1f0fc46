// What the device tells a client that knows only its port: its stream, card
// and identity on a socket named after the port's pseudo-terminal, for as
// long as it runs.
#include "about.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>

#include "harness.h"

namespace {

// The answer on the socket for `slave`, or nothing when no one listens.
std::optional<std::string> ask(const std::string& slave) {
  const std::string name = device::aboutSocketName(slave);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  close(fd);
  return got;
}

std::map<std::string, std::string> fieldsOf(const std::string& m) {
  std::map<std::string, std::string> f;
  size_t at = 0, end;
  while ((end = m.find('\0', at)) != std::string::npos) {
    const std::string field = m.substr(at, end - at);
    f[field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
    at = end + 1;
  }
  return f;
}

TEST(About, FactsNameTheStreamCardAndIdentityFromTheRoot) {
  harness::TempDir dir;
  dir.mkdir("card");
  device::Options o;
  o.port = dir.file("ttyGB0");
  o.audio = dir.file("audio0");
  o.card = dir.file("card");
  o.serialNumber = 77;
  auto f = device::aboutFacts(o);
  std::map<std::string, std::string> m(f.begin(), f.end());
  EXPECT_EQ(m["stream"], "fifo:" + o.audio);
  EXPECT_EQ(m["card"], o.card);
  EXPECT_EQ(m["serial"], "77");
  EXPECT_EQ(m["vendor"], "16c0");
  EXPECT_EQ(m["product"], "048a");
  EXPECT_EQ(m["manufacturer"], "Teensyduino");
  EXPECT_EQ(m["product-name"], "Teensy MIDI/Audio");
  EXPECT_EQ(m["pid"], std::to_string(getpid()));
  // The other streams, and no card.
  const struct {
    std::string audio, stream;
  } streams[] = {{"pulse:desk", "pulse:desk"},
                 {"pulse", "pulse:greetbox"},
                 {"-", "stdout"},
                 {dir.file("all.wav"), "wav:" + dir.file("all.wav")}};
  o.noCard = true;
  for (const auto& s : streams) {
    o.audio = s.audio;
    auto g = device::aboutFacts(o);
    std::map<std::string, std::string> n(g.begin(), g.end());
    EXPECT_EQ(n["stream"], s.stream);
    EXPECT_EQ(n["card"], "");
  }
}

TEST(About, AnswersEveryClientUntilStopped) {
  const std::string slave =
      "/dev/pts/greetbox-about-test-" + std::to_string(getpid());
  EXPECT_FALSE(ask(slave));
  device::AboutServer server;
  std::string error;
  const std::string message = device::aboutMessage(
      {{"device", "greetbox-device"}, {"stream", "fifo:/tmp/a b=c"}});
  ASSERT_TRUE(server.start(slave, message, error)) << error;
  for (int i = 0; i < 3; ++i) {
    auto got = ask(slave);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, message);
    EXPECT_EQ(fieldsOf(*got)["stream"], "fifo:/tmp/a b=c");
  }
  // A second device cannot serve the same port.
  device::AboutServer other;
  EXPECT_FALSE(other.start(slave, message, error));
  server.stop();
  EXPECT_FALSE(ask(slave));
}

}  // namespace
