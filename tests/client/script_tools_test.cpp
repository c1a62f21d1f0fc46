// What scripts and test suites use: --version on every program, `wait`,
// `analyze --expect`, `convert`, and scenario scripts whose requests in the
// client's words send exactly what the client sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "client_support.h"
#include "script.h"
#include "wav.h"

namespace client_test {
namespace {

namespace fs = std::filesystem;

// What the client said after "greetbox: ", without the line's end.
std::string message(const RunResult& r) {
  std::string m = r.err;
  if (m.rfind("greetbox: ", 0) == 0) m.erase(0, 10);
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Version, EveryProgramSaysTheVersionAndTheCommitItWasBuiltFrom) {
  std::string version = fileText(GREETBOX_SOURCE_DIR "/VERSION");
  version.erase(version.find_last_not_of("\n") + 1);
  RunResult head = run(
      {"git", "-C", GREETBOX_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
  const std::string commit =
      head.status == 0 ? head.out.substr(0, 12) : "unknown";
  const std::pair<const char*, const char*> programs[] = {
      {"greetbox", GREETBOX_CLI_EXE},
      {"greetbox-device", GREETBOX_DEVICE_EXE},
      {"greetbox-qemu", GREETBOX_QEMU_EXE},
      {"greetbox-make-greeting", GREETBOX_MAKE_GREETING_EXE},
  };
  for (const auto& [name, exe] : programs) {
    SCOPED_TRACE(name);
    RunResult r = run({exe, "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(
                  std::string(name) + " " + version + " (commit " + commit, 0),
              0u)
        << r.out;
  }
}

TEST(Wait, ReturnsOnceAPortThatAppearsLaterAnswers) {
  harness::TempDir dir;
  FakePeer peer;
  peer.replyAfter(1, "p");
  const std::string link = dir.file("ttyGB");
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    fs::create_symlink(peer.path(), link);
  });
  RunResult r = run(greetbox({"--port", link, "wait", "--timeout", "10"}));
  later.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, link + " answered after")) << r.out;
  EXPECT_EQ(peer.received().back(), 'P');
}

