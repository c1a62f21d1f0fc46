// The WAV player: which files play, which play as silence while their data
// is read through, which stop at once; when isPlaying turns true and false;
// and that the file's samples reach the USB stream unchanged at gain 1.0.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "little_endian.h"
#include "stand_in.h"
#include "wav_inspect.h"

namespace platformtest {
namespace {

using harness::makeWav;
using harness::pcm16;
using harness::rampSamples;
using harness::WavSpec;

enum class Outcome { Plays, Silent, Stops };

struct WavCase {
  std::string label;
  std::vector<uint8_t> file;
  Outcome outcome;
  std::vector<sim::Frame> frames;  // Plays: what reaches the stream
  size_t dataBytes = 0;            // Silent: the data read through
  double onWithinPeriods = 1.0;    // isPlaying true this long after play
};

void PrintTo(const WavCase& c, std::ostream* os) { *os << c.label; }

class WavPlayer : public BoardTest {
 protected:
  // Plays `name` from the loop at 500 ms and watches the player from every
  // pass until `until`.
  void run(const char* name, Micros until) {
    StandIn::setup = startAudioAndCard;
    powerUp();
    g = std::make_unique<Graph>();
    StandIn::loop = [this, name] {
      if (!played && b().now() >= ms(500)) {
        played = true;
        playedAt = b().now();
        playResult = g->player.play(name);
      }
      if (!played) return;
      bool p = g->player.isPlaying();
      if (p != wasPlaying) changes.push_back({b().now(), p});
      wasPlaying = p;
      if (!closedAt && b().playerFiles() == 0) closedAt = b().now();
    };
    b().runUntil(until);
    ASSERT_TRUE(played);
    ASSERT_FALSE(b().halted());
  }
  void TearDown() override {
    BoardTest::TearDown();  // the board goes first: nodes have no way out
    g.reset();
  }
  double periodsAfterPlay(Micros t) const { return (t - playedAt) / kBlockUs; }
  // Whether `t` falls in the given block period after play (counted from
  // 1), give or take the loop pass that sees the change.
  void expectInPeriod(Micros t, uint64_t period, const char* what) const {
    const double p = periodsAfterPlay(t);
    EXPECT_GT(p, period - 1.0) << what << " in period " << period;
    EXPECT_LE(p, period + 0.05) << what << " in period " << period;
  }

