// The greetbox program without a device: argument checks, help, exit
// statuses for no device, no answer and a busy port, and analyze on a
// recording made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client_support.h"
#include "port.h"
#include "sound_file.h"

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
  // A WAV the board plays as it is, 200 s long: 17,640,044 bytes.
  harness::WavSpec big;
  big.dataSize = 17640044 - 44;
  dir.write("big.wav", harness::makeWav(big));
  fs::resize_file(dir.file("big.wav"), 17640044);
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
      // Not a sound file, and too large to store as it is.
      {{"upload", dir.file("one.bin")}, "too large for --raw as well"},
      // The size said is the file's, not how far the client read.
      {{"upload", dir.file("big.wav")}, "the file has 17640044 bytes"},
      {{"upload", "--raw", dir.file("big.wav")}, "the file has 17640044 bytes"},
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
      {{"record", "2", dir.file("r.wav"), "--audio", "alsa:"},
       "name the ALSA device"},
      {{"record", "2", dir.file("r.wav"), "--audio", "pulse:"},
       "name the source"},
      // The copy of the card's greeting is checked before the device.
      {{"check", "--greeting", dir.file("missing.wav")}, "no such file"},
      {{"check", "--greeting", dir.file("not.wav")},
       "no greeting the board sounds"},
      {{"analyze", dir.file("missing.wav")}, "cannot open"},
      {{"inspect", dir.file("missing.wav")}, "cannot open"},
      {{"inspect"}, "FILE is required"},
      {{"analyze", dir.file("not.wav")}, "not a WAV file"},
      {{"analyze", dir.file("missing.wav"), "--floor", "6"},
       "--floor 6: use a level from -96 to 0 dBFS"},
      {{"analyze", dir.file("missing.wav"), "--floor", "nan"}, "--floor nan"},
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
        "record", "analyze", "inspect", "describe", "check"}) {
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
      {dir.file("nobody"), {"check"}, "no device"},
      // A port that is neither a virtual device's nor a board's has no
      // stream to find; nothing is sent to it.
      {silent.path(), {"check"}, "cannot tell where the stream"},
      {silent.path(),
       {"record", "1", dir.file("r.wav")},
       "cannot tell where the stream"},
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
    // Another program's hold: this test's process, as the system names it.
    greetbox::Port held = greetbox::Port::open(peer.path());
    RunResult r = run(greetbox({"--port", peer.path(), "ping"}));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "port busy: " + peer.path() +
                                    " is held by another program: client_test "
                                    "(pid " +
                                    std::to_string(getpid()) + ")"))
        << r.err;
    EXPECT_EQ(peer.received(), "");
  }
  {
    // Another greetbox, waiting for a reply that a silent port never gives.
    FakePeer silent;
    Background first(greetbox({"--port", silent.path(), "ping"}));
    for (int i = 0; i < 1000 && silent.received().empty(); ++i)
      std::this_thread::sleep_for(5ms);
    RunResult r = run(greetbox({"--port", silent.path(), "ping"}));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "port busy: another greetbox client (pid " +
                                    std::to_string(first.pid()) + ")"))
        << r.err;
    EXPECT_EQ(silent.received(), "P");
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

// An output that cannot be written whole (the disk full, here a limit on
// the size of files the client may write) leaves nothing of itself: an
// older file of that name stays as it was, and no partial file is left.
TEST(Cli, AnOutputThatFailsPartWayLeavesTheOldFileAndNothingElse) {
  harness::TempDir dir;
  greetbox::Pcm second;
  second.samples.assign(2 * 44100, 1000);
  dir.write("capture.raw", std::vector<uint8_t>(4 * 44100, 0x11));
  std::string err;
  ASSERT_TRUE(greetbox::writeWav(dir.file("rec.wav"), second, err)) << err;
  struct Case {
    const char* out;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"out.wav",
       {"record", "1", dir.file("out.wav"), "--audio",
        dir.file("capture.raw")}},
      {"out.png",
       {"analyze", dir.file("rec.wav"), "--plot", dir.file("out.png")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    dir.write(c.out, "an older file");
    // The limit makes a write fail with EFBIG instead of killing the
    // writer, as a full disk makes it fail with ENOSPC.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "trap '' XFSZ; exec prlimit --fsize=20000 "
                                  "\"$@\"",
                                  "sh"};
    const std::vector<std::string> gb = greetbox(c.args);
    argv.insert(argv.end(), gb.begin(), gb.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot write " + dir.file(c.out) +
                                    ": File too large (no partial file left "
                                    "behind)"))
        << r.err;
    EXPECT_EQ(dir.read(c.out), harness::bytesOf("an older file"));
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"capture.raw", c.out, "rec.wav"}));
    fs::remove(dir.file(c.out));
  }
}

// Ctrl-C during a recording keeps what was recorded, as a WAV file, says
// so, and ends the client as Ctrl-C ends a program.
TEST(Cli, CtrlCDuringRecordKeepsWhatWasRecorded) {
  struct Case {
    const char* label;
    size_t frames;  // written into the stream before Ctrl-C
  };
  const Case cases[] = {{"half a second in", 22050},
                        {"before the stream began", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("audio").c_str(), 0600), 0);
    // Held open, so that the stream neither ends nor waits for a writer.
    const int fifo =
        ::open(dir.file("audio").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    Background rec(greetbox(
        {"record", "10", dir.file("out.wav"), "--audio", dir.file("audio")}));
    std::vector<uint8_t> bytes(4 * c.frames);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 7);
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fifo, bytes.data() + at, bytes.size() - at);
      if (n > 0) at += static_cast<size_t>(n);
      std::this_thread::sleep_for(1ms);
    }
    // The client reads the stream (and so takes Ctrl-C as a stop), and has
    // taken everything: the pipe is empty.
    const fs::path fds = "/proc/" + std::to_string(rec.pid()) + "/fd";
    auto reading = [&] {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator(fds, ec))
        if (fs::read_symlink(fd.path(), ec) == dir.file("audio")) return true;
      return false;
    };
    for (int i = 0; i < 1000 && !reading(); ++i)
      std::this_thread::sleep_for(10ms);
    for (int queued = 1; queued > 0;) {
      std::this_thread::sleep_for(10ms);
      ASSERT_EQ(ioctl(fifo, FIONREAD, &queued), 0);
    }
    std::this_thread::sleep_for(50ms);
    kill(rec.pid(), SIGINT);
    RunResult r = rec.wait();
    ::close(fifo);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, -1) << "ended by the signal: " << r.err;
    if (c.frames == 0) {
      EXPECT_TRUE(contains(r.err,
                           "stopped by Ctrl-C before any audio arrived: "
                           "nothing recorded"))
          << r.err;
      EXPECT_FALSE(dir.exists("out.wav"));
      continue;
    }
    EXPECT_TRUE(contains(r.err,
                         "stopped by Ctrl-C after 0.500 s of 10 s; "
                         "what was recorded is kept in " +
                             dir.file("out.wav")))
        << r.err;
    EXPECT_TRUE(contains(r.out, "recorded 0.500 s")) << r.out;
    greetbox::Pcm kept;
    std::string err;
    ASSERT_TRUE(greetbox::readWav(dir.file("out.wav"), kept, err)) << err;
    ASSERT_EQ(kept.frames(), c.frames);
    EXPECT_EQ(kept.samples[1], static_cast<int16_t>(2 * 7 + (3 * 7 << 8)));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"audio", "out.wav"}));
  }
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
