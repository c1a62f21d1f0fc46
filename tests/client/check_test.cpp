// The measurements behind `greetbox check`: the greeting channel's
// arithmetic against the device's numbers, a greeting found in a recording
// (and each way it can differ), and the stream's gaps told apart from a
// reader that was late.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "check_measure.h"
#include "wav.h"
#include "wav_inspect.h"

namespace client_test {
namespace {

using namespace greetbox::check;
using greetbox::Pcm;

TEST(CheckGain, MultipliersAreTheMixersOwn) {
  // Gain g is stored as g x 65536 truncated: 1.0 gives 65536, 0.7 gives
  // 45875, 0 gives 0; a level is its byte over 255 in single precision.
  EXPECT_EQ(powerUpVolume().multiplier, 45875);
  const struct {
    uint8_t level;
    int32_t multiplier;
  } levels[] = {{255, 65536}, {128, 32896}, {32, 8224},  {1, 257},
                {0, 0},       {179, 46003}, {178, 45746}};
  for (const auto& l : levels)
    EXPECT_EQ(volumeOfLevel(l.level).multiplier, l.multiplier) << +l.level;
  // The power-up gain lies between two levels, 179 the nearer.
  EXPECT_EQ(nearestLevel(kPowerUpGain), 179);
  EXPECT_EQ(allVolumes().size(), 257u);
}

TEST(CheckGain, ScalingRoundsDownAndPassesFullGainUnchanged) {
  const struct {
    int16_t in;
    int32_t multiplier;
    int16_t out;
  } cases[] = {{-32768, 65536, -32768},
               {32767, 65536, 32767},
               {1, 32896, 0},
               {-1, 32896, -1},
               {32767, 45875, 22936},
               {-32768, 45875, -22938},
               {1000, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(scaled(c.in, c.multiplier), c.out)
        << c.in << " x " << c.multiplier;
}

// `file` through the greeting channel at `v`, behind `lead` frames of
// silence and followed by `tail`, as the stream carries it.
Pcm played(const Pcm& file, const Volume& v, size_t lead, size_t tail) {
  Pcm rec;
  rec.samples.assign(2 * lead, 0);
  const size_t ch = static_cast<size_t>(file.channels);
  for (size_t i = 0; i < file.frames(); ++i) {
    rec.samples.push_back(scaled(file.samples[i * ch], v.multiplier));
    rec.samples.push_back(
        scaled(file.samples[i * ch + (ch - 1)], v.multiplier));
  }
  rec.samples.insert(rec.samples.end(), 2 * tail, 0);
  return rec;
}

TEST(CheckGreeting, FoundBitForBitAtItsVolume) {
  const Pcm file = testGreeting();
  const Pcm rec = played(file, volumeOfLevel(128), 1234, 500);
  const GreetingMatch m = matchGreeting(rec, 0, file, 0, allVolumes());
  ASSERT_TRUE(m.found);
  EXPECT_TRUE(m.exact);
  EXPECT_EQ(m.volume.level, 128);
  EXPECT_EQ(m.offset, 1234u);
  EXPECT_EQ(m.compared, file.frames());
  // The power-up gain, which no level gives, is told apart too.
  const GreetingMatch p = matchGreeting(played(file, powerUpVolume(), 10, 10),
                                        0, file, 0, allVolumes());
  EXPECT_TRUE(p.exact);
  EXPECT_EQ(p.volume.level, -1);
}

TEST(CheckGreeting, EveryWayOfDifferingIsFound) {
  const Pcm file = testGreeting();
  const Pcm good = played(file, volumeOfLevel(255), 300, 300);
  const size_t cut = 300 + 40000;  // a frame in the middle of the greeting

  Pcm dropped = good;  // one audio block lost on the way
  dropped.samples.erase(dropped.samples.begin() + 2 * cut,
                        dropped.samples.begin() + 2 * (cut + 128));
  Pcm swapped = good;  // left and right the other way round
  for (size_t i = 0; i < swapped.frames(); ++i)
    std::swap(swapped.samples[2 * i], swapped.samples[2 * i + 1]);
  Pcm quieter = good;  // a path that takes 1 % off the level
  for (int16_t& s : quieter.samples)
    s = static_cast<int16_t>(std::lround(s * 0.99));
  Pcm other = file;  // another greeting: the sweep's channel reversed
  for (size_t i = 0; i < other.frames(); ++i)
    other.samples[2 * i] = file.samples[2 * (file.frames() - 1 - i)];

  const struct {
    const char* what;
    Pcm rec;
    double minSnr, maxSnr;
  } cases[] = {
      {"a lost block", dropped, -100, 20},
      {"channels swapped", swapped, -100, 10},
      {"a level 1 % off", quieter, 40, 90},
      {"another greeting", played(other, volumeOfLevel(255), 300, 300), -100,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const GreetingMatch m = matchGreeting(c.rec, 0, file, 0, allVolumes());
    ASSERT_TRUE(m.found);
    EXPECT_FALSE(m.exact);
    EXPECT_GE(m.snrDb, c.minSnr);
    EXPECT_LE(m.snrDb, c.maxSnr);
  }
  // The lost block is where the samples start to differ.
  const GreetingMatch d = matchGreeting(dropped, 0, file, 0, allVolumes());
  EXPECT_EQ(d.firstDifference, cut - 300);
  // The quieter path keeps its gain in view.
  const GreetingMatch q = matchGreeting(quieter, 0, file, 0, allVolumes());
  EXPECT_NEAR(q.gain, 0.99, 0.001);
  // Silence holds no greeting.
  Pcm silence;
  silence.samples.assign(2 * 44100, 0);
  EXPECT_FALSE(matchGreeting(silence, 0, file, 0, allVolumes()).found);
}

TEST(CheckGreeting, TheTestGreetingIsOneTheBoardPlaysAtOnce) {
  const Pcm g = testGreeting();
  EXPECT_EQ(g.channels, 2);
  EXPECT_EQ(g.frames(), 88200u);
  int peak = 0;
  bool differ = false;
  for (size_t i = 0; i < g.frames(); ++i) {
    peak = std::max({peak, std::abs(int{g.samples[2 * i]}),
                     std::abs(int{g.samples[2 * i + 1]})});
    differ |= g.samples[2 * i] != g.samples[2 * i + 1];
  }
  EXPECT_LE(peak, 16384);  // -6 dBFS
  EXPECT_GT(peak, 14000);
  EXPECT_TRUE(differ);
  const greetbox::Playback p = greetbox::inspectWav(greetbox::wavBytes(g));
  EXPECT_TRUE(p.asIs()) << p.reason;
}

TEST(CheckSound, RunsAreJoinedAcrossShortSilences) {
  Pcm rec;
  rec.samples.assign(2 * 1000, 0);
  for (size_t f : {100, 105, 300, 301, 302, 900}) rec.samples[2 * f + 1] = 200;
  rec.samples[2 * 500] = 10;  // below the threshold
  const auto runs = soundRuns(rec, 0, 1000, 16, 10);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, 100u);
  EXPECT_EQ(runs[0].last, 105u);
  EXPECT_EQ(runs[1].frames(), 3u);
  EXPECT_EQ(runs[2].first, 900u);
  EXPECT_TRUE(soundRuns(rec, 0, 100, 16, 10).empty());
}

// The arrivals of `seconds` of a stream delivered every 2 ms at `rate`,
// each read late by up to `jitterMs`; `late(t)` adds a late reader's delay
// and `lost(t)` frames the stream lost by then.
std::vector<Arrival> arrivalsOf(double seconds, double rate, double jitterMs,
                                double (*late)(double),
                                double (*lost)(double)) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(0, jitterMs / 1000);
  std::vector<Arrival> a;
  for (double t = 0; t < seconds; t += 0.002) {
    const double frames = std::floor(t * rate - lost(t));
    a.push_back({t + jitter(rng) + late(t), static_cast<uint64_t>(frames)});
  }
  std::sort(a.begin(), a.end(), [](const Arrival& x, const Arrival& y) {
    return x.seconds < y.seconds;
  });
  return a;
}

double never(double) { return 0; }

TEST(CheckStream, GapsAreFoundAndALateReaderIsNoGap) {
  // A steady stream read with 5 ms of jitter: no gap, 44100 Hz.
  Continuity c = continuity(arrivalsOf(40, 44100, 5, never, never), 0.5, 96);
  EXPECT_EQ(c.gaps, 0u);
  EXPECT_NEAR(c.rateHz, 44100, 2);
  // A reader held up for a second catches up: its frames were late, not
  // lost.
  c = continuity(
      arrivalsOf(
          40, 44100, 5,
          [](double t) { return t > 10 && t < 11 ? 11 - t : 0.0; }, never),
      0.5, 96);
  EXPECT_EQ(c.gaps, 0u);
  // A board whose clock runs 300 ppm fast against the host's.
  c = continuity(arrivalsOf(40, 44113.23, 5, never, never), 0.5, 96);
  EXPECT_EQ(c.gaps, 0u);
  EXPECT_NEAR(c.rateHz, 44113.2, 2);
  // 400 ms skipped at 20 s, and one block lost at 30 s.
  c = continuity(arrivalsOf(40, 44100, 5, never,
                            [](double t) {
                              return (t >= 20 ? 17640.0 : 0.0) +
                                     (t >= 30 ? 128.0 : 0.0);
                            }),
                 0.5, 96);
  EXPECT_EQ(c.gaps, 2u);
  EXPECT_NEAR(c.largestGapMs, 400, 3);
  EXPECT_NEAR(c.largestGapAt, 20, 0.5);
  EXPECT_NEAR(c.lostMs, 400 + 2.9, 3);
}

}  // namespace
}  // namespace client_test
