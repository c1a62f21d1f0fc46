// Finding the port: the order of the rules, and a board found through a
// sysfs tree laid out as Linux shows a USB serial device.
#include "discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client_support.h"
#include "port.h"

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

TEST(PtyServer, FindsTheProcessServingAPseudoTerminal) {
  FakePeer peer;
  auto server = greetbox::ptyServerOf(peer.path());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->pid, getpid());
  EXPECT_FALSE(greetbox::ptyServerOf("/dev/null"));
}

}  // namespace
}  // namespace client_test
