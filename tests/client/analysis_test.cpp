// The analysis's inner parts: the decimator against a direct convolution,
// and the whole pass read in different ways, which must not change what it
// finds to the last bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "detector.h"
#include "dtmf.h"
#include "sound_file.h"

namespace {

using greetbox::Decimator;

// Noise with runs of exact zeros: leading, inside and trailing silence, and
// single non-zero samples alone in silence.
std::vector<float> patchy(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = u(rng);
  auto silence = [&](size_t from, size_t to) {
    for (size_t i = from; i < std::min(to, n); ++i) x[i] = 0;
  };
  silence(0, n / 7);
  silence(n / 3, n / 2);
  silence(n - n / 5, n);
  x[n / 3 + 100] = 0.25f;
  x[n - n / 10] = -0.125f;
  return x;
}

// The decimator's outputs with x fed `chunk` samples at a time.
std::vector<float> decimate(Decimator& d, const std::vector<float>& x,
                            size_t chunk) {
  std::vector<float> y;
  for (size_t at = 0; at < x.size(); at += chunk)
    d.push(x.data() + at, std::min(chunk, x.size() - at), y);
  return y;
}

TEST(Decimator, MatchesDirectConvolutionWhateverTheChunksAndSilence) {
  for (int rate : {8000, 16000, 44100, 48000, 96000}) {
    const std::vector<float> x = patchy(static_cast<size_t>(rate) / 2, rate);
    Decimator whole(rate);
    const std::vector<float> want = decimate(whole, x, x.size());
    const std::vector<float>& taps = whole.taps();
    const long f = whole.factor(), keep = static_cast<long>(taps.size()) - 1;
    ASSERT_EQ(want.size(), x.size() / static_cast<size_t>(f));
    for (size_t k = 0; k < want.size(); ++k) {
      // Inputs before the first are zero.
      const long end = static_cast<long>(k) * f + f - 1;
      double sum = 0, scale = 0;
      for (long i = 0; i <= keep; ++i) {
        const long at = end - keep + i;
        if (at < 0) continue;
        sum += static_cast<double>(taps[static_cast<size_t>(i)]) *
               x[static_cast<size_t>(at)];
        scale +=
            std::abs(taps[static_cast<size_t>(i)] * x[static_cast<size_t>(at)]);
      }
      ASSERT_NEAR(want[k], sum, 1e-6 * scale + 1e-12)
          << "rate " << rate << ", output " << k;
    }
    // Any chunking and the plain filter give the same outputs to the bit:
    // blocks shorter than the inputs kept, as long, longer, and far longer.
    const size_t kept = std::max(taps.size() - 1, size_t{1});
    for (size_t chunk : {size_t{1}, size_t{7}, kept / 2 + 1, kept, kept + 1,
                         kept + 2, size_t{1001}, size_t{4096}}) {
      Decimator d(rate);
      EXPECT_EQ(decimate(d, x, chunk), want) << rate << " Hz, by " << chunk;
      Decimator plain(rate, true);
      EXPECT_EQ(decimate(plain, x, chunk), want)
          << rate << " Hz, plain filter, by " << chunk;
    }
  }
}

// A recording of three keypad bursts, a tone that is no digit, white noise
// and silence, each channel at its own level and the tone's pitch.
greetbox::Pcm recording(int rate, int channels) {
  greetbox::Pcm pcm;
  pcm.rate = rate;
  pcm.channels = channels;
  const size_t frames = static_cast<size_t>(rate) * 3;
  pcm.samples.assign(frames * static_cast<size_t>(channels), 0);
  std::mt19937 rng(static_cast<unsigned>(rate + channels));
  std::normal_distribution<double> noise(0, 0.01);
  const double pairs[3][2] = {{697, 1209}, {941, 1477}, {852, 1633}};
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < channels; ++c) {
      double v = 0;
      const int burst = static_cast<int>((t - 0.2) / 0.2);
      const double level = 0.3 - 0.05 * c;
      if (t >= 0.2 && burst < 3 && t - 0.2 - 0.2 * burst < 0.1)
        v = level * std::sin(2 * M_PI * pairs[burst][0] * t) +
            level * std::sin(2 * M_PI * pairs[burst][1] * t);
      else if (t >= 1.2 && t < 1.9)
        v = 0.4 * std::sin(2 * M_PI * (440 + 50 * c) * t);
      else if (t >= 2.2 && t < 2.5)
        v = noise(rng);
      pcm.samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::lround(v * 32767));
    }
  }
  return pcm;
}

// The recording served as floats alone, at most `most` frames a read, and
// failing with an exception after `failAfter` frames.
class FloatSource : public greetbox::FrameSource {
 public:
  FloatSource(const greetbox::Pcm& pcm, size_t most,
              size_t failAfter = SIZE_MAX)
      : inner_(pcm), most_(most), failAfter_(failAfter) {}
  int rate() const override { return inner_.rate(); }
  int channels() const override { return inner_.channels(); }
  size_t read(float* out, size_t frames) override {
    if (served_ >= failAfter_) throw std::runtime_error("read failed");
    const size_t n = inner_.read(out, std::min(frames, most_));
    served_ += n;
    return n;
  }
  bool rewind() override { return inner_.rewind(); }

