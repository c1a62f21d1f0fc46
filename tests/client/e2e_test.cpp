// The greetbox program against the virtual device in real time, each test
// with a card folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "client_support.h"
#include "dtmf.h"
#include "sound_file.h"

namespace client_test {
namespace {

namespace fs = std::filesystem;

// Whether some process holds a lock on the port's device, as /proc/locks
// shows it; looking does not take the lock, so it cannot race the holder.
bool portLocked(const std::string& port) {
  struct stat st;
  if (stat(port.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string id = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line))
    if (line.find("FLOCK") != std::string::npos &&
        line.find(id) != std::string::npos)
      return true;
  return false;
}

// Another program writing a byte to the port as a shell redirection does
// (`printf B > PORT`). A program with CAP_SYS_ADMIN (root, as tests often
// run) may open a port held exclusively all the same, so the capability is
// dropped first: the writer is refused for the client's hold, not let in
// for its privilege.
RunResult plainWriter(const std::string& port, char byte) {
  std::vector<std::string> argv = {
      "sh", "-c", std::string("printf ") + byte + " > " + port};
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--inh-caps=-sys_admin",
                               "--bounding-set=-sys_admin"});
  return run(argv, withTimeout(10s));
}

// Waits until `client` holds the port (its lock shows), and says whether it
// does.
bool heldBy(Background& client, const std::string& port) {
  for (int i = 0; i < 2000 && client.running() && !portLocked(port); ++i)
    std::this_thread::sleep_for(5ms);
  return portLocked(port);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualDevice::available())
      GTEST_SKIP() << "greetbox-device is not built";
    // Half a second of 440 Hz at a third of full scale.
    card.write("greeting.wav", toneWav(0.5, 440, 0.33));
    device = std::make_unique<VirtualDevice>(card.path());
  }
  RunResult gb(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), {"--port", device->port()});
    return run(greetbox(args), o);
  }
  // `seconds` of the stream with `start` (--play, --tones) sent once it
  // flows; the recording's analysis.
  greetbox::Timeline record(double seconds, const std::string& start,
                            const std::string& out) {
    RunResult r =
        gb({"record", fmt(seconds), out, "--audio", device->audio(), start});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "recorded")) << r.out;
    greetbox::Pcm pcm;
    std::string err;
    EXPECT_TRUE(greetbox::readWav(out, pcm, err)) << err;
    EXPECT_EQ(pcm.channels, 2);
    EXPECT_EQ(pcm.rate, 44100);
    EXPECT_EQ(pcm.frames(), static_cast<size_t>(seconds * 44100));
    return greetbox::analyze(pcm);
  }
  static std::string fmt(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }

  harness::TempDir card, work;
  std::unique_ptr<VirtualDevice> device;
};

