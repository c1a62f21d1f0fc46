// The analysis's inner parts: the decimator against a direct convolution,
// and the whole pass read in different ways, which must not change what it
// finds to the last bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
    // Any chunking and the plain filter give the same outputs to the bit.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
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
