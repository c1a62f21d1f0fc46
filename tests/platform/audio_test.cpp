// The audio library's engine and nodes, bit for bit and seen only through
// what they send: the sine oscillator's phase steps, levels, peaks, purity
// and phase continuity, the mixer's fixed-point gains and saturation, the
// engine's order and pacing, and the USB stream's packets.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "stand_in.h"

namespace platformtest {
namespace {

class Audio : public BoardTest {
 protected:
  // A board whose program starts the audio engine in setup.
  void powerUpAudio() {
    StandIn::setup = startAudio;
    powerUp();
  }
};

// ---- Sine ----

struct Tone {
  float hz;
  uint32_t step;
};
// The keypad's row and column frequencies and their phase steps per sample.
constexpr Tone kDtmfTones[] = {
    {697, 67881912},   {770, 74991488},   {852, 82977600},   {941, 91645448},
    {1209, 117746384}, {1336, 130115104}, {1477, 143847312},
};

// The sine at amplitude 0.5 as the library defines it: phase from 0, the
// peak 32767 * 0.5 rounded down.
int16_t idealSine(uint32_t phase) {
  double s = std::sin(2.0 * M_PI * phase / 4294967296.0);
  return static_cast<int16_t>(std::floor(16383.5 * s));
}

// An oscillator and a probe on its output.
struct Voice {
  AudioSynthWaveformSine sine;
  ProbeNode probe;
  AudioConnection cord{sine, 0, probe, 0};
};

// The phase step shows on the stream: over three seconds a step one unit
// off moves the phase by more than three sample steps' worth at the end,
// while the right one keeps every sample within one of the ideal sine.
TEST_F(Audio, SinePhaseStepsOfTheKeypadFrequencies) {
  powerUpAudio();
  std::vector<std::unique_ptr<Voice>> voices;
  for (const Tone& t : kDtmfTones) {
    voices.push_back(std::make_unique<Voice>());
    voices.back()->sine.frequency(t.hz);
    voices.back()->sine.amplitude(0.5f);
  }
  b().runUntil(ms(3300));
  for (size_t v = 0; v < voices.size(); ++v) {
    const std::vector<int16_t> x = voices[v]->probe.samples();
    ASSERT_GT(x.size(), 3u * 44100);
    uint32_t phase = 0;
    int worst = 0;
    for (int16_t sample : x) {
      worst = std::max(worst, std::abs(sample - idealSine(phase)));
      phase += kDtmfTones[v].step;
    }
    EXPECT_LE(worst, 1) << kDtmfTones[v].hz << " Hz";
  }
}

// The amplitude of a tone whose phase runs from 0 by `step` a sample: its
// correlation with the ideal sine (the rounding down adds a constant, which
// the correlation does not see).
double toneAmplitude(const std::vector<int16_t>& x, uint32_t step) {
  double xs = 0, ss = 0;
  uint32_t phase = 0;
  for (int16_t v : x) {
    const double s = std::sin(2.0 * M_PI * phase / 4294967296.0);
    xs += v * s;
    ss += s * s;
    phase += step;
  }
  return xs / ss;
}

// The amplitude as the oscillator stores it (a 16.16 magnitude, truncated,
// limited to 0 to 1) shows as the tone's level: 32767 times the magnitude.
// At magnitude 0 the oscillator sends no block at all.
TEST_F(Audio, SineAmplitudesShowAsStoredMagnitudes) {
  powerUpAudio();
  const std::pair<float, int32_t> magnitudes[] = {
      {0.5f, 32768},
      {1.0f, 65536},
      {0.7f, 45875},
      {0.0f, 0},
      {1.5f, 65536},
      {-0.5f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0}};
  std::vector<std::unique_ptr<Voice>> voices;
  for (auto [a, m] : magnitudes) {
    voices.push_back(std::make_unique<Voice>());
    voices.back()->sine.frequency(kDtmfTones[0].hz);
    voices.back()->sine.amplitude(a);
  }
  b().runUntil(ms(1300));
  for (size_t v = 0; v < voices.size(); ++v) {
    const auto [a, m] = magnitudes[v];
    const ProbeNode& p = voices[v]->probe;
    SCOPED_TRACE(testing::Message() << "amplitude " << a);
    ASSERT_GT(p.updates, 300u);
    if (m == 0) {
      EXPECT_EQ(p.blocks, 0u);
      continue;
    }
    EXPECT_EQ(p.blocks, p.updates);
    EXPECT_NEAR(toneAmplitude(p.samples(), kDtmfTones[0].step),
                32767.0 * m / 65536.0, 0.1);
  }
}

TEST_F(Audio, SineKeepsItsPhaseThroughSilenceAndRetuning) {
  powerUpAudio();
  AudioSynthWaveformSine sine;
  ProbeNode probe;
  AudioConnection cord(sine, 0, probe, 0);
  sine.frequency(697);
  sine.amplitude(0.5f);
  // Blocks 0-9 sound at 697 Hz, 10-19 are silent, 20-29 sound again, 30-39
  // sound at 1477 Hz. The loop makes each change between two updates.
  StandIn::loop = [&] {
    switch (probe.updates) {
      case 10: sine.amplitude(0.0f); break;
      case 20: sine.amplitude(0.5f); break;
      case 30: sine.frequency(1477); break;
    }
  };
  ASSERT_TRUE(b().runUntil([&] { return probe.updates >= 40; }, ms(2000)));
  ASSERT_GE(probe.got.size(), 40u);

  uint32_t phase = 0;
  for (size_t k = 0; k < 40; ++k) {
    const uint32_t step = k < 30 ? kDtmfTones[0].step : kDtmfTones[6].step;
    const bool silent = k >= 10 && k < 20;
    ASSERT_EQ(probe.got[k].has_value(), !silent) << "block " << k;
    int worst = 0;
    for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i) {
      if (!silent)
        worst =
            std::max(worst, std::abs((*probe.got[k])[i] - idealSine(phase)));
      phase += step;
    }
    // Interpolating the sine may land one step off where the ideal value
    // sits right at an integer; a phase jump would be thousands off.
    EXPECT_LE(worst, 1) << "block " << k;
  }
  EXPECT_EQ(AudioStream::memory_used(), 0u);
}

TEST_F(Audio, SinePeaksAtHalfAmplitude) {
  powerUpAudio();
  struct Voice {
    AudioSynthWaveformSine sine;
    ProbeNode probe{false};
    AudioConnection cord{sine, 0, probe, 0};
  };
  std::vector<std::unique_ptr<Voice>> voices;
  std::vector<float> freqs = {1000};
  for (const Tone& t : kDtmfTones) freqs.push_back(t.hz);
  for (float f : freqs) {
    voices.push_back(std::make_unique<Voice>());
    voices.back()->sine.frequency(f);
    voices.back()->sine.amplitude(0.5f);
  }
  b().runUntil(ms(10300));  // ten seconds of audio
  for (size_t i = 0; i < freqs.size(); ++i) {
    const ProbeNode& p = voices[i]->probe;
    EXPECT_GT(p.blocks, 3400u);
    EXPECT_EQ(p.max, 16383) << freqs[i] << " Hz";
    EXPECT_EQ(p.min, -16384) << freqs[i] << " Hz";
  }
}

// Signal to noise and distortion of x against the best-fitting sine
// A cos(wn) + B sin(wn) + C, frequency included (four-parameter fit).
double sinadDb(const std::vector<int16_t>& x, double w) {
  const size_t n = x.size();
  double a = 0, bs = 0, c = 0;
  for (int iter = 0; iter < 8; ++iter) {
    const int k = iter == 0 ? 3 : 4;  // frequency joins after a first fit
    double m[4][5] = {};
    for (size_t i = 0; i < n; ++i) {
      double t = static_cast<double>(i) - n / 2.0;
      double cs = std::cos(w * t), sn = std::sin(w * t);
      double col[4] = {cs, sn, 1.0, (-a * sn + bs * cs) * t / n};
      for (int r = 0; r < k; ++r) {
        for (int j = 0; j < k; ++j) m[r][j] += col[r] * col[j];
        m[r][k] += col[r] * x[i];
      }
    }
    harness::solveLinear(&m[0][0], k, 5);
    a = m[0][k];
    bs = m[1][k];
    c = m[2][k];
    if (k == 4) w += m[3][k] / n;
  }
  double noise = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) - n / 2.0;
    double r = x[i] - (a * std::cos(w * t) + bs * std::sin(w * t) + c);
    noise += r * r;
  }
  noise /= static_cast<double>(n);
  return 10.0 * std::log10((a * a + bs * bs) / 2.0 / noise);
}