 private:
  greetbox::PcmSource inner_;
  size_t most_, failAfter_, served_ = 0;
};

void expectSame(const greetbox::Timeline& a, const greetbox::Timeline& b) {
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.peakLeft, b.peakLeft);
  EXPECT_EQ(a.peakRight, b.peakRight);
  EXPECT_EQ(a.minSample, b.minSample);
  EXPECT_EQ(a.maxSample, b.maxSample);
  ASSERT_EQ(a.bursts.size(), b.bursts.size());
  for (size_t i = 0; i < a.bursts.size(); ++i) {
    const greetbox::ToneBurst &x = a.bursts[i], &y = b.bursts[i];
    EXPECT_EQ(x.digit, y.digit);
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.end, y.end);
    EXPECT_EQ(x.rowFreq, y.rowFreq);
    EXPECT_EQ(x.colFreq, y.colFreq);
    EXPECT_EQ(x.rowAmp, y.rowAmp);
    EXPECT_EQ(x.colAmp, y.colAmp);
    EXPECT_EQ(x.peak, y.peak);
  }
  ASSERT_EQ(a.sounds.size(), b.sounds.size());
  for (size_t i = 0; i < a.sounds.size(); ++i) {
    EXPECT_EQ(a.sounds[i].start, b.sounds[i].start);
    EXPECT_EQ(a.sounds[i].end, b.sounds[i].end);
    EXPECT_EQ(a.sounds[i].peak, b.sounds[i].peak);
    EXPECT_EQ(a.sounds[i].dtmf, b.sounds[i].dtmf);
  }
}

TEST(Analysis, SameResultFromShortsFloatsAndAnyReadSize) {
  for (int rate : {8000, 44100}) {
    for (int channels : {1, 2, 3}) {
      for (int channel : {-1, channels - 1}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels
                                        << " channels, channel " << channel);
        const greetbox::Pcm pcm = recording(rate, channels);
        greetbox::AnalyzeOptions opt;
        opt.channel = channel;
        greetbox::PcmSource shorts(pcm);
        const greetbox::Timeline want = greetbox::analyze(shorts, opt);
        // The recording holds what the comparison needs to mean anything.
        ASSERT_EQ(want.bursts.size(), 3u);
        ASSERT_GE(want.sounds.size(), 5u);
        for (size_t most : {size_t{1000}, size_t{4096}, size_t{100000}}) {
          FloatSource floats(pcm, most);
          expectSame(greetbox::analyze(floats, opt), want);
        }
      }
    }
  }
}

// A recording at `rate` Hz, mono, `seconds` long, each sample the sum of
// what `parts` put there.
greetbox::Pcm mono(int rate, double seconds,
                   const std::vector<std::function<double(double)>>& parts) {
  greetbox::Pcm pcm;
  pcm.rate = rate;
  pcm.channels = 1;
  pcm.samples.resize(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < pcm.samples.size(); ++i) {
    double v = 0;
    for (const auto& p : parts) v += p(static_cast<double>(i) / rate);
    pcm.samples[i] = static_cast<int16_t>(std::lround(v * 32767));
  }
  return pcm;
}

// A sine of `amplitude` from `from` to `to` seconds.
std::function<double(double)> tone(double hz, double amplitude, double from,
                                   double to) {
  return [=](double t) {
    return t >= from && t < to ? amplitude * std::sin(2 * M_PI * hz * t) : 0;
  };
}

std::vector<greetbox::SoundSegment> soundsOnly(const greetbox::Timeline& t) {
  std::vector<greetbox::SoundSegment> out;
  for (const auto& s : t.sounds)
    if (!s.dtmf) out.push_back(s);
  return out;
}