TEST_F(EndToEnd, SettingsAndSequenceCommandsAreTakenAndHeard) {
  RunResult r = gb({"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("reply \"p\" from .* in [0-9.]+ ms")))
      << r.out;

  r = gb({"digit", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "active digit: 5\n");
  r = gb({"volume", "50%"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "greeting volume: level 128 of 255 (gain 0.502)\n");
  for (auto cmd : {std::vector<std::string>{"play"},
                   {"play", "--no-dtmf"},
                   {"tones"},
                   {"stop"}}) {
    r = gb(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "the device took")) << r.out;
  }

  // The digit set above sounds in the tones.
  greetbox::Timeline t = record(2.6, "--tones", work.file("tones.wav"));
  ASSERT_EQ(t.bursts.size(), 3u);
  for (const auto& b : t.bursts) EXPECT_EQ(b.digit, '5');

  // An uploaded greeting, selected, plays at the volume set above: 0.8 of
  // full scale at gain 128/255 peaks near 13150.
  card.mkdir("sub");
  work.write("loud.wav", toneWav(0.4, 1000, 0.8));
  r = gb({"upload", work.file("loud.wav"), "--as", "sub/loud.wav", "--select"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "active greeting: sub/loud.wav")) << r.out;
  EXPECT_EQ(card.read("sub/loud.wav"), work.read("loud.wav"));
  t = record(1.0, "--play", work.file("loud-rec.wav"));
  ASSERT_FALSE(t.sounds.empty());
  EXPECT_NEAR(t.sounds[0].end - t.sounds[0].start, 0.4, 0.01);
  EXPECT_NEAR(t.peakLeft, 0.8 * 32767 * 128 / 255, 40);

  r = gb({"select", "greeting.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "active greeting: greeting.wav\n");
}

TEST_F(EndToEnd, EveryExitStatus) {
  // 1: the device answers an error: the card has no folder "nofolder".
  work.write("a.wav", toneWav(0.1, 440, 0.5));
  RunResult r = gb({"upload", work.file("a.wav"), "--as", "nofolder/a.wav"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "reply \"E\"")) << r.err;
  // 2: bad usage, refused before anything is sent.
  r = gb({"digit", "D"});
  EXPECT_EQ(r.status, 2) << r.err;
  // The device still answers normally after both.
  r = gb({"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 3: once the device has stopped nobody serves the port.
  const std::string port = device->port();
  device->stop();
  for (const char* cmd : {"ping", "play"}) {
    r = run(greetbox({"--port", port, cmd}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "no device at " + port)) << r.err;
  }
  device.reset();
}

TEST_F(EndToEnd, DescribeShowsTheUsbIdentity) {
  RunResult r = gb({"describe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "pseudo-terminal served by greetbox-device"))
      << r.out;
  for (const char* s :
       {"0x16C0", "0x048A", "Teensyduino", "Teensy MIDI/Audio", "4815162"})
    EXPECT_TRUE(contains(r.out, s)) << s << "\n" << r.out;
}

// multimon-ng's DTMF decoder takes raw s16le mono at 22050 Hz: mix the
// channels, low-pass below 11 kHz and keep every other frame.
std::vector<int16_t> forMultimon(const greetbox::Pcm& pcm) {
  std::vector<double> mono(pcm.frames());
  for (size_t i = 0; i < mono.size(); ++i)
    mono[i] = (pcm.samples[2 * i] + pcm.samples[2 * i + 1]) / 2.0;
  // A windowed-sinc low-pass, cut-off 9 kHz, 63 taps.
  const int taps = 63;
  std::vector<double> h(taps);
  double sum = 0;
  for (int k = 0; k < taps; ++k) {
    double m = k - (taps - 1) / 2.0;
    double fc = 9000.0 / 44100.0;
    double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
    h[k] = sinc * (0.54 - 0.46 * std::cos(2 * M_PI * k / (taps - 1)));
    sum += h[k];
  }
  std::vector<int16_t> out;
  for (size_t i = 0; i < mono.size(); i += 2) {
    double acc = 0;
    for (int k = 0; k < taps; ++k) {
      long at = static_cast<long>(i) - k + taps / 2;
      if (at >= 0 && at < static_cast<long>(mono.size()))
        acc += h[k] * mono[at];
    }
    out.push_back(static_cast<int16_t>(
        std::clamp(std::lround(acc / sum), -32768L, 32767L)));
  }
  return out;
}

TEST_F(EndToEnd, GreetingWithDigitAnalysedAndCrossCheckedWithMultimon) {
  const std::string wav = work.file("greeting-digit.wav");
  const std::string png = work.file("greeting-digit.png");
  record(4.5, "--play", wav);

  RunResult r = run(greetbox({"analyze", wav, "--plot", png}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::cout << r.out;
  // Each event line: start, end, length, gap, what.
  std::regex line(
      R"(^ *([0-9.]+) +([0-9.]+) +([0-9.]+) +([0-9.]+|-)  (sound|DTMF (.)))");
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<std::tuple<std::string, double, double>> seen;  // what, len, gap
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    seen.emplace_back(m[5].str(), std::stod(m[3].str()),
                      m[4].str() == "-" ? -1 : std::stod(m[4].str()));
  }
  ASSERT_EQ(seen.size(), 4u) << r.out;
  EXPECT_EQ(std::get<0>(seen[0]), "sound");
  EXPECT_NEAR(std::get<1>(seen[0]), 0.500, 0.010);
  // The pause between the greeting and the first burst: one second.
  EXPECT_NEAR(std::get<2>(seen[1]), 1.0, 0.02);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(std::get<0>(seen[i]), "DTMF 9");
    EXPECT_NEAR(std::get<1>(seen[i]), 0.600, 0.005);
    if (i > 1) {
      EXPECT_NEAR(std::get<2>(seen[i]), 0.120, 0.005);
    }
  }
  EXPECT_TRUE(contains(r.out, "3 DTMF bursts: 999")) << r.out;

  // The same recording through an independent decoder.
  greetbox::Pcm pcm;
  std::string err;
  ASSERT_TRUE(greetbox::readWav(wav, pcm, err)) << err;
  std::vector<int16_t> raw = forMultimon(pcm);
  const std::string rawPath = work.file("greeting-digit.raw");
  std::ofstream(rawPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()),
             static_cast<std::streamsize>(raw.size() * 2));
  RunResult mm =
      run({"/usr/bin/multimon-ng", "-q", "-a", "DTMF", "-t", "raw", rawPath});
  ASSERT_EQ(mm.status, 0) << mm.err;
  std::regex dtmf("DTMF: (.)");
  std::string digits;
  for (auto it = std::sregex_iterator(mm.out.begin(), mm.out.end(), dtmf);
       it != std::sregex_iterator(); ++it)
    digits += (*it)[1].str();
  EXPECT_EQ(digits, "999") << mm.out;

  auto picture = work.read("greeting-digit.png");
  ASSERT_GT(picture.size(), 1000u);
  // Kept beside the test for people to look at.
  fs::copy_file(png, fs::path(GREETBOX_TEST_OUTPUT) / "greeting-digit.png",
                fs::copy_options::overwrite_existing);
}

TEST_F(EndToEnd, A16MiBUploadArrivesWholeWhileOtherWritersAreRefused) {
  const std::vector<uint8_t> big = harness::noise(16 * 1024 * 1024, 1);
  work.write("big.bin", big);
  // With the port free, a plain writer gets in: what follows is the hold.
  RunResult free = plainWriter(device->port(), 'S');
  ASSERT_EQ(free.status, 0) << free.err;
  Background upload(greetbox({"--port", device->port(), "upload", "--raw",
                              work.file("big.bin")}),
                    withTimeout(120s));
  // Once the upload holds the port, another client is refused at once. Wait
  // for the lock first: a ping that came earlier would take the port from
  // the upload instead.
  ASSERT_TRUE(heldBy(upload, device->port()))
      << "the upload never held the port";
  RunResult second = gb({"ping"});
  EXPECT_EQ(second.status, 3) << second.err;
  EXPECT_TRUE(contains(second.err, "port busy")) << second.err;
  // A plain program's write would have gone into the upload's contents.
  RunResult writer = plainWriter(device->port(), 'G');
  EXPECT_NE(writer.status, 0);
  EXPECT_TRUE(contains(writer.err, "Device or resource busy")) << writer.err;

  RunResult r = upload.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  std::cout << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(
          R"(uploaded 16777216 bytes as "big.bin" in ([0-9.]+) s \(([0-9.]+) MB/s\))")))
      << r.out;
  EXPECT_LT(std::stod(m[1].str()), 40.0) << "the device allows 60 s";
  const std::vector<uint8_t> stored = card.read("big.bin");
  EXPECT_TRUE(stored == big) << "the card file differs";
  EXPECT_EQ(gb({"ping"}).status, 0);
  // The client gave the port up when it was done.
  EXPECT_EQ(plainWriter(device->port(), 'S').status, 0);
}

// A client stopped by Ctrl-C in the middle of an upload gives the port up:
// the next program can open it. (What the device makes of the upload is
// the real-time test's, tests/device/realtime_test.py.)
TEST_F(EndToEnd, AClientStoppedByASignalGivesThePortUp) {
  work.write("big.bin", harness::noise(16 * 1024 * 1024, 2));
  Background upload(greetbox({"--port", device->port(), "upload", "--raw",
                              work.file("big.bin")}),
                    withTimeout(120s));
  ASSERT_TRUE(heldBy(upload, device->port()));
  ASSERT_EQ(plainWriter(device->port(), 'S').status, 2) << "not held";
  ASSERT_EQ(kill(upload.pid(), SIGINT), 0);
  RunResult r = upload.wait();
  EXPECT_EQ(r.status, -1) << "ended by the signal, not by the upload";
  RunResult writer = plainWriter(device->port(), 'P');
  EXPECT_EQ(writer.status, 0) << writer.err;
}

}  // namespace
}  // namespace client_test