TEST_F(Audio, SineAt1kHzHalfAmplitudeIsCleanOnTheUsbStream) {
  powerUpAudio();
  AudioSynthWaveformSine sine;
  AudioOutputUSB usb;
  AudioConnection cord(sine, 0, usb, 0);
  sine.frequency(1000);
  sine.amplitude(0.5f);
  b().runUntil(ms(1500));
  const auto left = harness::channel(b().stream(), 0, sim::frameAt(ms(400)),
                                     sim::frameAt(ms(400)) + 44100);
  ASSERT_EQ(left.size(), 44100u);
  const double sinad = sinadDb(left, 2.0 * M_PI * 1000.0 / 44100.0);
  RecordProperty("sinad_db", std::to_string(sinad));
  std::printf("SINAD of a 1 kHz tone at amplitude 0.5: %.2f dB\n", sinad);
  EXPECT_GE(sinad, 89.0);
  EXPECT_LT(sinad, 93.0);  // a fit that saw no noise at all would be wrong
}

TEST_F(Audio, SinadMeasureSeesDistortion) {
  // The measure itself: an ideal sine rounded to 16 bits is near the
  // 16-bit limit, and a clipped one falls far below it.
  std::vector<int16_t> clean(44100), clipped(44100);
  for (size_t i = 0; i < clean.size(); ++i) {
    double s = 16383.5 * std::sin(2.0 * M_PI * 1000.0 * i / 44100.0 + 0.3);
    clean[i] = static_cast<int16_t>(std::lround(s));
    clipped[i] =
        static_cast<int16_t>(std::clamp(std::lround(s), -15000l, 15000l));
  }
  EXPECT_NEAR(sinadDb(clean, 2.0 * M_PI * 1000.0 / 44100.0), 92.0, 0.5);
  EXPECT_LT(sinadDb(clipped, 2.0 * M_PI * 1000.0 / 44100.0), 40.0);
}

