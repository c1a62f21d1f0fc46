// Finding the port and the stream: the order of the rules, a board found
// through a sysfs tree laid out as Linux shows a USB serial device with its
// sound card, and what a virtual device says of itself.
#include "discover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client_support.h"
#include "port.h"
#include "stream_locate.h"

namespace client_test {
namespace {

namespace fs = std::filesystem;
using greetbox::SystemPaths;

// A sysfs tree with a serial console, an Arduino and the board (with a
// MIDI and an audio interface besides its serial port), the board's tty
// sorted after the Arduino's.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.sysfs = root.file("sys");
    sys.dev = "/dev";
    sys.virtualPort = root.file("no-virtual-device");
    fs::create_directories(root.file("sys/class/tty/ttyS0"));
    addUsb("usb1/1-2", "2341", "0043", "Arduino (www.arduino.cc)", "Uno",
           "ttyACM0", {{"1-2:1.0", "02", "02"}, {"1-2:1.1", "0a", "00"}});
    addUsb("usb1/1-4", "16c0", "048a", "Teensyduino", "Teensy MIDI/Audio",
           "ttyACM3",
           {{"1-4:1.3", "01", "01"},
            {"1-4:1.0", "02", "02"},
            {"1-4:1.1", "0a", "00"},
            {"1-4:1.2", "01", "03"}});
    // The board's sound card hangs off its audio interface; the machine's
    // own card off the PCI bus.
    addSound("usb1/1-4/1-4:1.3/sound/card2", 2);
    addSound("0000:00:1f.3/sound/card0", 0);
  }

  void addSound(const std::string& at, int card) {
    fs::path dir = fs::path(root.file("sys/devices/pci0000:00")) / at;
    fs::path cls = root.file("sys/class/sound");
    fs::create_directories(cls);
    for (const char* dir_ : {"p", "c"}) {
      const std::string pcm = "pcmC" + std::to_string(card) + "D0" + dir_;
      fs::create_directories(dir / pcm);
      fs::create_directory_symlink(dir / pcm, cls / pcm);
    }
  }

  struct Iface {
    std::string name, cls, sub;
  };
  void put(const fs::path& p, const std::string& v) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << v << "\n";
  }
  void addUsb(const std::string& at, const std::string& vid,
              const std::string& pid, const std::string& maker,
              const std::string& product, const std::string& tty,
              const std::vector<Iface>& ifaces) {
    fs::path dev = fs::path(root.file("sys/devices/pci0000:00")) / at;
    put(dev / "idVendor", vid);
    put(dev / "idProduct", pid);
    put(dev / "manufacturer", maker);
    put(dev / "product", product);
    put(dev / "serial", "4815162");
    put(dev / "busnum", "1");
    put(dev / "devnum", "7");
    for (const Iface& i : ifaces) {
      put(dev / i.name / "bInterfaceNumber", i.name.substr(i.name.size() - 1));
      put(dev / i.name / "bInterfaceClass", i.cls);
      put(dev / i.name / "bInterfaceSubClass", i.sub);
      put(dev / i.name / "bInterfaceProtocol", "00");
    }
    fs::path cls = fs::path(root.file("sys/class/tty")) / tty;
    fs::create_directories(cls);
    // Linux links the tty's device to its CDC interface.
    fs::create_directory_symlink(dev / (dev.filename().string() + ":1.0"),
                                 cls / "device");
  }

  harness::TempDir root;
  SystemPaths sys;
};

TEST_F(FakeSysfs, FindsTheBoardByItsUsbIdAndReadsItsIdentity) {
  auto boards = greetbox::findUsbBoards(sys);
  ASSERT_EQ(boards.size(), 1u);
  const auto& b = boards[0];
  EXPECT_EQ(b.tty, "/dev/ttyACM3");
  EXPECT_EQ(b.vendor, 0x16C0);
  EXPECT_EQ(b.product, 0x048A);
  EXPECT_EQ(b.manufacturer, "Teensyduino");
  EXPECT_EQ(b.productName, "Teensy MIDI/Audio");
  EXPECT_EQ(b.serial, "4815162");
  EXPECT_EQ(b.bus, 1);
  EXPECT_EQ(b.address, 7);
  ASSERT_EQ(b.interfaces.size(), 4u);
  std::vector<std::string> classes;
  for (const auto& i : b.interfaces)
    classes.push_back(greetbox::usbClassName(i.cls, i.subclass));
  EXPECT_EQ(classes,
            (std::vector<std::string>{"communications (CDC)", "CDC data",
                                      "MIDI streaming", "audio control"}));
  auto same = greetbox::usbIdentityOf("/dev/ttyACM3", sys);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->serial, "4815162");
  EXPECT_FALSE(greetbox::usbIdentityOf("/dev/ttyS0", sys));
}