TEST(Wait, ExitsThreeAtItsTimeOutSayingWhy) {
  harness::TempDir dir;
  FakePeer silent;
  struct Case {
    std::string port;
    std::string says;
  };
  const Case cases[] = {
      {silent.path(), "no answer from " + silent.path() + " within 0.5 s"},
      {dir.file("nobody"), "No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.port);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run(greetbox({"--port", k.port, "wait", "--timeout", "0.5"}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_FALSE(silent.received().empty());
  RunResult bad = run(greetbox({"wait", "--timeout", "0"}));
  EXPECT_EQ(bad.status, 2) << bad.err;
}

// Three bursts of 1, 2 and 3 (697 Hz with 1209, 1336 and 1477 Hz), 600 ms
// each and 120 ms apart, from 0.5 s.
greetbox::Pcm oneTwoThree() {
  greetbox::Pcm pcm;
  pcm.channels = 1;
  pcm.samples.assign(44100 * 3, 0);
  const double cols[] = {1209, 1336, 1477};
  for (int b = 0; b < 3; ++b) {
    const size_t from = static_cast<size_t>((0.5 + 0.72 * b) * 44100);
    for (size_t i = from; i < from + 26460; ++i) {
      const double t = i / 44100.0;
      pcm.samples[i] = static_cast<int16_t>(
          std::lround(16383 * (std::sin(2 * M_PI * 697 * t) +
                               std::sin(2 * M_PI * cols[b] * t))));
    }
  }
  return pcm;
}

TEST(AnalyzeExpect, ExitsOneWithTheDifferenceWhenTheDigitsDiffer) {
  harness::TempDir dir;
  std::string err;
  ASSERT_TRUE(greetbox::writeWav(dir.file("rec.wav"), oneTwoThree(), err));
  struct Case {
    const char* expect;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"123", 0, ""},
      {"124", 1,
       "expected DTMF \"124\", found \"123\": burst 3 at 1.940 s is 3, not 4"},
      {"12", 1, "burst 3 at 1.940 s (3) was not expected"},
      {"1923", 1, "expected digit 2 (9) is missing"},
      {"", 1, "burst 1 at 0.500 s (1) was not expected"},
      {"12x", 2, "'x' is not a key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expect);
    RunResult r =
        run(greetbox({"analyze", dir.file("rec.wav"), "--expect", k.expect}));
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
    if (k.status != 2) {
      EXPECT_TRUE(contains(r.out, "3 DTMF bursts: 123")) << r.out;
    }
  }
  // The report stays whole JSON on standard output; the difference goes to
  // standard error.
  RunResult j = run(
      greetbox({"analyze", dir.file("rec.wav"), "--json", "--expect", "321"}));
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(nlohmann::json::parse(j.out)["digits"], "123");
  EXPECT_TRUE(contains(j.err, "found \"123\"")) << j.err;
}

TEST(ConvertCommand, WritesWhatUploadSends) {
  harness::TempDir dir;
  greetbox::Pcm slow;  // 22050 Hz: the board would play it silently
  slow.channels = 1;
  slow.rate = 22050;
  for (int i = 0; i < 22050; ++i)
    slow.samples.push_back(
        static_cast<int16_t>(std::lround(8000 * std::sin(i * 0.05))));
  std::string err;
  ASSERT_TRUE(greetbox::writeWav(dir.file("slow.wav"), slow, err));
  dir.write("plays.wav", toneWav(0.5, 440, 0.5));
  for (const char* in : {"slow.wav", "plays.wav"}) {
    SCOPED_TRACE(in);
    RunResult c = run(greetbox({"convert", dir.file(in), dir.file("out.wav")}));
    ASSERT_EQ(c.status, 0) << c.err;
    const std::vector<uint8_t> out = dir.read("out.wav");
    FakePeer peer;
    const size_t header = 1 + 2 + 5 + 4;  // W, length, "g.wav", size
    peer.replyAfter(header + out.size(), "D");
    RunResult u = run(greetbox(
        {"--port", peer.path(), "upload", dir.file(in), "--as", "g.wav"}));
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(harness::bytesOf(peer.received().substr(header)), out);
  }
  EXPECT_EQ(dir.read("out.wav"), dir.read("plays.wav"));
  RunResult said =
      run(greetbox({"convert", dir.file("slow.wav"), dir.file("o2.wav")}));
  EXPECT_TRUE(contains(said.out, "converted: 22050 Hz 16-bit mono -> 44100 Hz"))
      << said.out;
  EXPECT_TRUE(contains(said.out, "wrote ")) << said.out;
}

TEST(ConvertCommand, RefusesWhatWouldLoseAFileAndWritesNothing) {
  harness::TempDir dir;
  dir.write("a.wav", toneWav(0.2, 440, 0.5));
  fs::create_hard_link(dir.file("a.wav"), dir.file("b.wav"));
  dir.write("empty.wav", "");
  dir.mkdir("folder");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{dir.file("a.wav"), dir.file("a.wav")}, "is the input"},
      {{dir.file("a.wav"), dir.file("b.wav")}, "is the input"},
      {{dir.file("missing.wav"), dir.file("o.wav")}, "not a readable file"},
      {{dir.file("a.wav"), dir.file("no/o.wav")}, "does not exist"},
      {{dir.file("a.wav"), dir.file("folder")}, "is a folder"},
      {{dir.file("empty.wav"), dir.file("o.wav")}, "empty.wav"},
  };
  const std::vector<uint8_t> before = dir.read("a.wav");
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    RunResult r = run(greetbox(args));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
  }
  EXPECT_EQ(dir.read("a.wav"), before);
  EXPECT_FALSE(dir.exists("o.wav"));
  EXPECT_EQ(dir.list().size(), 4u);  // a.wav b.wav empty.wav folder
}