  std::unique_ptr<Graph> g;
  bool played = false, playResult = false, wasPlaying = false;
  Micros playedAt = 0;
  std::optional<Micros> closedAt;
  std::vector<std::pair<Micros, bool>> changes;
};

std::vector<sim::Frame> monoFrames(const std::vector<int16_t>& s) {
  std::vector<sim::Frame> f;
  for (int16_t x : s) f.push_back({x, x});
  return f;
}

std::vector<sim::Frame> stereoFrames(const std::vector<int16_t>& s) {
  std::vector<sim::Frame> f;
  for (size_t i = 0; i + 1 < s.size(); i += 2) f.push_back({s[i], s[i + 1]});
  return f;
}

WavSpec monoSpec(size_t n, int seed = 1) {
  WavSpec w;
  w.data = pcm16(rampSamples(n, seed));
  return w;
}

WavCase plays(std::string label, const WavSpec& w, double onWithin = 1.0) {
  WavCase c{std::move(label), makeWav(w), Outcome::Plays, {}, 0, onWithin};
  // Whole frames of the data that the file really holds.
  const size_t frameBytes = 2u * w.channels;
  WavSpec whole = w;
  whole.truncateTo = SIZE_MAX;
  const size_t dataStart = makeWav(whole).size() - w.data.size();
  size_t present = std::min(c.file.size() - std::min(c.file.size(), dataStart),
                            w.data.size());
  std::vector<int16_t> s;
  for (size_t i = 0; i + 1 < present / frameBytes * frameBytes; i += 2)
    s.push_back(static_cast<int16_t>(common::loadLE16(&w.data[i])));
  c.frames = w.channels == 1 ? monoFrames(s) : stereoFrames(s);
  return c;
}

WavCase silent(std::string label, const WavSpec& w) {
  return {std::move(label), makeWav(w), Outcome::Silent, {},
          w.data.size(),    1.0};
}

WavCase stops(std::string label, std::vector<uint8_t> file) {
  return {std::move(label), std::move(file), Outcome::Stops, {}, 0, 1.0};
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  common::storeLE32(&v[at], x);
}

// A chunk put right after "WAVE", before "fmt ".
std::vector<uint8_t> withChunkFirst(std::vector<uint8_t> f,
                                    const std::string& id, uint32_t size) {
  std::vector<uint8_t> chunk(id.begin(), id.end());
  chunk.resize(8 + size + (size & 1u), 0);
  put32(chunk, 4, size);
  f.insert(f.begin() + 12, chunk.begin(), chunk.end());
  put32(f, 4, static_cast<uint32_t>(f.size() - 8));
  return f;
}

// "data" with its samples, and only then "fmt ".
std::vector<uint8_t> dataBeforeFmt() {
  std::vector<uint8_t> plain = makeWav(monoSpec(3000));
  std::vector<uint8_t> f(plain.begin(), plain.begin() + 12);
  f.insert(f.end(), plain.begin() + 36, plain.end());         // "data" chunk
  f.insert(f.end(), plain.begin() + 12, plain.begin() + 36);  // "fmt " chunk
  return f;
}

std::vector<WavCase> cases() {
  std::vector<WavCase> c;
  c.push_back(plays("Mono16At44100", monoSpec(3000)));
  {
    WavSpec w;
    w.channels = 2;
    w.data = pcm16(rampSamples(2 * 2500, 7));
    c.push_back(plays("Stereo16At44100", w));
  }
  for (uint32_t fmt : {18u, 17u, 40u}) {
    WavSpec w = monoSpec(2000);
    w.fmtSize = fmt;
    c.push_back(plays("FmtOf" + std::to_string(fmt) + "Bytes", w));
  }
  {
    WavSpec w = monoSpec(2000);
    w.chunksBefore = {{"LIST", 26}, {"LIST", 101}, {"fact", 4}, {"empt", 0}};
    c.push_back(plays("ListChunksBeforeData", w));
  }
  c.push_back(plays("ChunkBeforeFmt", monoSpec(2000)));
  c.back().file = withChunkFirst(c.back().file, "JUNK", 301);
  {
    WavSpec w = monoSpec(2000);
    w.chunksBefore = {{"JUNK", 40960}};
    // 80 pieces of 512 bytes go by, one per block period, before the data.
    c.push_back(plays("FortyKilobytesBeforeData", w, 82.0));
  }
  {
    WavSpec w = monoSpec(777);
    w.data.push_back(0x55);  // half a sample at the end
    c.push_back(plays("DataOfOddLength", w));
  }
  {
    WavSpec w = monoSpec(10000);
    w.truncateTo = 44 + 2 * 3000 + 1;  // 3000 samples and a stray byte
    c.push_back(plays("CutShortInTheData", w));
  }
  {
    WavSpec w = monoSpec(3000);
    w.dataSize = 2 * 3000 + 64;  // the size runs past the end of the file
    c.push_back(plays("DataSizePastEndOfFile", w));
  }
  {
    WavSpec w = monoSpec(0);
    w.bits = 8;
    w.data.assign(30000, 0x80);
    c.push_back(silent("EightBitMono", w));
  }
  {
    WavSpec w = monoSpec(0);
    w.bits = 8;
    w.channels = 2;
    w.rate = 22050;
    w.data.assign(20001, 0x10);
    c.push_back(silent("EightBitStereoAt22050", w));
  }
  {
    WavSpec w = monoSpec(15000);
    w.rate = 22050;
    c.push_back(silent("Mono16At22050", w));
  }
  {
    WavSpec w = monoSpec(0);
    w.rate = 11025;
    w.channels = 2;
    w.data = pcm16(rampSamples(2 * 5000, 3));
    c.push_back(silent("Stereo16At11025", w));
  }
  {
    WavSpec w = monoSpec(3000);
    w.rate = 48000;
    c.push_back(stops("Mono16At48000", makeWav(w)));
  }
  {
    WavSpec w = monoSpec(3000);
    w.bits = 24;
    c.push_back(stops("TwentyFourBit", makeWav(w)));
  }
  {
    WavSpec w = monoSpec(3000);
    w.formatTag = 3;  // IEEE float
    w.bits = 32;
    c.push_back(stops("FloatFormatTag", makeWav(w)));
  }
  {
    WavSpec w = monoSpec(3000);
    w.formatTag = 0xFFFE;  // extensible, even though it holds 16-bit PCM
    w.fmtSize = 40;
    c.push_back(stops("ExtensibleFormatTag", makeWav(w)));
  }
  for (uint16_t ch : {0, 3}) {
    WavSpec w = monoSpec(3000);
    w.channels = ch;
    c.push_back(stops("Channels" + std::to_string(ch), makeWav(w)));
  }
  for (uint32_t fmt : {14u, 41u}) {
    WavSpec w = monoSpec(3000);
    w.fmtSize = fmt;
    c.push_back(stops("FmtOf" + std::to_string(fmt) + "Bytes", makeWav(w)));
  }
  {
    WavSpec w = monoSpec(3000);
    w.riff = false;
    c.push_back(stops("NotRiff", makeWav(w)));
  }
  {
    auto f = makeWav(monoSpec(3000));
    std::memcpy(f.data() + 8, "AVI ", 4);
    c.push_back(stops("RiffButNotWave", f));
  }
  c.push_back(stops("DataBeforeFmt", dataBeforeFmt()));
  {
    WavSpec w = monoSpec(3000);
    w.truncateTo = 30;
    c.push_back(stops("CutShortInTheHeader", makeWav(w)));
  }
  c.push_back(stops("Empty", {}));
  c.push_back(
      stops("TextFile", harness::bytesOf("hello, this is not a sound\n")));
  return c;
}

class WavTable : public WavPlayer,
                 public ::testing::WithParamInterface<WavCase> {};

TEST_P(WavTable, PlaysPlaysSilenceOrStopsAtOnce) {
  const WavCase& c = GetParam();
  dir.write("f.wav", c.file);
  run("f.wav", ms(3000));
  ASSERT_TRUE(playResult) << "the file exists and opens";
  const auto& s = b().stream();
  const size_t playFrame = sim::frameAt(playedAt);

  // The client's inspect works the same out from the file alone: the
  // outcome, the period in which the player reaches the data and the one
  // in which it lets the file go.
  const greetbox::Playback predicted = greetbox::inspectWav(c.file);
  const auto predictedOutcome =
      predicted.outcome == greetbox::Playback::Outcome::kPlays ? Outcome::Plays
      : predicted.outcome == greetbox::Playback::Outcome::kSilent
          ? Outcome::Silent
          : Outcome::Stops;
  EXPECT_EQ(predictedOutcome, c.outcome) << predicted.reason;

  if (c.outcome == Outcome::Stops) {
    ASSERT_TRUE(closedAt);
    expectInPeriod(*closedAt, predicted.endPeriod, "inspect's stop");
    EXPECT_TRUE(changes.empty()) << "isPlaying must never turn true";
    ASSERT_TRUE(closedAt);
    EXPECT_LE(periodsAfterPlay(*closedAt), 1.0) << "stops at the first update";
    EXPECT_EQ(harness::nonZeroFrames(s, playFrame), 0u);
    return;
  }

  ASSERT_EQ(changes.size(), 2u) << "true once, then false";
  const auto [tOn, on] = changes[0];
  const auto [tOff, off] = changes[1];
  ASSERT_TRUE(on);
  ASSERT_FALSE(off);
  EXPECT_LE(periodsAfterPlay(tOn), c.onWithinPeriods);
  EXPECT_GE(periodsAfterPlay(tOn), c.onWithinPeriods - 3.0);
  ASSERT_TRUE(closedAt);
  EXPECT_EQ(*closedAt, tOff);
  expectInPeriod(tOn, predicted.startPeriod, "inspect's start");
  expectInPeriod(tOff, predicted.endPeriod, "inspect's end");
  if (c.outcome == Outcome::Plays) {
    EXPECT_EQ(predicted.frames, c.frames.size());
  }

  if (c.outcome == Outcome::Silent) {
    EXPECT_EQ(harness::nonZeroFrames(s), 0u);
    // The data goes by at one 512-byte piece per block period.
    const double periods = (tOff - tOn) / kBlockUs;
    EXPECT_NEAR(periods, c.dataBytes / 512.0, 1.5);
    return;
  }

  // The samples start on the frame of the update that found the data, one
  // output queue later, and reach the stream unchanged; nothing sounds
  // before or after them.
  const size_t first = harness::firstSound(s, playFrame);
  ASSERT_LE(first + c.frames.size(), s.size());
  const size_t made = first - delayFrames();
  EXPECT_GE(made, playFrame);
  EXPECT_LE(periodsAfterPlay(sim::timeOfFrame(made)), c.onWithinPeriods);
  EXPECT_EQ(harness::nonZeroFrames(s, 0, first), 0u);
  size_t wrong = 0;
  for (size_t i = 0; i < c.frames.size(); ++i)
    if (s[first + i].l != c.frames[i].l || s[first + i].r != c.frames[i].r) {
      if (wrong++ == 0)
        ADD_FAILURE() << "frame " << i << ": " << s[first + i].l << ","
                      << s[first + i].r << " instead of " << c.frames[i].l
                      << "," << c.frames[i].r;
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(harness::nonZeroFrames(s, first + c.frames.size()), 0u);
  // isPlaying turns false with the update that makes the last samples.
  const size_t blocks = (c.frames.size() + 127) / 128;
  EXPECT_NEAR(tOff, sim::timeOfFrame(made + 128 * (blocks - 1)), 1.0);
  EXPECT_EQ(b().lateAudioFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, WavTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

TEST_F(WavPlayer, MissingFileIsNotPlayed) {
  dir.mkdir("folder.wav");
  for (const char* name : {"absent.wav", "folder.wav", ""}) {
    played = false;
    changes.clear();
    run(name, ms(700));
    EXPECT_FALSE(playResult) << name;
    EXPECT_TRUE(changes.empty()) << name;
    EXPECT_FALSE(g->player.isPlaying());
    BoardTest::TearDown();
    g.reset();
  }
}

TEST_F(WavPlayer, StopEndsPlaybackAtOnceAndPlayRestarts) {
  WavSpec w = monoSpec(44100);
  dir.write("long.wav", makeWav(w));
  dir.write("other.wav", makeWav(monoSpec(1000, 9)));
  StandIn::setup = startAudioAndCard;
  powerUp();
  g = std::make_unique<Graph>();
  inLoop([&] { ASSERT_TRUE(g->player.play("long.wav")); });
  b().runFor(ms(100));
  Micros stoppedAt = 0;
  inLoop([&] {
    ASSERT_TRUE(g->player.isPlaying());
    g->player.stop();
    stoppedAt = b().now();
    EXPECT_FALSE(g->player.isPlaying());
    g->player.stop();  // already stopped: nothing happens
    EXPECT_FALSE(g->player.isPlaying());
  });
  b().runFor(ms(100));
  const auto& s = b().stream();
  const size_t cut = sim::frameAt(stoppedAt) + delayFrames();
  EXPECT_GT(harness::nonZeroFrames(s, cut - 128, cut), 100u);
  // The block in flight may finish; nothing after it.
  EXPECT_EQ(harness::nonZeroFrames(s, cut + 128), 0u);

  // play() while a file plays closes it and starts the new one.
  inLoop([&] { ASSERT_TRUE(g->player.play("long.wav")); });
  b().runFor(ms(50));
  Micros switchedAt = 0;
  inLoop([&] {
    switchedAt = b().now();
    ASSERT_TRUE(g->player.play("other.wav"));
    EXPECT_FALSE(g->player.isPlaying())
        << "the new file's data is not reached yet";
  });
  b().runFor(ms(200));
  const auto other = rampSamples(1000, 9);
  const size_t switched = sim::frameAt(switchedAt) + delayFrames();
  size_t first = switched;
  while (first < s.size() && s[first].l != other[0]) ++first;
  ASSERT_LT(first + 1000, s.size());
  EXPECT_LE(first - switched, 128u + 1);
  EXPECT_EQ(harness::channel(s, 0, first, first + 1000), other);
  EXPECT_EQ(harness::nonZeroFrames(s, first + 1000), 0u);
  EXPECT_FALSE(g->player.isPlaying());

  // A play() that cannot open its file still stops the one in play.
  inLoop([&] { ASSERT_TRUE(g->player.play("long.wav")); });
  b().runFor(ms(50));
  Micros failedAt = 0;
  inLoop([&] {
    ASSERT_TRUE(g->player.isPlaying());
    failedAt = b().now();
    EXPECT_FALSE(g->player.play("absent.wav"));
    EXPECT_FALSE(g->player.isPlaying());
  });
  b().runFor(ms(100));
  EXPECT_EQ(
      harness::nonZeroFrames(s, sim::frameAt(failedAt) + delayFrames() + 128),
      0u);
  EXPECT_EQ(b().playerFiles(), 0u);  // its file closed
}

// Malformed headers of every kind: random bytes over a valid header, random
// sizes, random cuts. None may crash, hang or read out of bounds (the
// sanitizer build runs this too); each ends within the time its file takes.
TEST_F(WavPlayer, MalformedHeadersNeverCrashOrHang) {
  std::mt19937 rng(20240611);
  WavSpec w;
  w.channels = 2;
  w.data = pcm16(rampSamples(2 * 600, 5));
  w.chunksBefore = {{"LIST", 30}};
  const std::vector<uint8_t> good = makeWav(w);
  const uint32_t sizes[] = {
      0,  1,   2,   3,          15,         16,         17,        40,
      41, 511, 512, 0x7FFFFFFF, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF};
  for (int i = 0; i < 150; ++i) {
    std::vector<uint8_t> f = good;
    const int kind = i % 3;
    if (kind == 0) {  // random bytes in the header
      for (int k = 0; k < 6; ++k) f[rng() % 90] = static_cast<uint8_t>(rng());
    } else if (kind == 1) {  // a chunk size field from the awkward list
      const size_t fields[] = {4, 16, 40, 50 + 30};
      put32(f, fields[rng() % 4], sizes[rng() % std::size(sizes)]);
    } else {  // a cut anywhere, sometimes with a bad size as well
      f.resize(rng() % f.size());
      if (f.size() > 20) put32(f, 16, sizes[rng() % std::size(sizes)]);
    }
    dir.write("bad.wav", f);
    played = false;
    changes.clear();
    closedAt.reset();
    run("bad.wav", ms(900));
    SCOPED_TRACE("variant " + std::to_string(i));
    ASSERT_TRUE(closedAt) << "the player is still busy with a file of "
                          << f.size() << " bytes";
    EXPECT_FALSE(g->player.isPlaying());
    // inspect foresees when the player lets each of them go, and when it
    // reaches the data of those it plays.
    const greetbox::Playback predicted = greetbox::inspectWav(f);
    expectInPeriod(*closedAt, predicted.endPeriod, "inspect's end");
    if (!changes.empty()) {
      expectInPeriod(changes[0].first, predicted.startPeriod,
                     "inspect's start");
    } else if (predicted.outcome != greetbox::Playback::Outcome::kStops) {
      EXPECT_EQ(predicted.endPeriod, predicted.startPeriod)
          << "only data over within one period never shows as playing";
    }
    BoardTest::TearDown();
    g.reset();
  }
}

}  // namespace
}  // namespace platformtest
