// The greetbox program without a device: argument checks, help, exit
// statuses for no device, no answer and a busy port, and analyze on a
// recording made here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client_support.h"
#include "port.h"

namespace client_test {
namespace {

namespace fs = std::filesystem;

TEST(Cli, BadArgumentsExit2BeforeThePortIsOpened) {
  harness::TempDir dir;
  dir.write("empty.bin", "");
  dir.write("three.raw", "abc");  // less than one frame
  dir.write("one.bin", "x");
  dir.write("not.wav", "RIFF....junk");
  fs::resize_file(dir.file("one.bin"), 16 * 1024 * 1024 + 1);  // sparse
  const std::string long64(64, 'a');
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // A port that does not exist: had the client opened it first, it would
  // have exited 3.
  const Case cases[] = {
      {{"select", ""}, "1 to 63 bytes"},
      {{"select", long64}, "1 to 63 bytes"},
      {{"digit", "A"}, "0-9, * or #"},
      {{"digit", "12"}, "0-9, * or #"},
      {{"volume", "256"}, "0 to 255"},
      {{"volume", "1.5"}, "0.0 to 1.0"},
      {{"volume", "120%"}, "0% to 100%"},
      {{"upload", dir.file("empty.bin")}, "1 to 16777216 bytes"},
      {{"upload", "--raw", dir.file("one.bin")}, "1 to 16777216 bytes"},
      {{"upload", dir.file("one.bin")}, "--raw stores the file as it is"},
      {{"upload", dir.file("empty.bin"), "--raw"}, "1 to 16777216 bytes"},
      {{"upload", dir.file("missing.bin")}, "not a readable file"},
      {{"upload", dir.file("not.wav"), "--as", long64}, "1 to 63 bytes"},
      {{"upload", dir.file("not.wav"), "--as", ""}, "1 to 63 bytes"},
      {{"record", "0", dir.file("r.wav")}, "SECONDS"},
      // Not a number of seconds at all, though it parses as a double.
      {{"record", "nan", dir.file("r.wav")}, "SECONDS: a length from 0.001"},
      {{"record", "NaN", dir.file("r.wav")}, "SECONDS"},
      {{"record", "inf", dir.file("r.wav")}, "SECONDS"},
      {{"record", "-1", dir.file("r.wav")}, "SECONDS"},
      {{"record", "1e300", dir.file("r.wav")}, "SECONDS"},
      // A capture that holds no audio: nothing to record.
      {{"record", "5", dir.file("r.wav"), "--audio", dir.file("empty.bin")},
       "empty.bin holds no audio"},
      {{"record", "5", dir.file("r.wav"), "--audio", dir.file("three.raw")},
       "three.raw holds no audio"},
      // Standard input is /dev/null here: it ends at once.
      {{"record", "5", dir.file("r.wav"), "--audio", "-"},
       "standard input holds no audio"},
      {{"record", "2", dir.file("nofolder/r.wav")}, "does not exist"},
      {{"record", "2", dir.file("r.wav"), "--no-dtmf"}, "--play"},
      {{"analyze", dir.file("missing.wav")}, "cannot open"},
      {{"inspect", dir.file("missing.wav")}, "cannot open"},
      {{"inspect"}, "FILE is required"},
      {{"analyze", dir.file("not.wav")}, "not a WAV file"},
      {{"play", "loudly"}, "loudly"},
      {{"dance"}, "dance"},
      {{"digit"}, "D is required"},
      {{}, "subcommand is required"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args{"--port", dir.file("no-such-port")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    RunResult r = run(greetbox(args));
    SCOPED_TRACE(::testing::PrintToString(k.args));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
  }
}

TEST(Cli, EachCommandsHelpSaysWhatItSendsAndWhatItPrints) {
  for (const char* cmd :
       {"ping", "play", "tones", "stop", "select", "digit", "volume", "upload",
        "record", "analyze", "inspect", "describe"}) {
    RunResult r = run(greetbox({cmd, "--help"}));
    SCOPED_TRACE(cmd);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Sends:")) << r.out;
    EXPECT_TRUE(contains(r.out, "Prints:")) << r.out;
    EXPECT_TRUE(contains(r.out, "Exit status")) << r.out;
  }
}

TEST(Cli, NoDeviceOrNoAnswerExits3) {
  harness::TempDir dir;
  // The link a device left behind when it stopped.
  fs::create_symlink("/dev/pts/nonexistent", dir.file("stale-link"));
  FakePeer silent;  // a port that is open but never answers
  struct Case {
    std::string port;
    std::vector<std::string> cmd;
    const char* says;
  };
  const Case cases[] = {
      {dir.file("nobody"), {"ping"}, "no device"},
      {dir.file("stale-link"), {"play"}, "no device"},
      {"/dev/null", {"ping"}, "not a serial port"},
      {silent.path(), {"ping"}, "no answer"},
      {silent.path(), {"stop"}, "no answer"},
      {silent.path(), {"volume", "50%"}, "no answer"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args{"--port", k.port};
    args.insert(args.end(), k.cmd.begin(), k.cmd.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run(greetbox(args));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
  }
  EXPECT_EQ(silent.received(), "PSPV\x80");
}

TEST(Cli, ASecondClientIsToldThePortIsBusyAndSendsNothing) {
  FakePeer peer;
  peer.replyAfter(1, "p");
  {
    greetbox::Port held = greetbox::Port::open(peer.path());
    RunResult r = run(greetbox({"--port", peer.path(), "ping"}));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "port busy")) << r.err;
    EXPECT_EQ(peer.received(), "");
  }
  RunResult r = run(greetbox({"--port", peer.path(), "ping"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "reply \"p\" from " + peer.path())) << r.out;
}

TEST(Cli, DeviceErrorReplyExits1) {
  FakePeer peer;
  peer.replyAfter(3 + 5, "e");
  RunResult r = run(greetbox({"--port", peer.path(), "select", "x.wav"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "refused")) << r.err;
}

TEST(Cli, PortComesFromTheEnvironmentUnlessGiven) {
  FakePeer peer;
  peer.replyAfter(1, "p");
  RunResult r = run(greetbox({"ping"}), withEnv("GREETBOX_PORT", peer.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(peer.received(), "P");
  r = run(greetbox({"--port", "/nonexistent", "ping"}),
          withEnv("GREETBOX_PORT", peer.path()));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(peer.received(), "P");
}

// A recording made here: 0.5 s of a tone, then 1.1 s later three bursts of
// "9" (852 + 1477 Hz), 600 ms each, 120 ms apart.
greetbox::Pcm greetingWithNine() {
  greetbox::Pcm pcm;
  pcm.channels = 2;
  const size_t frames = 44100 * 5;
  pcm.samples.assign(2 * frames, 0);
  auto put = [&](double from, double to, auto sample) {
    for (size_t i = static_cast<size_t>(from * 44100);
         i < static_cast<size_t>(to * 44100); ++i) {
      int16_t v = static_cast<int16_t>(std::lround(sample(i / 44100.0)));
      pcm.samples[2 * i] = pcm.samples[2 * i + 1] = v;
    }
  };
  put(0.2, 0.7, [](double t) { return 8000 * std::sin(2 * M_PI * 440 * t); });
  for (int b = 0; b < 3; ++b) {
    double s = 1.8 + 0.72 * b;
    put(s, s + 0.6, [](double t) {
      return 16383 *
             (std::sin(2 * M_PI * 852 * t) + std::sin(2 * M_PI * 1477 * t));
    });
  }
  return pcm;
}

TEST(Cli, AnalyzePrintsTheTimelineAsTextAndJsonAndPlotsIt) {
  harness::TempDir dir;
  std::string err;
  ASSERT_TRUE(greetbox::writeWav(dir.file("rec.wav"), greetingWithNine(), err));
  RunResult text = run(greetbox(
      {"analyze", dir.file("rec.wav"), "--plot", dir.file("rec.png")}));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "   0.200    0.700    0.500        -  sound"))
      << text.out;
  EXPECT_TRUE(contains(text.out,
                       "   1.800    2.400    0.600    1.100  DTMF 9  852+1477 "
                       "Hz"))
      << text.out;
  EXPECT_TRUE(contains(text.out, "   2.520    3.120    0.600    0.120  DTMF 9"))
      << text.out;
  EXPECT_TRUE(contains(text.out, "1 sound segment, 3 DTMF bursts: 999"))
      << text.out;
  const std::vector<uint8_t> png = dir.read("rec.png");
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");

  RunResult json = run(greetbox({"analyze", "--json", dir.file("rec.wav")}));
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["digits"], "999");
  ASSERT_EQ(doc["events"].size(), 4u);
  EXPECT_EQ(doc["events"][0]["type"], "sound");
  EXPECT_TRUE(doc["events"][0]["gap"].is_null());
  for (int i = 1; i <= 3; ++i) {
    const auto& e = doc["events"][i];
    EXPECT_EQ(e["type"], "dtmf");
    EXPECT_EQ(e["digit"], "9");
    EXPECT_NEAR(e["length"].get<double>(), 0.600, 0.002);
    EXPECT_EQ(e["row_hz"], 852);
    EXPECT_EQ(e["col_hz"], 1477);
    EXPECT_NEAR(e["gap"].get<double>(), i == 1 ? 1.100 : 0.120, 0.002);
  }
}

}  // namespace
}  // namespace client_test
