// The upload as the host and the card see it: what lands on the card, a host
// that falls silent, and an upload beside a greeting that plays. Headers
// refused for their form and hosts that leave are in careless_host_test;
// failures on the device's side are the fault matrix of tests/reliability.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>

#include "probe.h"

namespace harness {
namespace {

const std::string kJob = uploadFile(protocol::UPLOAD_JOB_EXT);
const std::string kTmp = uploadFile(protocol::UPLOAD_TMP_EXT);

// ---- Accepted uploads ----

struct Existing {
  const char* name;
  size_t size;
};

struct AcceptCase {
  const char* name;
  std::string target;
  uint32_t size;
  std::vector<Existing> before;  // files on the card already
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class Accepted : public FirmwareTest,
                 public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(Accepted, LeavesExactlyTheSentBytesUnderTheName) {
  const AcceptCase& c = GetParam();
  for (const Existing& e : c.before) {
    std::string dir =
        std::string(e.name).substr(0, std::string(e.name).rfind('/') + 1);
    if (!dir.empty()) card.mkdir(dir);
    card.write(e.name, noise(e.size, 7));
  }
  std::vector<std::string> want = card.list();
  std::erase(want, kTmp);
  if (!card.exists(c.target)) want.push_back(c.target);
  std::sort(want.begin(), want.end());

  const std::vector<uint8_t> contents = noise(c.size, 1);
  Options o;
  // Bytes, not time: every card operation instant.
  o.latency = sim::CardLatency::uniform(0, 0);
  powerUp(o);
  b().send(cmdW(c.target, contents), ms(1000));
  ASSERT_TRUE(b().runUntil([&] { return !b().replies().empty(); }, ms(30000)));
  EXPECT_EQ(b().replyText(), "D");
  EXPECT_TRUE(card.read(c.target) == contents);
  EXPECT_EQ(card.list(), want);
  EXPECT_EQ(b().openFiles(), 0u);

  // One write per chunk of 512, the last with the rest, into the temporary
  // file of the target's folder; the only other write is the job's record
  // (the target's name, a zero byte and the size).
  const std::string tmp = uploadFile(protocol::UPLOAD_TMP_EXT, 0, c.target);
  size_t chunk = 0;
  std::string opened;
  for (const sim::CardEvent& e : b().cardEvents()) {
    if (e.op == sim::CardOp::Open) opened = e.name;
    if (e.op != sim::CardOp::Write) continue;
    if (opened == kJob) {
      EXPECT_EQ(e.bytes, c.target.size() + 5);
      continue;
    }
    ASSERT_EQ(opened, tmp);
    uint32_t left = c.size - static_cast<uint32_t>(chunk * 512);
    EXPECT_EQ(e.bytes, std::min<uint32_t>(left, 512)) << "chunk " << chunk;
    ++chunk;
  }
  EXPECT_EQ(chunk, (c.size + 511) / 512);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Accepted,
    ::testing::Values(
        AcceptCase{"OneByte", "up.bin", 1, {}},
        AcceptCase{"OneChunk", "up.bin", 512, {}},
        AcceptCase{"ChunkAndOneByte", "up.bin", 513, {}},
        AcceptCase{"Largest", "up.bin", 16777216, {}},
        AcceptCase{
            "ShorterOverLonger", "greeting.wav", 10, {{"greeting.wav", 5000}}},
        AcceptCase{"IntoAFolder", "sub/g.wav", 2000, {{"sub/other.bin", 100}}},
        AcceptCase{"OverALeftoverTemporaryFile",
                   "up.bin",
                   700,
                   {{kTmp.c_str(), 3000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A host that falls silent in the middle of a chunk ----

struct StallCase {
  const char* name;
  std::optional<Micros> restAt;  // after the second chunk's limit is reached
  char reply;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public FirmwareTest,
              public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stall, FailsAtTheFirstEmptyPollPastTheChunksLimit) {
  const StallCase& c = GetParam();
  const std::vector<uint8_t> old = noise(3000, 3);
  card.write("up.bin", old);
  const std::string contents(2048, 'x');  // no command among them
  powerUp();
  // The second chunk's read begins as the first chunk's write ends; its
  // elapsed time reads 15000 for the whole millisecond `limit` starts.
  struct FirstWrite : sim::Observer {
    Micros t = 0;
    bool temp = false;  // the temporary file is the one opened last
    std::function<void(Micros)> then;
    void onCard(sim::CardOp op, const char* name, bool, uint32_t,
                Micros at) override {
      if (op == sim::CardOp::Open) temp = std::string(name) == kTmp;
      if (op == sim::CardOp::Write && temp && t == 0) then(t = at);
    }
  } firstWrite;
  Micros limit = 0;
  firstWrite.then = [&](Micros readStart) {
    limit = (readStart / 1000 + 15000) * 1000;
    if (c.restAt) b().send(contents.substr(612), limit + *c.restAt);
  };
  b().addObserver(&firstWrite);
  const Micros t0 = ms(1000);
  b().send(cmdWHeader("up.bin", 2048) + contents.substr(0, 612), t0);
  ASSERT_TRUE(
      b().runUntil([&] { return !b().replies().empty(); }, t0 + ms(16000)));
  const Micros readStart = firstWrite.t;
  ASSERT_EQ(b().replyText(), std::string(1, c.reply));
  if (c.reply == 'D') {
    EXPECT_EQ(card.read("up.bin"), bytesOf(contents));
  } else {
    const Micros at = writtenAt(b().replies()[0]);
    // Past the limit at the first empty poll, then the temporary file is
    // closed and removed, and its job file, before the answer.
    const sim::CardLatency lat;
    EXPECT_GT(at, readStart + ms(15000));
    EXPECT_LE(at, limit + ms(1) + lat.close + 2 * lat.remove + 100);
    EXPECT_TRUE(card.read("up.bin") == old);
  }
  EXPECT_EQ(card.list(), std::vector<std::string>{"up.bin"});
  // Whatever the host sends from now on is read as commands.
  b().send("P", now() + ms(5));
  b().runFor(ms(20));
  EXPECT_EQ(b().replyText(), std::string(1, c.reply) + "p");
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, Stall,
    ::testing::Values(StallCase{"RestNeverComes", std::nullopt, 'E'},
                      StallCase{"RestAtTheLimitIsTaken", 400, 'D'},
                      StallCase{"RestJustAfterTheLimit", 1400, 'E'}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Beside a greeting that plays ----

class UploadWhilePlaying : public FirmwareTest {
 protected:
  // A three-second greeting of distinct samples; returns them.
  std::vector<int16_t> writeGreeting(const char* name, size_t n, int seed) {
    std::vector<int16_t> x = rampSamples(n, seed);
    card.write(name, monoWav(x));
    return x;
  }
  // A three-second greeting, and 256 KiB uploaded over another file half a
  // second after it started; returns the greeting's samples.
  std::vector<int16_t> uploadWhileItPlays(const Options& o) {
    const auto x = writeGreeting("greeting.wav", 3 * 44100, 0);
    card.write("other.bin", noise(1000, 6));
    powerUp(o);
    b().send("G", t0);
    b().send(cmdW("other.bin", other), t0 + ms(500));
    return x;
  }
  // Frames of the stream from the greeting's first that differ from it.
  const Micros t0 = ms(1000);
  const std::vector<uint8_t> other = noise(256 * 1024, 5);

  size_t differences(const std::vector<int16_t>& x, size_t start) {
    const auto& s = b().stream();
    size_t wrong = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      int16_t want = scaled(x[i], kGain07);
      wrong += start + i >= s.size() || s[start + i].l != want ||
               s[start + i].r != want;
    }
    return wrong;
  }
};

TEST_F(UploadWhilePlaying, KeepsTheCardApartAndTheGreetingPlaysOn) {
  const auto x = uploadWhileItPlays({});
  b().runUntil(t0 + ms(7000));
  EXPECT_EQ(b().replyText(), "D");
  EXPECT_TRUE(card.read("other.bin") == other);
  EXPECT_EQ(b().conflicts(), 0u);
  EXPECT_EQ(b().lateAudioFrames(), 0u);
  EXPECT_EQ(b().lateAudioUpdates() + b().lostAudioUpdates(), 0u);
  EXPECT_EQ(differences(x, firstSound(b().stream(), sim::frameAt(t0))), 0u);
  EXPECT_EQ(burstsOn(b(), sim::frameAt(t0 + ms(3000))).size(), 3u);
  EXPECT_EQ(state, IDLE);
}

// A card whose removes and renames take 4.5 ms, longer than an audio block:
// the interrupt held off across one loses an update or makes it too late for
// the stream. The greeting is then no longer what the card holds, and the
// board says so for every update, at the card operation that held it off.
TEST_F(UploadWhilePlaying, SlowCardOperationsLoseAudioAndTheBoardSaysSo) {
  Options o;
  o.latency.remove = o.latency.rename = 4500;
  const auto x = uploadWhileItPlays(o);
  struct Reports : sim::Observer {
    std::vector<sim::LateAudio> late;
    std::vector<sim::CardEvent> slowOps;
    void onLateAudio(const sim::LateAudio& a, Micros) override {
      late.push_back(a);
    }
    void onCard(sim::CardOp op, const char* name, bool ok, uint32_t,
                Micros t) override {
      if (op == sim::CardOp::Remove || op == sim::CardOp::Rename)
        slowOps.push_back({op, name, ok, 0, t});
    }
  } reports;
  b().addObserver(&reports);
  b().runUntil(t0 + ms(7000));
  EXPECT_EQ(b().replyText(), "D");
  EXPECT_TRUE(card.read("other.bin") == other);
  EXPECT_EQ(b().conflicts(), 0u);

  const uint64_t lost = b().lostAudioUpdates(), late = b().lateAudioUpdates();
  EXPECT_GT(lost + late, 0u);
  ASSERT_EQ(reports.late.size(), lost + late);
  uint64_t lateFrames = 0;
  for (const sim::LateAudio& a : reports.late) {
    if (a.lost) {
      EXPECT_EQ(a.frames, kBlockFrames);
    } else {
      lateFrames += a.frames;
    }
    // Each fell due while a slow operation held the interrupt off.
    EXPECT_TRUE(std::any_of(reports.slowOps.begin(), reports.slowOps.end(),
                            [&](const sim::CardEvent& e) {
                              return a.due <= e.t && a.due >= e.t - 4500;
                            }))
        << "update due at " << a.due;
  }
  EXPECT_EQ(lateFrames, b().lateAudioFrames());
  const size_t wrong =
      differences(x, firstSound(b().stream(), sim::frameAt(t0)));
  EXPECT_GT(wrong, 0u);
  std::cout << "4.5 ms removes and renames: " << lost << " updates lost, "
            << late << " late (" << lateFrames << " frames); " << wrong
            << " of " << x.size() << " greeting samples differ\n";
}

// The player keeps the file it opened: the old greeting plays to its end,
// and the next start plays the new one.
TEST_F(UploadWhilePlaying, ReplacingThePlayingFileLetsItPlayToItsEnd) {
  const auto x = writeGreeting("greeting.wav", 3 * 44100, 0);
  const std::vector<int16_t> y = rampSamples(44100, 9);
  const std::vector<uint8_t> replacement = monoWav(y);
  powerUp();
  const Micros t0 = ms(1000);
  b().send("G", t0);
  b().send(cmdW("greeting.wav", replacement), t0 + ms(500));
  b().runUntil(t0 + ms(7000));
  EXPECT_EQ(b().replyText(), "D");
  EXPECT_TRUE(card.read("greeting.wav") == replacement);
  EXPECT_EQ(card.list(), std::vector<std::string>{"greeting.wav"});
  EXPECT_EQ(b().conflicts(), 0u);
  EXPECT_EQ(differences(x, firstSound(b().stream(), sim::frameAt(t0))), 0u);
  EXPECT_EQ(burstsOn(b(), sim::frameAt(t0 + ms(3000))).size(), 3u);
  ASSERT_EQ(state, IDLE);

  const Micros t1 = now() + ms(100);
  b().send("A", t1);
  b().runUntil(t1 + ms(1500));
  EXPECT_EQ(differences(y, firstSound(b().stream(), sim::frameAt(t1))), 0u);
}

// ---- The whole chain, from host bytes to the stream ----

class Chain : public FirmwareTest {};

TEST_F(Chain, UploadSelectAndPlayAGreeting) {
  const std::vector<int16_t> x = rampSamples(22050, 4);
  powerUp();
  auto exchange = [&](const std::string& bytes) {
    size_t n = b().replies().size();
    b().send(bytes, now());
    EXPECT_TRUE(b().runUntil([&] { return b().replies().size() > n; },
                             now() + ms(10000)));
  };
  b().runUntil(ms(500));
  exchange(cmdW("hello.wav", monoWav(x)));
  exchange(cmdF("hello.wav"));
  exchange(cmdV(255));
  ASSERT_EQ(b().replyText(), "Dfv");
  const Micros t0 = now() + ms(100);
  b().send("G", t0);
  b().runUntil(t0 + ms(4000));

  const auto& s = b().stream();
  const size_t start = firstSound(s, sim::frameAt(t0));
  ASSERT_GE(s.size(), start + x.size());
  size_t wrong = 0;
  for (size_t i = 0; i < x.size(); ++i)
    wrong += s[start + i].l != x[i] || s[start + i].r != x[i];
  EXPECT_EQ(wrong, 0u);
  const auto bursts = burstsOn(b(), start + x.size());
  ASSERT_EQ(bursts.size(), 3u);
  EXPECT_EQ(bursts[0].digit, '9');
  EXPECT_EQ(state, IDLE);
}

}  // namespace
}  // namespace harness