TEST_F(FakeSysfs, PortRulesApplyInOrder) {
  unsetenv("GREETBOX_PORT");
  // Nothing but the board: found through sysfs.
  auto found = greetbox::findPort(std::nullopt, sys);
  EXPECT_EQ(found.path, "/dev/ttyACM3");
  // The virtual device's port, once it exists, comes before the board.
  root.write("no-virtual-device", "");
  EXPECT_EQ(greetbox::findPort(std::nullopt, sys).path, sys.virtualPort);
  // $GREETBOX_PORT before that, and --port before everything.
  setenv("GREETBOX_PORT", "/dev/ttyEnv", 1);
  EXPECT_EQ(greetbox::findPort(std::nullopt, sys).path, "/dev/ttyEnv");
  EXPECT_EQ(greetbox::findPort("/dev/ttyFlag", sys).path, "/dev/ttyFlag");
  unsetenv("GREETBOX_PORT");
}

TEST_F(FakeSysfs, NoDeviceAnywhereSaysWhatWasTried) {
  unsetenv("GREETBOX_PORT");
  fs::remove_all(root.file("sys/class/tty/ttyACM3"));
  try {
    greetbox::findPort(std::nullopt, sys);
    FAIL() << "found a port";
  } catch (const greetbox::Error& e) {
    EXPECT_EQ(e.exitStatus(), 3);
    EXPECT_NE(std::string(e.what()).find("16c0:048a"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(sys.virtualPort), std::string::npos);
  }
}

TEST_F(FakeSysfs, TheBoardsSoundCardIsTheOneOnItsUsbDevice) {
  EXPECT_EQ(greetbox::alsaCaptureOf("/dev/ttyACM3", sys), "hw:2,0");
  EXPECT_FALSE(greetbox::alsaCaptureOf("/dev/ttyACM0", sys));  // the Uno
  EXPECT_FALSE(greetbox::alsaCaptureOf("/dev/ttyS0", sys));
}

TEST_F(FakeSysfs, StreamRulesApplyInOrder) {
  unsetenv("GREETBOX_PORT");
  unsetenv("GREETBOX_AUDIO");
  sys.virtualAudio = root.file("no-virtual-stream");
  using Kind = greetbox::StreamSpec::Kind;
  // The board (the only port there is): its own sound card.
  auto found = greetbox::findStream(std::nullopt, std::nullopt, sys);
  EXPECT_EQ(found.spec.kind, Kind::kAlsa);
  EXPECT_EQ(found.spec.text(), "alsa:hw:2,0");
  EXPECT_NE(found.how.find("/dev/ttyACM3"), std::string::npos) << found.how;
  // A port with neither a virtual device nor a sound card behind it.
  EXPECT_THROW(greetbox::findStream(std::nullopt, "/dev/ttyACM0", sys),
               greetbox::Error);
  // $GREETBOX_AUDIO before the port's stream, --audio before that.
  setenv("GREETBOX_AUDIO", "pulse:desk", 1);
  found = greetbox::findStream(std::nullopt, std::nullopt, sys);
  EXPECT_EQ(found.spec.kind, Kind::kPulse);
  EXPECT_EQ(found.how, "$GREETBOX_AUDIO");
  found = greetbox::findStream("alsa:hw:1,0", std::nullopt, sys);
  EXPECT_EQ(found.spec.name, "hw:1,0");
  EXPECT_EQ(found.how, "--audio");
  unsetenv("GREETBOX_AUDIO");
  // No port at all: the virtual device's default stream if it is there.
  fs::remove_all(root.file("sys/class/tty/ttyACM3"));
  EXPECT_THROW(greetbox::findStream(std::nullopt, std::nullopt, sys),
               greetbox::Error);
  root.write("no-virtual-stream", "");
  found = greetbox::findStream(std::nullopt, std::nullopt, sys);
  EXPECT_EQ(found.spec.kind, Kind::kPath);
  EXPECT_EQ(found.spec.name, sys.virtualAudio);
}

TEST(StreamSpec, EachFormOfAudio) {
  using Kind = greetbox::StreamSpec::Kind;
  const struct {
    const char* text;
    Kind kind;
    const char* name;
  } cases[] = {{"-", Kind::kStdin, "-"},
               {"/tmp/greetbox/audio0", Kind::kPath, "/tmp/greetbox/audio0"},
               {"alsa:hw:2,0", Kind::kAlsa, "hw:2,0"},
               {"alsa:pulse:greetbox", Kind::kAlsa, "pulse:greetbox"},
               {"pulse:greetbox", Kind::kPulse, "greetbox"}};
  for (const auto& c : cases) {
    auto s = greetbox::parseStreamSpec(c.text);
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(s.text(), c.text);
  }
  for (const char* bad : {"", "alsa:", "pulse:"}) {
    try {
      greetbox::parseStreamSpec(bad);
      ADD_FAILURE() << "took \"" << bad << "\"";
    } catch (const greetbox::Error& e) {
      EXPECT_EQ(e.exitStatus(), 2) << bad;
    }
  }
}

// A virtual device's socket for the pty `port`, answering one connection
// with `message` (as the device would, or cut short).
class FakeAbout {
 public:
  FakeAbout(const std::string& port, std::string message)
      : message_(std::move(message)) {
    const std::string name =
        std::string(protocol::VIRTUAL_DEVICE_ABOUT_PREFIX) +
        fs::canonical(port).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                            1 + name.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 1) != 0)
      throw std::runtime_error("bind");
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      (void)!write(c, message_.data(), message_.size());
      close(c);
    });
  }
  ~FakeAbout() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  std::string message_;
  int fd_ = -1;
  std::thread thread_;
};

