// The audio stream's destinations as the device opens them from --audio:
// a WAV file, a FIFO with a reader that comes, falls behind and goes, and
// standard output.
#include "audio_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "sound_file.h"

namespace {

using device::AudioSink;

struct Opened {
  std::unique_ptr<AudioSink> sink;
  std::vector<std::string> notes;
};

std::unique_ptr<Opened> openSink(const std::string& audio) {
  auto o = std::make_unique<Opened>();
  std::string error;
  o->sink = AudioSink::open(
      audio, [n = &o->notes](const std::string& s) { n->push_back(s); }, error);
  EXPECT_TRUE(o->sink) << error;
  return o;
}

// A packet of 44 stereo frames (45 when `long45`), every sample distinct
// and non-zero so that a lost or shifted sample shows.
std::vector<int16_t> packet(int k, bool long45 = false) {
  return harness::rampSamples(2 * (long45 ? 45 : 44), k);
}

void send(AudioSink& s, const std::vector<int16_t>& lr, sim::Micros t) {
  s.onAudioPacket(lr.data(), lr.size() / 2, t);
}

std::vector<int16_t> readSamples(int fd) {
  std::vector<uint8_t> bytes(1 << 20);
  ssize_t n = read(fd, bytes.data(), bytes.size());
  std::vector<int16_t> out(n > 0 ? static_cast<size_t>(n) / 2 : 0);
  common::loadSamplesLE(bytes.data(), out.size(), out.data());
  return out;
}

bool contains(const std::vector<std::string>& notes, const std::string& s) {
  for (const auto& n : notes)
    if (n.find(s) != std::string::npos) return true;
  return false;
}

class AudioSinks : public ::testing::Test {
 protected:
  // A reader that leaves shows as EPIPE, as in the device.
  void SetUp() override { old_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, old_); }
  harness::TempDir dir;

 private:
  sighandler_t old_ = SIG_DFL;
};

TEST_F(AudioSinks, AWavFileHoldsEveryPacketAndItsSizes) {
  const std::string path = dir.file("rec.wav");
  auto o = openSink(path);
  EXPECT_EQ(o->sink->where(), "WAV file " + path);
  EXPECT_FALSE(o->sink->live());
  std::vector<int16_t> all;
  for (int k = 0; k < 500; ++k) {  // more than one flush of the file
    const std::vector<int16_t> p = packet(k, k % 10 == 9);
    send(*o->sink, p, k * 1000);
    all.insert(all.end(), p.begin(), p.end());
  }
  o->sink->close();
  greetbox::Pcm pcm;
  std::string error;
  ASSERT_TRUE(greetbox::readWav(path, pcm, error)) << error;
  EXPECT_EQ(pcm.channels, 2);
  EXPECT_EQ(pcm.rate, 44100);
  EXPECT_EQ(pcm.samples, all);
  EXPECT_EQ(dir.read("rec.wav").size(), 44 + 2 * all.size());
  EXPECT_TRUE(o->notes.empty());
}

TEST_F(AudioSinks, AFifoStreamsToAReaderFromWhenItComesUntilItGoes) {
  const std::string path = dir.file("audio");
  auto o = openSink(path);
  AudioSink& s = *o->sink;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(s.where(), "FIFO " + path);

  // No reader: the stream is discarded and counts as nothing lost.
  send(s, packet(0), 0);
  EXPECT_FALSE(s.live());
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A reader is looked for again only 10 ms after the last try.
  send(s, packet(1), 5000);
  EXPECT_FALSE(s.live());
  send(s, packet(2), 10000);
  EXPECT_TRUE(s.live());
  EXPECT_TRUE(contains(o->notes, "stream: a reader opened " + path));
  send(s, packet(3, true), 11000);
  s.flush();
  std::vector<int16_t> want = packet(2), p3 = packet(3, true);
  want.insert(want.end(), p3.begin(), p3.end());
  EXPECT_EQ(readSamples(reader), want);
  EXPECT_EQ(s.droppedFrames(), 0u);

  // A reader that does not read: the FIFO fills, and what does not fit is
  // lost in whole packets, so the reader never sees a torn frame.
  for (int k = 0; k < 200; ++k) {
    send(s, packet(k), 12000 + k * 1000);
    if (k % 10 == 9) s.flush();
  }
  s.flush();
  EXPECT_GT(s.droppedFrames(), 0u);
  EXPECT_EQ(s.droppedFrames() % 44, 0u);
  int inPipe = 0;
  ASSERT_EQ(ioctl(reader, FIONREAD, &inPipe), 0);
  EXPECT_EQ(static_cast<uint64_t>(inPipe) / 4 + s.droppedFrames(), 200u * 44);
  EXPECT_EQ(inPipe % (44 * 4), 0);

  // The reader goes: the sink notes it and waits for the next one.
  close(reader);
  send(s, packet(7), 300000);
  s.flush();
  EXPECT_FALSE(s.live());
  EXPECT_TRUE(contains(o->notes, "stream: the reader closed " + path));
  o->sink->close();
  EXPECT_FALSE(dir.exists("audio")) << "the FIFO the sink made is removed";
}

TEST_F(AudioSinks, AFifoThatWasThereStaysAfterTheStream) {
  const std::string path = dir.file("theirs");
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  auto o = openSink(path);
  o->sink->close();
  EXPECT_TRUE(dir.exists("theirs"));
}

TEST_F(AudioSinks, StandardOutputTakesTheStreamUntilItIsClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  auto o = openSink("-");
  AudioSink& s = *o->sink;
  EXPECT_EQ(s.where(), "standard output");
  EXPECT_TRUE(s.live());
  send(s, packet(1), 0);
  send(s, packet(2), 1000);
  s.flush();
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::vector<int16_t> want = packet(1), p2 = packet(2);
  want.insert(want.end(), p2.begin(), p2.end());
  const std::vector<int16_t> got = readSamples(fds[0]);
  // The reader goes: the stream is discarded from then on.
  close(fds[0]);
  send(s, packet(3), 2000);
  s.flush();
  const bool liveAfter = s.live();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(liveAfter);
  EXPECT_TRUE(contains(o->notes, "standard output closed"));
}

}  // namespace