TEST(Analysis, SoundIsWhatRisesTenDecibelsAboveTheNoise) {
  // Uniform noise at -50 dBFS RMS (never above -45 dBFS) throughout, and a
  // tone at -20 dBFS from 1.0 to 1.5 s.
  std::mt19937 rng(5);
  const double a = std::pow(10, -50.0 / 20) * std::sqrt(3.0);
  std::uniform_real_distribution<double> u(-a, a);
  const auto noise = [&](double) { return u(rng); };
  const greetbox::Pcm pcm = mono(16000, 3, {noise, tone(1000, 0.1, 1.0, 1.5)});
  greetbox::Timeline t = greetbox::analyze(pcm);
  EXPECT_NEAR(greetbox::amplitudeDb(t.noise), -50, 1);
  EXPECT_NEAR(greetbox::amplitudeDb(t.floor), -40, 1);
  EXPECT_FALSE(t.floorGiven);
  auto s = soundsOnly(t);
  ASSERT_EQ(s.size(), 1u);
  // The edges to the sample where the tone crosses the floor.
  EXPECT_NEAR(s[0].start, 1.0, 0.0002);
  EXPECT_NEAR(s[0].end, 1.5, 0.0002);

  // A floor given below the noise takes the noise for sound.
  greetbox::AnalyzeOptions opt;
  opt.soundFloor = std::pow(10, -60.0 / 20);
  t = greetbox::analyze(pcm, opt);
  EXPECT_TRUE(t.floorGiven);
  s = soundsOnly(t);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_LT(s[0].start, 0.001);
  EXPECT_GT(s[0].end, 2.999);
  // One above it places the edges at its own level.
  opt.soundFloor = std::pow(10, -30.0 / 20);
  s = soundsOnly(greetbox::analyze(pcm, opt));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NEAR(s[0].start, 1.0, 0.0002);
  EXPECT_NEAR(s[0].end, 1.5, 0.0002);

  // Digital silence around the tone: the lowest floor.
  t = greetbox::analyze(mono(16000, 3, {tone(1000, 0.1, 1.0, 1.5)}));
  EXPECT_EQ(t.noise, 0);
  EXPECT_NEAR(greetbox::amplitudeDb(t.floor), -66, 0.1);
  EXPECT_EQ(soundsOnly(t).size(), 1u);

  // A held note fading out in its last 50 ms, nothing else: no noise, the
  // lowest floor.
  const auto fading = [](double t) {
    const double fade = t < 1.45 ? 1 : std::pow(10, -1.5 * (t - 1.45) / 0.05);
    return 0.1 * fade * std::sin(2 * M_PI * 440 * t);
  };
  t = greetbox::analyze(mono(16000, 1.5, {fading}));
  EXPECT_EQ(t.noise, -1);
  EXPECT_NEAR(greetbox::amplitudeDb(t.floor), -66, 0.1);
  s = soundsOnly(t);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_GT(s[0].end, 1.49);

  // What holds steady above -45 dBFS is sound, not noise.
  std::normal_distribution<double> loud(0, 0.01);
  t = greetbox::analyze(mono(16000, 3, {[&](double) { return loud(rng); }}));
  EXPECT_EQ(t.noise, -1);
  EXPECT_NEAR(greetbox::amplitudeDb(t.floor), -66, 0.1);
  EXPECT_EQ(soundsOnly(t).size(), 1u);
}

TEST(Analysis, ABurstsOnsetAndFadingTailAreItsOwnWhatRisesAfterItIsSound) {
  // A burst of 9 from 0.5 s, 200 ms long or 2 s (judged while it lasts);
  // before it 15 ms of its tones at -30 dB (a codec's pre-echo), after it
  // 80 ms fading from -12 dB to -60 dB (a codec's tail); then, 100 ms after
  // the tail has begun, a voice.
  const auto nine = [](double t) {
    return std::sin(2 * M_PI * 852 * t) + std::sin(2 * M_PI * 1477 * t);
  };
  double end = 0.7;
  const auto burst = [&](double t) {
    if (t >= 0.485 && t < 0.5) return 0.3 * 0.0316 * nine(t);
    if (t >= 0.5 && t < end) return 0.3 * nine(t);
    if (t >= end && t < end + 0.08)
      return 0.3 * 0.25 * std::pow(10, -2.4 * (t - end) / 0.08) * nine(t);
    return 0.0;
  };
  greetbox::Timeline t;
  for (double length : {0.2, 2.0}) {
    end = 0.5 + length;
    t = greetbox::analyze(mono(8000, end + 0.5, {burst}));
    ASSERT_EQ(t.bursts.size(), 1u) << length;
    EXPECT_NEAR(t.bursts[0].start, 0.5, 0.005) << length;
    // The tail's first 20 ms, loud enough to be a run of the digit, are
    // the burst's.
    EXPECT_GE(t.bursts[0].end, end - 0.001) << length;
    EXPECT_LE(t.bursts[0].end, end + 0.030) << length;
    EXPECT_TRUE(soundsOnly(t).empty()) << length;
  }

  end = 0.7;
  t = greetbox::analyze(mono(8000, 1.5, {burst, tone(300, 0.2, 0.8, 1.2)}));
  ASSERT_EQ(t.bursts.size(), 1u);
  const auto s = soundsOnly(t);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NEAR(s[0].start, 0.8, 0.005);
  EXPECT_NEAR(s[0].end, 1.2, 0.001);
}

TEST(Analysis, AReadFailureEndsThePassWithItsError) {
  // At once, within the first batch, and after several batches have gone to
  // the detecting side.
  const greetbox::Pcm pcm = recording(44100, 2);
  for (size_t after : {size_t{0}, size_t{5000}, size_t{100000}}) {
    FloatSource failing(pcm, 4096, after);
    EXPECT_THROW(greetbox::analyze(failing), std::runtime_error) << after;
  }
}

}  // namespace