std::string fields(std::initializer_list<const char*> kv) {
  std::string m;
  for (const char* f : kv) {
    m += f;
    m.push_back('\0');
  }
  return m;
}

TEST(VirtualDevice, SaysWhereItsStreamIs) {
  using Kind = greetbox::StreamSpec::Kind;
  FakePeer peer;
  // Nobody answers for the port.
  EXPECT_FALSE(greetbox::askVirtualDevice(peer.path()));
  {
    FakeAbout about(peer.path(), fields({"device=greetbox-device",
                                         "stream=fifo:/tmp/x/audio 1",
                                         "serial=42", "card="}));
    auto v = greetbox::askVirtualDevice(peer.path());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get("serial"), "42");
    EXPECT_EQ(v->get("card"), "");
    auto spec = greetbox::streamOfVirtualDevice(*v, peer.path());
    EXPECT_EQ(spec.kind, Kind::kPath);
    EXPECT_EQ(spec.name, "/tmp/x/audio 1");
  }
  {
    FakeAbout about(peer.path(),
                    fields({"device=greetbox-device", "stream=pulse:gb",
                            "pulse-server=unix:/run/p/native"}));
    auto spec = greetbox::streamOfVirtualDevice(
        *greetbox::askVirtualDevice(peer.path()), peer.path());
    EXPECT_EQ(spec.kind, Kind::kPulse);
    EXPECT_EQ(spec.name, "gb");
    EXPECT_EQ(spec.server, "unix:/run/p/native");
  }
  {
    // A stream into a file cannot be recorded as it plays.
    FakeAbout about(peer.path(), fields({"device=greetbox-device",
                                         "stream=wav:/tmp/all.wav"}));
    auto v = greetbox::askVirtualDevice(peer.path());
    ASSERT_TRUE(v);
    try {
      greetbox::streamOfVirtualDevice(*v, peer.path());
      ADD_FAILURE() << "took a WAV file for a live stream";
    } catch (const greetbox::Error& e) {
      EXPECT_EQ(e.exitStatus(), 2);
      EXPECT_NE(std::string(e.what()).find("/tmp/all.wav"), std::string::npos);
    }
  }
  // Something else on the socket, or an answer cut short, is no device's.
  for (std::string m : {fields({"device=other", "stream=fifo:/x"}),
                        std::string("device=greetbox-device")}) {
    FakeAbout about(peer.path(), m);
    EXPECT_FALSE(greetbox::askVirtualDevice(peer.path())) << m;
  }
}

TEST(VirtualDevice, AnAnswerFromAnotherUserIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "answering as another user needs root";
  FakePeer peer;
  const std::string name = std::string(protocol::VIRTUAL_DEVICE_ABOUT_PREFIX) +
                           fs::canonical(peer.path()).string();
  const std::string message =
      fields({"device=greetbox-device", "stream=fifo:/etc/shadow"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child answers as "nobody", with system calls alone.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (setuid(65534) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd, 1) != 0)
      _exit(1);
    (void)!write(ready[1], "r", 1);
    const int c = accept(fd, nullptr, nullptr);
    (void)!write(c, message.data(), message.size());
    _exit(0);
  }
  close(ready[1]);
  char r = 0;
  const bool listening = read(ready[0], &r, 1) == 1;
  close(ready[0]);
  if (listening) {
    EXPECT_FALSE(greetbox::askVirtualDevice(peer.path()));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(listening);
}

TEST(PtyServer, FindsTheProcessServingAPseudoTerminal) {
  FakePeer peer;
  auto server = greetbox::ptyServerOf(peer.path());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->pid, getpid());
  EXPECT_FALSE(greetbox::ptyServerOf("/dev/null"));
}

}  // namespace
}  // namespace client_test
