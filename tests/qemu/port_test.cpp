// The emulated board's services, through a small program of their own
// (port_check.cpp) rather than the firmware: the serial port and its host
// events, the card's rules and its folder jail, the audio interrupt's rate
// and the stream's timeline, the card-conflict count, and runs that repeat
// exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "qemu_run.h"

namespace {

using qtest::Outcome;
using qtest::send;

// A name as the check program reads it: a length byte, then the bytes.
std::string nm(const std::string& n) {
  return std::string(1, static_cast<char>(n.size())) + n;
}

// The check program's "w": open NAME for writing and write DATA.
std::string writeCmd(const std::string& name, const std::string& data) {
  return "w" + nm(name) + nm(data);
}

class PortTest : public qtest::BoardTest {
 protected:
  Outcome check(const std::string& script,
                std::vector<std::string> extra = {}) {
    return qemu(script, std::move(extra), GREETBOX_QEMU_PORT_CHECK);
  }
};

TEST_F(PortTest, BytesWaitForTheHostAndRepliesForAnOpenPort) {
  // "P" is sent before the device is on the bus and long before setup; "T"
  // asks for DTR while the port is open and again after it closed: that
  // reply waits in the transmit buffers until the next open.
  Outcome r = check(send(10, "P") + send(400, "T") + "500 close\n" +
                        send(520, "T") + "700 open\n" + send(800, "P"),
                    {"--until", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto replies = r.events("reply");
  ASSERT_EQ(r.replies(), "p10p");
  EXPECT_GE(replies[0]["t_us"].get<uint64_t>(), 300000u);  // after setup
  EXPECT_GE(replies[2]["t_us"].get<uint64_t>(), 700000u);  // at the open
  EXPECT_LT(replies[2]["t_us"].get<uint64_t>(), 701000u);
}

TEST_F(PortTest, SetupWaitsForTheHostAsLongAsItsStartAllows) {
  // Serial.begin: ready once the host opened the port and left the lines
  // alone for 15 ms; more than 2000 ms when it only configured the device;
  // more than 750 ms without a host. Its first yield lets time pass to the
  // board's next event, the USB frame of the next millisecond.
  const struct {
    const char* host;
    uint64_t fromUs, toUs;
  } cases[] = {{"open", 301000, 302000},
               {"configured", 2301000, 2302000},
               {"none", 1051000, 1052000}};
  for (const auto& c : cases) {
    Outcome r = check(send(2500, "P"), {"--host", c.host, "--until", "2600"});
    ASSERT_EQ(r.status, 0) << c.host << ": " << r.err;
    auto setup = r.events("setup_done");
    ASSERT_EQ(setup.size(), 1u) << c.host;
    EXPECT_GE(setup[0]["t_us"].get<uint64_t>(), c.fromUs) << c.host;
    EXPECT_LT(setup[0]["t_us"].get<uint64_t>(), c.toUs) << c.host;
    // Only a host that holds the port open hears the reply.
    EXPECT_EQ(r.replies(), std::string(c.host) == "open" ? "p" : "") << c.host;
  }
}

TEST_F(PortTest, LoaderBaudStopsTheBoard) {
  Outcome r = check("400 baud 134\n" + send(500, "P"), {"--until", "1000"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.replies(), "");
}

TEST_F(PortTest, CardKeepsItsRulesAndItsFolder) {
  dir.mkdir("card");
  dir.mkdir("card/sub");
  dir.mkdir("card/sub/inner");
  dir.write("card/greeting.wav", "RIFF");
  dir.write("card/sub/a.txt", "hi");
  dir.write("card/ro.txt", "keep");
  dir.write("outside.txt", "outside");
  ASSERT_EQ(chmod(dir.file("card/ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(
      symlink(dir.file("outside.txt").c_str(), dir.file("card/link").c_str()),
      0);
  ASSERT_EQ(symlink("../outside.txt", dir.file("card/sub/up").c_str()), 0);

  const struct {
    std::string command;
    std::string reply;
  } cases[] = {
      {"e" + nm("greeting.wav"), "y"},
      {"e" + nm("GREETING.WAV"), "y"},     // case does not count
      {"e" + nm("greeting.wav. ."), "y"},  // trailing dots, spaces
      {"e" + nm("/sub//a.txt"), "y"},      // repeated "/"
      {"e" + nm("/"), "y"},                // the root
      {"e" + nm(".."), "n"},
      {"e" + nm("../outside.txt"), "n"},
      {"e" + nm("sub/../greeting.wav"), "n"},
      {"e" + nm("link"), "n"},  // links are refused
      {"e" + nm("sub/up"), "n"},
      {"e" + nm("a*b"), "n"},                 // a refused character
      {"e" + nm("sub/a.txt/x"), "n"},         // a file is no folder
      {"r" + nm("ro.txt"), "n"},              // read-only
      {"r" + nm("sub"), "n"},                 // a folder
      {writeCmd("missing/x.txt", "x"), "n"},  // no such folder
      {writeCmd("link", "x"), "n"},
      {writeCmd("ro.txt", "x"), "n"},
      {writeCmd("../escape.txt", "x"), "n"},
      {writeCmd("Sub/New.txt", "abc"), "y"},
      {writeCmd("sub/new.TXT", "de"), "y"},  // appends
      {"o" + nm("SUB/NEW.TXT"),
       "y\x05"
       "abcde"},
      {"n" + nm("sub/new.txt") + nm("GREETING.wav"), "n"},  // never replaces
      {"n" + nm("sub") + nm("sub/inner/x"), "n"},           // not into itself
      {"n" + nm("sub/new.txt") + nm("sub/inner/moved.txt"), "y"},
      {"o" + nm("sub/inner/moved.txt"),
       "y\x05"
       "abcde"},
      {"r" + nm("sub/inner/moved.txt"), "y"},
      {"e" + nm("sub/inner/moved.txt"), "n"},
  };
  std::string script = send(400, "M");
  std::string want = "y";
  unsigned t = 420;
  for (const auto& c : cases) {
    script += send(t, c.command);
    want += c.reply;
    t += 20;
  }
  Outcome r = check(script, {"--until", std::to_string(t + 50)});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.replies().size(), want.size()) << r.replies();
  for (size_t i = 0, k = 1; i < std::size(cases); ++i) {
    EXPECT_EQ(r.replies().substr(k, cases[i].reply.size()), cases[i].reply)
        << "case " << i << ": " << cases[i].command;
    k += cases[i].reply.size();
  }
  // The host folder afterwards: the new file where the card's rules put it,
  // nothing made outside the card, the refused names untouched.
  EXPECT_FALSE(dir.exists("card/sub/New.txt"));  // moved, then removed
  EXPECT_FALSE(dir.exists("card/sub/inner/moved.txt"));
  EXPECT_TRUE(dir.exists("card/sub/inner"));
  EXPECT_FALSE(dir.exists("escape.txt"));
  EXPECT_FALSE(dir.exists("missing"));
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("card/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.read("outside.txt"), gbtest::bytesOf("outside"));
  EXPECT_EQ(dir.read("card/ro.txt"), gbtest::bytesOf("keep"));
  EXPECT_EQ(dir.read("card/sub/a.txt"), gbtest::bytesOf("hi"));
}

TEST_F(PortTest, UpdatesKeepTheStreamsRateAndTimeline) {
  // The check program's graph writes a ramp that counts the stream's
  // frames: every block must sit where its number says, none missing.
  Outcome r = check(send(400, "A"), {"--until", "3400"});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t startUs = r.stats["audio_start_us"];
  const double expected = (3400000.0 - startUs) * 44100 / 128 / 1e6;
  EXPECT_NEAR(r.stats["updates"].get<double>(), expected, 1.0);
  EXPECT_EQ(r.stats["lost_updates"], 0);
  const size_t first = (startUs * 441 + 9999) / 10000 + 128;
  std::vector<int16_t> left = r.channel(0), right = r.channel(1);
  ASSERT_GT(left.size(), first + 128 * 1000);
  size_t wrong = 0;
  for (size_t f = first; f + 128 < left.size(); ++f)
    if (left[f] != static_cast<int16_t>((f - first) & 0x7FFF) ||
        right[f] != -left[f])
      ++wrong;
  EXPECT_EQ(wrong, 0u);
  for (size_t f = 0; f < first; ++f) ASSERT_EQ(left[f], 0) << f;
}

TEST_F(PortTest, PlayerReadsInsideCardOperationsAreCounted) {
  // The audio interrupt reads a file piece by piece while the main loop
  // tests the card 200 times (30 ms of card time): left on, the interrupt
  // lands inside those tests; held off around each, it never does.
  putGreeting();
  const struct {
    char loop;
    bool conflicts;
  } cases[] = {{'L', true}, {'l', false}};
  for (const auto& c : cases) {
    Outcome r = check(send(400, "MA") + send(420, "G" + nm("greeting.wav")) +
                          send(450, std::string(1, c.loop) + "\xc8"),
                      {"--until", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.replies(), "yyyy") << c.loop;
    const unsigned n = r.stats["conflicts"];
    EXPECT_EQ(n > 0, c.conflicts) << c.loop << ": " << n;
    EXPECT_EQ(r.events("conflict").size(), n) << c.loop;
  }
}

TEST_F(PortTest, TheSameScriptGivesTheSameRun) {
  putGreeting();
  const std::string script =
      send(400, "MA") + send(420, "G" + nm("greeting.wav")) +
      send(450, "L\x20") + send(460, writeCmd("x", "x")) + send(470, "PTP");
  Outcome a = check(script, {"--until", "900"});
  // The second run starts from the same card: without the file the first
  // one wrote.
  ASSERT_EQ(unlink(dir.file("card/x").c_str()), 0);
  Outcome b = check(script, {"--until", "900"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(a.stats, b.stats);
  EXPECT_EQ(a.rec.samples, b.rec.samples);
  EXPECT_GT(a.stats["conflicts"].get<unsigned>(), 0u);  // the run does vary
}

}  // namespace

namespace {

TEST(Runner, BadUseIsRefusedWithAMessageBeforeTheBoardStarts) {
  gbtest::TempDir dir;
  dir.write("ok.script", "400 send \"P\"\n");
  dir.write("bad.script", "400 send \"P\n");
  dir.mkdir("big");
  for (int i = 0; i < 257; ++i) dir.write("big/f" + std::to_string(i), "x");
  const std::string image = GREETBOX_QEMU_PORT_CHECK;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--card", dir.path()}, 2, "--script FILE is needed"},
      {{"--script", dir.file("none.script")}, 2, "cannot read"},
      {{"--script", dir.file("bad.script")},
       2,
       "bad.script:1: string not closed"},
      {{"--script", dir.file("ok.script"), "--card", dir.file("nope")},
       2,
       "no such folder"},
      {{"--script", dir.file("ok.script"), "--image", dir.file("no.elf")},
       2,
       "no board image"},
      {{"--script", dir.file("ok.script"), "--host", "maybe"},
       2,
       "--host is open, configured or none"},
      {{"--script", dir.file("ok.script"), "--audio-phase", "72564"},
       2,
       "--audio-phase"},
      {{"--script", dir.file("ok.script"), "--card", dir.file("big"), "--image",
        image},
       2,
       "more than 256"},
      {{"--script", dir.file("ok.script"), "--image", image, "--qemu",
        dir.file("no-qemu")},
       1,
       "the emulator did not start"},
  };
  for (const auto& c : cases) {
    devtest::Run r =
        devtest::runProgram(GREETBOX_QEMU_RUNNER, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
