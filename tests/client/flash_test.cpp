// greetbox flash: the restart of a board that runs the firmware (the virtual
// device, which stops with status 4 at 134 baud) and the loader program run
// after it, here a stand-in that acts as PJRC's teensy_loader_cli does when
// the board's loader appears, never appears, cannot be opened or fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "client_support.h"

namespace client_test {
namespace {

// A firmware image in Intel HEX: one data record and the end-of-file record.
constexpr const char* kImage =
    ":020000040000FA\n:0400000001020304F2\n:00000001FF\n";

// What the stand-in loader does once started: it notes its arguments and
// its pid beside itself, then acts out one case.
const char* const kSucceeds =
    "echo 'Teensy Loader, Command Line, Version 2.2'\n"
    "echo 'Found HalfKay Bootloader'\necho 'Programming...'\necho Booting\n";
const char* const kNeverFindsTheBoard =
    "echo 'Waiting for Teensy device...'\nwhile :; do sleep 1; done\n";
const char* const kMayNotOpenTheBoard =
    "echo 'Waiting for Teensy device...'\n"
    "while :; do echo 'Found device but unable to open'; sleep 0.25; done\n";
const char* const kFailsWriting =
    "echo 'Found HalfKay Bootloader'\necho 'Programming.'\n"
    "echo 'error writing to Teensy' >&2\nexit 1\n";

class Flash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("greetbox.hex", std::string(kImage));
    image = dir.file("greetbox.hex");
  }
  // Writes the stand-in loader with `body` and returns its path.
  std::string loader(const std::string& body) {
    const std::string path = dir.file("loader");
    dir.write("loader", "#!/bin/sh\necho \"$@\" > " + dir.file("args") +
                            "\necho $$ > " + dir.file("pid") + "\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  // The arguments the stand-in was run with; empty when it never ran.
  std::string loaderArgs() {
    std::ifstream f(dir.file("args"));
    std::string line;
    std::getline(f, line);
    return line;
  }
  // Whether the stand-in still runs after the client has ended.
  bool loaderAlive() {
    std::ifstream f(dir.file("pid"));
    pid_t pid = 0;
    return (f >> pid) && pid > 0 && kill(pid, 0) == 0;
  }
  // greetbox flash with no board on a serial port: it waits for one in its
  // loader.
  RunResult flashWithoutBoard(std::vector<std::string> args) {
    args.insert(args.begin(), {"flash", image});
    return run(greetbox(args), withEnv("GREETBOX_PORT", ""));
  }

  harness::TempDir dir;
  std::string image;
};

TEST_F(Flash, RestartsTheVirtualDeviceThenRunsTheLoader) {
  if (!VirtualDevice::available())
    GTEST_SKIP() << "greetbox-device is not built";
  harness::TempDir card;
  VirtualDevice device(card.path());
  RunResult r = run(greetbox({"--port", device.port(), "flash", image,
                              "--loader", loader(kSucceeds)}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "restarted the board on " + device.port()))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Programming...")) << "the loader's progress";
  EXPECT_TRUE(contains(r.out, "flashed " + image + " onto the Teensy 4.1"))
      << r.out;
  EXPECT_EQ(loaderArgs(), "--mcu=TEENSY41 -w -v " + image);
  RunResult d = device.stop();
  EXPECT_EQ(d.status, 4) << "the device restarts into its loader\n" << d.err;
  EXPECT_TRUE(contains(d.err, "134 baud")) << d.err;
}

TEST_F(Flash, WaitsForABoardAlreadyInItsLoader) {
  RunResult r =
      flashWithoutBoard({"--board", "teensy40", "--loader", loader(kSucceeds)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "no board runs greetbox on a serial port"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "press its button")) << r.out;
  EXPECT_EQ(loaderArgs(), "--mcu=TEENSY40 -w -v " + image);
}

// Each failure the loader shows: the status, what the client says, and that
// the loader is not left behind.
TEST_F(Flash, LoaderFailuresAreSaidAndEndTheLoader) {
  struct Case {
    const char* label;
    const char* loader;
    int status;
    const char* says;
  } cases[] = {
      {"no loader appears", kNeverFindsTheBoard, 3,
       "no board in its loader appeared within 1 s"},
      {"no permission", kMayNotOpenTheBoard, 3, "install the udev rule"},
      {"writing fails", kFailsWriting, 1,
       "failed (exit status 1): error writing to Teensy"},
  };
  for (const Case& c : cases) {
    RunResult r =
        flashWithoutBoard({"--loader", loader(c.loader), "--timeout", "1"});
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.label << "\n" << r.err;
    EXPECT_FALSE(loaderAlive()) << c.label;
  }
}

// What the client refuses before it touches the board: the device still
// runs and answers, and no loader ran.
TEST_F(Flash, BadImageOrMissingLoaderLeaveTheBoardAlone) {
  if (!VirtualDevice::available())
    GTEST_SKIP() << "greetbox-device is not built";
  harness::TempDir card;
  VirtualDevice device(card.path());
  dir.write("greetbox.elf", std::string("\x7f"
                                        "ELF\x01\x01\x01",
                                        7));
  dir.write("cut.hex", std::string(":020000040000FA\n:0400000001020304F2\n"));
  const std::string stand = loader(kSucceeds);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"no image",
       {dir.file("none.hex"), "--loader", stand},
       "not a readable file"},
      {"an ELF",
       {dir.file("greetbox.elf"), "--loader", stand},
       "not a firmware image in Intel HEX"},
      {"an image cut short",
       {dir.file("cut.hex"), "--loader", stand},
       "not a firmware image in Intel HEX"},
      {"no loader program",
       {image, "--loader", "no-such-teensy-loader"},
       "is not installed: install Debian's teensy-loader-cli"},
      {"a loader path that is not there",
       {image, "--loader", dir.file("nothing")},
       "no such program"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", device.port(), "flash"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(greetbox(args));
    EXPECT_EQ(r.status, 2) << c.label << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.label << "\n" << r.err;
    EXPECT_EQ(loaderArgs(), "") << c.label;
  }
  RunResult ping = run(greetbox({"--port", device.port(), "ping"}));
  EXPECT_EQ(ping.status, 0) << "the device still runs\n" << ping.err;
}

TEST_F(Flash, APortWithNoBoardIsSaidAndNoLoaderRuns) {
  RunResult r = run(greetbox({"--port", dir.file("ttyNone"), "flash", image,
                              "--loader", loader(kSucceeds)}));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "no device at " + dir.file("ttyNone"))) << r.err;
  EXPECT_EQ(loaderArgs(), "");
}

}  // namespace
}  // namespace client_test
