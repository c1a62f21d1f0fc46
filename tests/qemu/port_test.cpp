// The emulated board's services, through a small program of their own
// (port_check.cpp) rather than the firmware: the serial port and its host
// events, the card's rules and its folder jail, the audio interrupt's rate
// and the stream's timeline, the card-conflict count, and runs that repeat
// exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "board_contract.h"
#include "qemu_run.h"

namespace {

using qemu_test::Outcome;
using qemu_test::send;

// A name as the check program reads it: a 16-bit length, then the bytes.
std::string nm(const std::string& n) {
  return std::string(1, static_cast<char>(n.size() & 0xFF)) +
         static_cast<char>(n.size() >> 8) + n;
}

// The check program's "w": open NAME for writing and write DATA.
std::string writeCmd(const std::string& name, const std::string& data) {
  return "w" + nm(name) + static_cast<char>(data.size()) + data;
}

uint32_t u32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(s.at(at + static_cast<size_t>(i)));
  return v;
}

class PortTest : public qemu_test::BoardTest {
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

// The board contract's table of begin's waits: the check program's setup
// is Serial.begin alone, so setup ends when begin returns (and the record
// of it, a few instructions later, on this board).
class Begin : public PortTest,
              public ::testing::WithParamInterface<contract::BeginCase> {};

TEST_P(Begin, WaitsForTheHostAsLongAsTheRuleSays) {
  const contract::BeginCase& c = GetParam();
  std::string script;
  auto at = [](harness::Micros t) { return std::to_string(t / 1000) + " "; };
  if (c.configureAt) script += at(*c.configureAt) + "configure\n";
  if (c.openAt) script += at(*c.openAt) + "open\n";
  if (c.linesAgainAt) script += at(*c.linesAgainAt) + "open\n";
  Outcome r =
      check(script + send(2350, "P"), {"--host", "none", "--until", "2400"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto setup = r.events("setup_done");
  ASSERT_EQ(setup.size(), 1u);
  const double waited =
      (setup[0]["t_us"].get<uint64_t>() - board_model::STATIC_INIT_US) / 1000.0;
  constexpr double kRecordMs = 0.05;  // the instructions before the record
  EXPECT_GE(waited, c.minMs);
  EXPECT_LE(waited, c.maxMs + kRecordMs);
  // Only a host that holds the port open hears the reply.
  EXPECT_EQ(r.replies(), c.openAt ? "p" : "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, Begin, ::testing::ValuesIn(contract::kBegins),
                         [](const auto& info) { return info.param.label; });

TEST_F(PortTest, LoaderBaudStopsTheBoard) {
  Outcome r = check("400 baud 134\n" + send(500, "P"), {"--until", "1000"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.replies(), "");
}

// The card table of the board's contract, through the check program: each
// name tested and opened for writing, then removes, renames and reads.
TEST_F(PortTest, CardKeepsItsRulesAndItsFolder) {
  contract::makeCardFolder(dir);
  const auto before = contract::snapshot(dir);
  const auto cases = contract::nameCases();
  const auto steps = contract::cardSteps();
  std::string commands = "M";
  for (size_t i = 0; i < cases.size(); ++i)
    commands +=
        "e" + nm(cases[i].name) + writeCmd(cases[i].name, contract::markOf(i));
  for (const contract::CardStep& c : steps) {
    using S = contract::CardStep;
    commands += c.op == S::Remove   ? "r" + nm(c.a)
                : c.op == S::Rename ? "n" + nm(c.a) + nm(c.b)
                                    : "o" + nm(c.a);
  }
  Outcome r = check(send(400, commands), {"--until", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string got = r.replies();
  ASSERT_GE(got.size(), 1 + 2 * cases.size()) << got;
  EXPECT_EQ(got[0], 'y') << "mount";
  size_t k = 1;
  for (const contract::NameCase& c : cases) {
    std::string shown = c.name;
    for (char& ch : shown)
      if (static_cast<unsigned char>(ch) < 32) ch = '^';
    EXPECT_EQ(got[k++], c.exists ? 'y' : 'n') << "exists(\"" << shown << "\")";
    EXPECT_EQ(got[k++], c.landsAt.empty() ? 'n' : 'y')
        << "open(\"" << shown << "\", FILE_WRITE)";
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_LT(k, got.size()) << "step " << i;
    std::string answer(1, got[k++]);
    if (steps[i].op == contract::CardStep::Read && answer == "y") {
      ASSERT_LT(k, got.size());
      const size_t n = static_cast<uint8_t>(got[k++]);
      answer += got.substr(k, n);
      k += n;
    }
    EXPECT_EQ(answer, steps[i].result)
        << "step " << i << ": " << steps[i].a << " " << steps[i].b;
  }
  EXPECT_EQ(k, got.size());
  EXPECT_EQ(contract::snapshot(dir), contract::afterCardTable(before));
}

// Each card operation takes the board model's time, and the few
// instructions of this board's record of it.
TEST_F(PortTest, CardOperationsTakeTheirLatency) {
  putGreeting();
  Outcome r = check(send(400, "MC"), {"--until", "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string got = r.replies();
  const auto cases = contract::latencyCases(board_model::CardLatency{});
  ASSERT_EQ(got.size(), 1 + 4 * cases.size());
  constexpr uint32_t kRecordUs = 5;
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint32_t took = u32At(got, 1 + 4 * i);
    EXPECT_GE(took, cases[i].us) << cases[i].what;
    EXPECT_LE(took, cases[i].us + kRecordUs) << cases[i].what;
  }
}

TEST_F(PortTest, AReplyReachesTheHost75MicrosecondsAfterTheLastWrite) {
  Outcome r = check(send(400, "R"), {"--until", "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto replies = r.events("reply");
  ASSERT_EQ(replies.size(), 6u);
  const uint32_t wroteB = u32At(r.replies(), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(replies[i]["t_us"].get<uint64_t>(),
              wroteB + board_model::REPLY_FLUSH_US)
        << i;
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
  harness::TempDir dir;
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
    device_runs::Run r =
        device_runs::runProgram(GREETBOX_QEMU_RUNNER, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