// ---- Mixer ----

int16_t scaled(int16_t s, int32_t mult) {
  int64_t v = (int64_t{s} * mult) >> 16;
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

struct GainCase {
  float gain;
  int32_t stored;
};
constexpr GainCase kGains[] = {
    {0.0f, 0},
    {0.7f, 45875},  // 45875.2
    {1.0f, 65536},
    {0.5f, 32768},
    {1.5f, 98304},
    {0.99999f, 65535},  // 65535.34
    {1.00001f, 65536},  // 65536.66
    {0.3f, 19660},      // 19660.8: truncated, not rounded
    {-0.3f, -19660},    // toward zero, not down
    {-0.7f, -45875},
    {-1.0f, -65536},
    {1.0f / 131072, 0},   // half a step
    {-1.0f / 131072, 0},  // toward zero, not -1
    {32767.0f, 2147418112},
    {40000.0f, 2147418112},  // limited to 32767
    {-32767.0f, -2147418112},
    {-1e9f, -2147418112},
    {std::numeric_limits<float>::quiet_NaN(), 0},  // not a level: closed
};

// Every 16-bit sample value.
std::vector<int16_t> everySample() {
  std::vector<int16_t> all;
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
  return all;
}

// Each gain scales every sample value: the outputs pin the stored multiplier
// exactly (one unit more or less changes some of them). A channel whose gain
// was never set is at 1.0.
TEST_F(Audio, MixerStoresGainsTruncatedTowardZeroAndScalesBySixteenBits) {
  powerUpAudio();
  const std::vector<int16_t> all = everySample();
  struct Row {
    FeedNode feed;
    AudioMixer4 mix;
    ProbeNode probe;
    AudioConnection in{feed, 0, mix, 3}, out{mix, 0, probe, 0};
  };
  std::vector<std::unique_ptr<Row>> rows;
  for (size_t r = 0; r <= std::size(kGains); ++r) {
    rows.push_back(std::make_unique<Row>());
    if (r < std::size(kGains)) rows.back()->mix.gain(3, kGains[r].gain);
    rows.back()->feed.push(all);
  }
  ASSERT_TRUE(b().runUntil(
      [&] { return rows.back()->probe.blocks >= all.size() / 128; }, ms(3000)));
  for (size_t r = 0; r < rows.size(); ++r) {
    const bool set = r < std::size(kGains);
    const int32_t stored = set ? kGains[r].stored : 65536;
    SCOPED_TRACE(set ? testing::Message() << "gain " << kGains[r].gain
                     : testing::Message() << "gain never set");
    const auto out = rows[r]->probe.samples();
    ASSERT_EQ(out.size(), all.size());
    size_t wrong = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (out[i] != scaled(all[i], stored) && wrong++ == 0)
        ADD_FAILURE() << "sample " << all[i] << ": got " << out[i] << ", want "
                      << scaled(all[i], stored);
    EXPECT_EQ(wrong, 0u);
  }
  // A few by hand: 0.7 rounds products down, and 32767 times saturates.
  const auto out = [&](size_t row, int sample) {
    return rows[row]->probe.samples()[static_cast<size_t>(sample + 32768)];
  };
  EXPECT_EQ(out(1, 1), 0);            // 1 * 0.7
  EXPECT_EQ(out(1, -1), -1);          // -1 * 0.7
  EXPECT_EQ(out(1, 32767), 22936);    // 32767 * 0.7
  EXPECT_EQ(out(1, -32768), -22938);  // -32768 * 0.7
  EXPECT_EQ(out(13, 1), 32767);
  EXPECT_EQ(out(13, -1), -32767);
  EXPECT_EQ(out(13, 2), 32767);
  EXPECT_EQ(out(13, -2), -32768);
}

TEST_F(Audio, MixerAtUnityPassesEverySampleValueUnchanged) {
  powerUpAudio();
  FeedNode feed;
  AudioMixer4 mix;
  ProbeNode probe;
  AudioConnection in(feed, 0, mix, 0), out(mix, 0, probe, 0);
  mix.gain(0, 1.0f);
  const std::vector<int16_t> all = everySample();
  feed.push(all);
  ASSERT_TRUE(
      b().runUntil([&] { return probe.blocks >= all.size() / 128; }, ms(3000)));
  EXPECT_EQ(probe.samples(), all);
}

struct SumCase {
  const char* label;
  std::array<std::optional<int16_t>, 4> in;  // no block where empty
  std::array<float, 4> gains;
  std::optional<int16_t> out;  // no block when empty
};
const SumCase kSums[] = {
    // 30000 + 30000 saturates before -30000 -30000 come in.
    {"saturates in channel order",
     {30000, 30000, -30000, -30000},
     {1, 1, 1, 1},
     -27233},
    {"negative side",
     {-30000, -30000, 30000, std::nullopt},
     {1, 1, 1, 1},
     -2768},
    // Each scaled input is limited before it is added.
    {"scaled input limited first",
     {20000, -20000, std::nullopt, std::nullopt},
     {2, 1, 1, 1},
     12767},
    {"scaled negative limited",
     {-32768, 32767, std::nullopt, std::nullopt},
     {32767, 1, 1, 1},
     -1},
    {"negative gain",
     {100, -32768, std::nullopt, std::nullopt},
     {-1, -1, 1, 1},
     32667},
    {"never wraps up", {32767, 32767, 32767, 32767}, {1, 1, 1, 1}, 32767},
    {"never wraps down",
     {-32768, -32768, -32768, -32768},
     {1, 1, 1, 1},
     -32768},
    {"only a later channel",
     {std::nullopt, std::nullopt, 1000, std::nullopt},
     {1, 1, 0.5f, 1},
     500},
    {"closed channel still adds nothing",
     {1000, 5000, std::nullopt, std::nullopt},
     {1, 0, 1, 1},
     1000},
    {"no input, no output",
     {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     {1, 1, 1, 1},
     std::nullopt},
};

TEST_F(Audio, MixerAddsChannelsInOrderWithSaturation) {
  powerUpAudio();
  struct Row {
    std::array<FeedNode, 4> feed;
    AudioMixer4 mix;
    ProbeNode probe;
    AudioConnection c0{feed[0], 0, mix, 0}, c1{feed[1], 0, mix, 1},
        c2{feed[2], 0, mix, 2}, c3{feed[3], 0, mix, 3}, out{mix, 0, probe, 0};
  };
  std::vector<std::unique_ptr<Row>> rows;
  for (const SumCase& c : kSums) {
    rows.push_back(std::make_unique<Row>());
    for (int ch = 0; ch < 4; ++ch) {
      rows.back()->mix.gain(ch, c.gains[ch]);
      if (c.in[ch])
        rows.back()->feed[ch].push(std::vector<int16_t>(128, *c.in[ch]));
    }
  }
  ASSERT_TRUE(
      b().runUntil([&] { return rows.back()->probe.updates >= 2; }, ms(1000)));
  for (size_t r = 0; r < rows.size(); ++r) {
    const ProbeNode& p = rows[r]->probe;
    ASSERT_FALSE(p.got.empty());
    ASSERT_EQ(p.got[0].has_value(), kSums[r].out.has_value()) << kSums[r].label;
    if (kSums[r].out) {
      EXPECT_EQ(p.got[0]->at(64), *kSums[r].out) << kSums[r].label;
    }
  }
  EXPECT_EQ(AudioStream::memory_used(), 0u);
}

// ---- Engine ----

TEST_F(Audio, EngineRunsConnectedNodesInConstructionOrderEveryBlockPeriod) {
  powerUpAudio();
  ProbeNode
      before;  // constructed before its source: sees each block one pass late
  FeedNode feed;
  FeedNode loose;  // connected to nothing: never runs
  ProbeNode after;
  AudioConnection c1(feed, 0, before, 0), c2(feed, 0, after, 0);
  feed.push(harness::rampSamples(128 * 4));
  Micros started = 0;
  StandIn::setup = [&] {
    started = b().now();
    startAudio();
  };
  b().runUntil(ms(1300));

  EXPECT_EQ(loose.updates, 0u);
  const auto ramp = harness::rampSamples(128 * 4);
  ASSERT_GE(after.got.size(), 5u);
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(after.got[k]) << k;
    EXPECT_TRUE(std::equal(after.got[k]->begin(), after.got[k]->end(),
                           ramp.begin() + 128 * k));
    ASSERT_TRUE(before.got[k + 1]) << k;
    EXPECT_EQ(*before.got[k + 1], *after.got[k]);
  }
  EXPECT_FALSE(before.got[0]);
  EXPECT_FALSE(after.got[4]);  // a source with nothing to send sends no block

  // The first update comes when the pool is handed over; then one every
  // 128 / 44100 s, whatever else runs.
  ASSERT_GT(after.at.size(), 340u);
  EXPECT_LE(after.at[0] - started, 23u);
  for (size_t k = 1; k < after.at.size(); ++k)
    EXPECT_NEAR(after.at[k] - after.at[0], k * kBlockUs, 1.0) << k;
}

TEST_F(Audio, EngineIsIdleUntilThePoolIsHandedOver) {
  powerUp();  // setup never starts the engine
  FeedNode feed;
  ProbeNode probe;
  AudioConnection c(feed, 0, probe, 0);
  feed.push(harness::rampSamples(128));
  b().runUntil(ms(1000));
  EXPECT_EQ(probe.updates, 0u);
  EXPECT_EQ(b().audioUpdates(), 0u);
}

// ---- USB output ----

class Packets : public sim::Observer {
 public:
  void onAudioPacket(const int16_t*, size_t frames, Micros t) override {
    sizes.push_back(frames);
    times.push_back(t);
  }
  std::vector<size_t> sizes;
  std::vector<Micros> times;
};

TEST_F(Audio, UsbStreamCarriesFortyFourFramesAPacketAndFortyFiveEveryTenth) {
  powerUpAudio();
  Packets packets;
  b().addObserver(&packets);
  b().runUntil(ms(1000));
  ASSERT_GE(packets.sizes.size(), 990u);
  for (size_t m = 0; m < packets.sizes.size(); ++m) {
    EXPECT_EQ(packets.sizes[m], m % 10 == 9 ? 45u : 44u) << "packet " << m;
    EXPECT_EQ(packets.times[m], ms(m + 1)) << "packet " << m;
  }
  size_t frames = 0;
  for (size_t n : packets.sizes) frames += n;
  EXPECT_EQ(b().stream().size(), frames);
}

TEST_F(Audio,
       UsbOutputPlacesBlocksOnTheStreamWithoutGapsAndMissingInputIsSilence) {
  powerUpAudio();
  FeedNode feed;
  AudioOutputUSB usb;
  AudioConnection c(feed, 0, usb, 0);  // right input left open
  const auto ramp = harness::rampSamples(128 * 300);
  feed.push(ramp);
  b().runUntil(ms(1500));
  const auto& s = b().stream();
  size_t first = 0;
  while (first < s.size() && s[first].l == 0) ++first;
  ASSERT_LT(first + ramp.size(), s.size());
  // The first block is made when setup hands over the pool, at static
  // initialisation, and reaches the stream one output queue later.
  EXPECT_EQ(first, sim::frameAt(sim::kStaticInitAt) + delayFrames());
  EXPECT_EQ(harness::channel(s, 0, first, first + ramp.size()), ramp);
  EXPECT_EQ(harness::nonZeroFrames(s, first + ramp.size()), 0u);
  for (const sim::Frame& f : s) ASSERT_EQ(f.r, 0);
  EXPECT_EQ(b().lateAudioFrames(), 0u);
}

// A program that holds the audio interrupt off (to use the card, say) defers
// the update that falls due meanwhile; the output's queue still gets its
// block to the host whole as long as the hold is shorter than a block period.
TEST_F(Audio, UpdatesHeldOffForLessThanABlockPeriodStillReachTheHostWhole) {
  powerUpAudio();
  FeedNode feed;
  AudioOutputUSB usb;
  AudioConnection c(feed, 0, usb, 0), c2(feed, 0, usb, 1);
  const auto ramp = harness::rampSamples(128 * 600);
  feed.push(ramp);
  const Micros holds[] = {150, 800, 1500, 2800, 120, 2000};
  size_t i = 0;
  StandIn::loop = [&] {
    AudioNoInterrupts();
    delayMicroseconds(holds[i++ % std::size(holds)]);
    AudioInterrupts();
    delayMicroseconds(37);
  };
  b().runUntil(ms(2300));
  ASSERT_EQ(feed.updates, b().audioUpdates()) << "no update was lost";
  const auto& s = b().stream();
  size_t first = 0;
  while (first < s.size() && s[first].l == 0) ++first;
  ASSERT_LT(first + ramp.size(), s.size());
  EXPECT_EQ(harness::channel(s, 0, first, first + ramp.size()), ramp);
  EXPECT_EQ(harness::channel(s, 1, first, first + ramp.size()), ramp);
  EXPECT_EQ(b().lateAudioFrames(), 0u);
}

}  // namespace
}  // namespace platformtest
