// The command line: bad use gives a clear message and a non-zero status,
// before anything is made; --describe shows the USB identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fleet.h"
#include "harness.h"
#include "run_device.h"

namespace {

using device_runs::runDevice;

TEST(DeviceCli, BadUseIsRefusedWithAMessage) {
  harness::TempDir dir;
  dir.write("plain", "not a fifo");
  dir.write("bad.script", "100 send \"P\"\n# fine so far\n250 sned \"G\"\n");
  dir.write("ok.script", "100 send \"P\"\n");
  dir.write("sends.script", "100 send file payload.bin\n");
  dir.write("payload.bin", "P");
  dir.mkdir("card");
  dir.write("card/greeting.wav", "the card's greeting");
  const std::string port = dir.file("tty"), audio = dir.file("audio");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--card", dir.file("nope"), "--port", port, "--audio", audio},
       "--card " + dir.file("nope") + ": no such folder"},
      {{"--port", dir.file("missing/tty"), "--audio", audio}, "the folder"},
      {{"--port", dir.file("plain"), "--audio", audio},
       "exists and is not a link"},
      {{"--port", port, "--audio", dir.file("plain")},
       "exists and is not a FIFO"},
      {{"--port", port, "--audio", dir.file("missing/audio")}, "the folder"},
      {{"--script", dir.file("bad.script")},
       "bad.script:3: unknown event 'sned'"},
      {{"--script", dir.file("nope.script")}, "cannot read"},
      {{"--script", dir.file("ok.script"), "--card", dir.file("nope")},
       "no such folder"},
      {{"--script", dir.file("ok.script"), "--trace", dir.file("x/t.jsonl")},
       "cannot create"},
      {{"--script", dir.file("ok.script"), "--record", dir.file("x/r.wav")},
       "cannot create"},
      {{"--script", dir.file("ok.script"), "--until", "soon"}, "not a number"},
      {{"--script", dir.file("ok.script"), "--until", "1000000000000"},
       "not a number from 0 to 604800000 (a scenario runs at most a week of "
       "device time)"},
      // Outputs that would overwrite what the run reads.
      {{"--script", dir.file("ok.script"), "--trace", dir.file("ok.script")},
       "--trace " + dir.file("ok.script") + " would overwrite the script"},
      {{"--script", dir.file("ok.script"), "--record",
        dir.path() + "/./ok.script"},
       "would overwrite the script"},
      {{"--script", dir.file("sends.script"), "--trace",
        dir.file("payload.bin")},
       "would overwrite " + dir.file("payload.bin") +
           ", which the script sends"},
      {{"--script", dir.file("ok.script"), "--card", dir.file("card"),
        "--record", dir.file("card/greeting.wav")},
       "--record " + dir.file("card/greeting.wav") +
           " is in the card's folder"},
      {{"--script", dir.file("ok.script"), "--card", dir.file("card"),
        "--trace", dir.file("card/new.jsonl")},
       "is in the card's folder"},
      {{"--script", dir.file("ok.script"), "--trace", dir.file("t.out"),
        "--record", dir.path() + "/./t.out"},
       "--trace and --record name the same file"},
      {{"--script", dir.file("ok.script"), "--slow-card", "0.5"},
       "--slow-card: '0.5' is not a factor from 1 to 1000"},
      {{"--slow-card", "2"}, "belongs to scenario mode"},
      {{"--script", dir.file("ok.script"), "--host", "maybe"},
       "not one of open, configured, none"},
      {{"--script", dir.file("ok.script"), "--port", port}, "real-time mode"},
      {{"--trace", dir.file("t.jsonl")}, "belongs to scenario mode"},
      {{"--describe", "--script", dir.file("ok.script")}, "exclude each other"},
      {{"--card", dir.path(), "--no-card"}, "exclude each other"},
      {{"--clock-start", "4294967296"}, "not a number from 0 to 4294967295"},
      {{"--port"}, "--port needs a value"},
      {{"--frobnicate"}, "unknown argument '--frobnicate'"},
      {{"--port", "rfc2217:65536"}, "a TCP port number from 0 to 65535"},
      {{"--port", "rfc2217:"}, "a TCP port number"},
      {{"--audio", "pulse:a b"}, "NAME is 1 to 64 letters"},
      {{"--audio", "pulse:" + std::string(65, 'n')}, "NAME is 1 to 64"},
      {{"--script", dir.file("ok.script"), "--audio", "pulse"},
       "real-time mode"},
      {{"--count", "0"}, "--count: at least 1 device"},
      {{"--count", "1025"}, "not a number from 0 to 1024"},
      {{"--period", "0"}, "--period: at least 1 ms"},
      {{"--period", "41"}, "not a number from 0 to 40"},
      {{"--script", dir.file("ok.script"), "--count", "2"}, "real-time mode"},
      {{"--count", "2", "--audio", "-"}, "standard output takes one device"},
      {{"--count", "3", "--serial", "4294967294"}, "would pass 4294967295"},
      {{"--count", "3", "--port", "rfc2217:65534"}, "would pass TCP port"},
      {{"--count", "2", "--card", dir.file("nope"), "--port", port, "--audio",
        audio},
       "no such folder"},
      {{"--count", "2", "--port", port, "--audio",
        "pulse:" + std::string(63, 'n') + "9"},
       std::string(63, 'n') + "10 of device #1 is too long"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    device_runs::Run r = runDevice(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("greetbox-device: ", 0), 0u) << r.err;
    // Nothing is left behind by a refused start.
    EXPECT_FALSE(dir.exists("tty"));
    EXPECT_FALSE(dir.exists("audio"));
    EXPECT_FALSE(dir.exists("missing"));
    EXPECT_FALSE(dir.exists("x"));
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file("plain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dir.read("plain").size(), 10u);
  // What the refused outputs would have overwritten is as it was.
  EXPECT_EQ(dir.read("ok.script"), harness::bytesOf("100 send \"P\"\n"));
  EXPECT_EQ(dir.read("payload.bin"), harness::bytesOf("P"));
  EXPECT_EQ(dir.read("card/greeting.wav"),
            harness::bytesOf("the card's greeting"));
  EXPECT_FALSE(dir.exists("card/new.jsonl"));
  EXPECT_FALSE(dir.exists("t.out"));
}

TEST(DeviceCli, CountNumbersEachDevicesPortAndStream) {
  const struct {
    std::string first;
    unsigned i;
    std::string name, audio;
  } cases[] = {
      {"/tmp/greetbox/ttyGB0", 0, "/tmp/greetbox/ttyGB0",
       "/tmp/greetbox/ttyGB0"},
      {"/tmp/greetbox/ttyGB0", 255, "/tmp/greetbox/ttyGB255",
       "/tmp/greetbox/ttyGB255"},
      {"tty7", 3, "tty10", "tty10"},
      // As wide as written, and wider once it must be.
      {"audio007", 5, "audio012", "audio012"},
      {"audio99", 1, "audio100", "audio100"},
      // No number to count from: the index is added.
      {"/tmp/x/port", 2, "/tmp/x/port2", "/tmp/x/port2"},
      {"/tmp/1/port", 2, "/tmp/1/port2", "/tmp/1/port2"},
      {"n1234567890", 1, "n12345678901", "n12345678901"},
      // A recording is numbered before its extension, a sound server's
      // source by its name.
      {"rec.wav", 4, "rec.wav4", "rec4.wav"},
      {"take1.wav", 4, "take1.wav4", "take5.wav"},
      {"pulse", 3, "pulse3", "pulse:greetbox3"},
      {"pulse:gb-a9", 2, "pulse:gb-a11", "pulse:gb-a11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " #" + std::to_string(c.i));
    EXPECT_EQ(device::numberedName(c.first, c.i), c.name);
    EXPECT_EQ(device::numberedAudio(c.first, c.i), c.audio);
  }
}

TEST(DeviceCli, DescribeShowsTheUsbIdentity) {
  harness::TempDir dir;
  device_runs::Run r =
      runDevice({"--describe", "--serial", "12345"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* s : {"0x16C0", "0x048A", "Teensyduino", "Teensy MIDI/Audio",
                        "12345", "interface 0", "CDC ACM", "interface 2",
                        "USB-MIDI", "interface 4", "44100 Hz", "interface 5"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

TEST(DeviceCli, HelpNamesBothModes) {
  harness::TempDir dir;
  device_runs::Run r = runDevice({"--help"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--script FILE"), std::string::npos);
  EXPECT_NE(r.out.find("/tmp/greetbox/ttyGB0"), std::string::npos);
}

}  // namespace