// The bytes of one scenario event, parsed in `dir`; empty with the
// message in `error` when the line is refused.
std::string scriptBytes(const std::string& line, const std::string& dir,
                        std::string& error) {
  std::vector<device::ScriptEvent> ev;
  if (!device::parseScript(line, dir, "s", ev, error)) return "";
  EXPECT_EQ(ev.size(), 1u);
  return std::string(ev[0].bytes.begin(), ev[0].bytes.end());
}

TEST(ScriptRequests, EachSendsExactlyWhatTheClientSends) {
  harness::TempDir dir;
  dir.write("hello.wav", toneWav(0.3, 440, 0.5));
  dir.write("notes.txt", "not a sound");
  struct Case {
    std::vector<std::string> client;
    std::string line;
    const char* reply;
  };
  const Case cases[] = {
      {{"ping"}, "0 ping", "p"},
      {{"play"}, "0 play", "p"},
      {{"play", "--no-dtmf"}, "0 greeting", "p"},
      {{"tones"}, "0 tones", "p"},
      {{"stop"}, "0 stop", "p"},
      {{"select", "my greeting.wav"}, "0 select \"my greeting.wav\"", "f"},
      {{"digit", "#"}, "0 digit \"#\"", "d"},
      {{"volume", "70%"}, "0 volume 70%", "v"},
      {{"volume", "0.5"}, "0 volume 0.5", "v"},
      {{"volume", "200"}, "0 volume 200", "v"},
      {{"upload", dir.file("hello.wav")}, "0 upload hello.wav", "D"},
      {{"upload", dir.file("hello.wav"), "--as", "hi.wav"},
       "0 upload hello.wav as hi.wav",
       "D"},
      {{"upload", "--raw", dir.file("notes.txt")},
       "0 upload " + dir.file("notes.txt"),
       "D"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::string error;
    const std::string bytes = scriptBytes(k.line, dir.path(), error);
    ASSERT_FALSE(bytes.empty()) << error;
    FakePeer peer;
    peer.replyAfter(bytes.size(), k.reply);
    std::vector<std::string> args{"--port", peer.path()};
    args.insert(args.end(), k.client.begin(), k.client.end());
    RunResult r = run(greetbox(args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(peer.received(), bytes);
  }
}

TEST(ScriptRequests, AreRefusedAsTheClientRefusesThem) {
  harness::TempDir dir;
  dir.write("empty.bin", "");
  dir.write("one.bin", "x");
  const std::string long64(64, 'a');
  struct Case {
    std::vector<std::string> client;
    std::string line;
  };
  const Case cases[] = {
      {{"select", ""}, "0 select \"\""},
      {{"select", long64}, "0 select " + long64},
      {{"digit", "A"}, "0 digit A"},
      {{"volume", "256"}, "0 volume 256"},
      {{"volume", "120%"}, "0 volume 120%"},
      {{"upload", "--raw", dir.file("empty.bin")}, "0 upload empty.bin"},
      {{"upload", "--raw", dir.file("one.bin"), "--as", long64},
       "0 upload one.bin as " + long64},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::vector<std::string> args{"--port", dir.file("no-port")};
    args.insert(args.end(), k.client.begin(), k.client.end());
    RunResult r = run(greetbox(args));
    ASSERT_EQ(r.status, 2) << r.err;
    std::string error;
    EXPECT_EQ(scriptBytes(k.line, dir.path(), error), "");
    EXPECT_TRUE(contains(error, "s:1: ")) << error;
    EXPECT_TRUE(contains(error, message(r))) << error << " / " << message(r);
  }
  // Each names what it needs; an unquoted # begins a comment.
  for (const char* line :
       {"0 digit #", "0 select", "0 volume", "0 upload", "0 play now",
        "0 upload a.wav to b.wav", "0 upload missing.wav"}) {
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_EQ(scriptBytes(line, dir.path(), error), "");
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace client_test
