// The script format: what each line becomes, and which lines are refused
// with their line number.
#include "script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

using device::ScriptEvent;
using K = ScriptEvent::Kind;

using harness::bytesOf;

struct Good {
  const char* line;
  sim::Micros t;
  K kind;
  std::vector<uint8_t> bytes;
  uint32_t baud = 0;
};

TEST(Script, EachEventParses) {
  const Good cases[] = {
      {"100 configure", 100000, K::Configure, {}},
      {"150 open", 150000, K::Open, {}},
      {"7 close", 7000, K::Close, {}},
      {"8 unconfigure", 8000, K::Unconfigure, {}},
      {"1500.25 baud 134", 1500250, K::Baud, {}, 134},
      {"0 send \"P\"", 0, K::Send, bytesOf("P")},
      {"1 send \"D#\"  # a hash inside quotes is the digit", 1000, K::Send,
       bytesOf("D#")},
      {"2 send \"a\\x46\\0\\n\\\\\\\"\"",
       2000,
       K::Send,
       {'a', 0x46, 0, '\n', '\\', '"'}},
      {"3 send hex 46 05 00 ff", 3000, K::Send, {0x46, 0x05, 0x00, 0xff}},
      {"4 send repeat 3 \"PG\"", 4000, K::Send, bytesOf("PGPGPG")},
      {"\t5\tsend \"\"", 5000, K::Send, {}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ScriptEvent> ev;
    std::string error;
    ASSERT_TRUE(device::parseScript(c.line, ".", "s", ev, error)) << error;
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].t, c.t);
    EXPECT_EQ(ev[0].kind, c.kind);
    EXPECT_EQ(ev[0].bytes, c.bytes);
    EXPECT_EQ(ev[0].baud, c.baud);
    EXPECT_EQ(ev[0].line, 1);
  }
}

TEST(Script, CommentsAndBlankLinesAreSkippedAndLinesCounted) {
  std::vector<ScriptEvent> ev;
  std::string error;
  ASSERT_TRUE(
      device::parseScript("# a comment\n\n  \n200 send \"P\" # ping\n"
                          "300 close\n",
                          ".", "s", ev, error))
      << error;
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].line, 4);
  EXPECT_EQ(ev[1].line, 5);
}

TEST(Script, SendFileReadsRelativeToTheScriptsFolder) {
  harness::TempDir dir;
  dir.mkdir("sub");
  dir.write("sub/payload.bin", std::string("W\0\x01", 3));
  dir.write("sub/s.script", "10 send file payload.bin\n");
  std::vector<ScriptEvent> ev;
  std::string error;
  ASSERT_TRUE(device::loadScript(dir.file("sub/s.script"), ev, error)) << error;
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].bytes, (std::vector<uint8_t>{'W', 0, 1}));
}

// A FIFO would block the parse until a writer came, and then never end.
TEST(Script, SendFileRefusesAFifoWithoutWaiting) {
  harness::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
  std::vector<ScriptEvent> ev;
  std::string error;
  EXPECT_FALSE(
      device::parseScript("10 send file pipe\n", dir.path(), "s", ev, error));
  EXPECT_EQ(error,
            "s:1: cannot read " + dir.file("pipe") + ": a FIFO, not a file");
}

TEST(Script, BadLinesAreRefusedWithTheirLineNumber) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"100 send \"P\"\n200 sned \"P\"", "s:2: unknown event 'sned'"},
      {"x send \"P\"", "s:1: 'x' is not a time"},
      {"-5 open", "s:1: '-5' is not a time"},
      {"1.5.1 open", "s:1: '1.5.1' is not a time"},
      {"1.2345 open", "s:1: '1.2345' is not a time"},
      {"100", "s:1: an event must follow the time"},
      {"100 open now", "s:1: unexpected 'now' after open"},
      {"\n\n100 baud fast", "s:3: baud needs a line rate"},
      {"100 baud 0", "s:1: baud needs a line rate"},
      {"100 send \"P", "s:1: string not closed"},
      {"100 send \"\\q\"", "s:1: unknown escape \\q"},
      {"100 send \"\\x4\"", "s:1: \\x needs two hex digits"},
      {"100 send \"P\"\"G\"", "s:1: expected a space after the closing \""},
      {"100 send hex", "s:1: send hex needs at least one byte"},
      {"100 send hex 4g", "s:1: '4g' is not a byte in two hex digits"},
      {"100 send hex 146", "s:1: '146' is not a byte"},
      {"100 send P", "s:1: send needs"},
      {"100 send repeat x \"P\"", "s:1: send repeat needs a count"},
      {"100 send repeat 3 P", "s:1: send repeat needs a count"},
      {"100 send file", "s:1: send file needs a path"},
      {"100 send file /nonexistent/greetbox", "s:1: cannot read /nonexistent"},
      {"100 send file /tmp", "s:1: cannot read /tmp: a folder, not a file"},
      {"100 send file /dev/zero",
       "s:1: cannot read /dev/zero: a device, not a file"},
      // The longest scenario is a week of device time.
      {"604800000 open\n604800000.001 open",
       "s:2: the time 604800000.001 is past 604800000 ms"},
      {"1000000000000 send \"G\"", "s:1: the time 1000000000000 is past"},
      {"99999999999999999999999 open", "s:1: the time 99999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ScriptEvent> ev;
    std::string error;
    EXPECT_FALSE(device::parseScript(c.text, ".", "s", ev, error));
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

}  // namespace
