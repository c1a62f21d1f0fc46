#include "probe.h"

#include <algorithm>
#include <cmath>

namespace harness {

int32_t gainOf(const sim::Board& b, const AudioMixer4& mixer, unsigned ch) {
  return b.audioSettings().gain(mixer, ch).value();
}

uint32_t phaseStepOf(const sim::Board& b, const AudioSynthWaveformSine& sine) {
  return b.audioSettings().sine(sine).value().phaseStep;
}

int32_t magnitudeOf(const sim::Board& b, const AudioSynthWaveformSine& sine) {
  return b.audioSettings().sine(sine).value().magnitude;
}

void Tap::update() {
  audio_block_t* block = receiveReadOnly(0);
  Block got{b_.audioBlockFrame(), std::nullopt};
  if (block) {
    got.samples.emplace();
    std::copy(block->data, block->data + AUDIO_BLOCK_SAMPLES,
              got.samples->begin());
    release(block);
  }
  blocks.push_back(got);
}

void PassLog::onPassEnd(Micros t) {
  passes.push_back(
      {t, state, dtmfBurst, dtmfTrailing, arrived_ - b_.serialBytesWaiting()});
}

void PassLog::onPlay(const char* name, bool ok, Micros t) {
  plays.push_back({name, ok, t});
}

size_t PassLog::firstPassIn(State s, Micros from) const {
  for (size_t i = 0; i < passes.size(); ++i)
    if (passes[i].t >= from && passes[i].state == s) return i;
  return passes.size();
}

const PassRecord* PassLog::at(Micros t) const {
  auto it =
      std::upper_bound(passes.begin(), passes.end(), t,
                       [](Micros v, const PassRecord& p) { return v < p.t; });
  return it == passes.begin() ? nullptr : &*(it - 1);
}

size_t PassLog::passReading(uint64_t n) const {
  for (size_t i = 0; i < passes.size(); ++i)
    if (passes[i].consumed >= n) return i;
  return passes.size();
}

std::vector<uint8_t> sineWav(double hz, int amplitude, int ms) {
  std::vector<int16_t> s(static_cast<size_t>(ms) * 441 / 10);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * hz * i / 44100.0)));
  return monoWav(s);
}

std::vector<greetbox::ToneBurst> burstsOn(sim::Board& b, size_t fromFrame) {
  greetbox::Timeline t = greetbox::analyze(toPcm(b.stream(), fromFrame));
  const double offset = static_cast<double>(fromFrame) / 44100.0;
  const size_t grid = blockGrid(b);
  for (greetbox::ToneBurst& x : t.bursts) {
    x.start = onBlockEdge(x.start + offset, grid);
    x.end = onBlockEdge(x.end + offset, grid);
  }
  return t.bursts;
}

double onBlockEdge(double sec, size_t grid) {
  double blocks = std::round((sec * 44100.0 - static_cast<double>(grid)) /
                             static_cast<double>(kBlockFrames));
  return (static_cast<double>(grid) + blocks * kBlockFrames) / 44100.0;
}

size_t streamDelay(sim::Board& b) { return b.config().audioDelayFrames; }

size_t blockGrid(sim::Board& b) {
  return static_cast<size_t>((b.audioBlockFrame() + streamDelay(b)) %
                             kBlockFrames);
}

double levelAt(const std::vector<sim::Frame>& s, double hz, Micros t,
               double windowMs) {
  size_t half = static_cast<size_t>(windowMs * 44.1 / 2);
  size_t mid = sim::frameAt(t);
  if (mid < half || mid + half > s.size()) return 0;
  std::vector<double> x;
  for (size_t i = mid - half; i < mid + half; ++i)
    x.push_back(s[i].l / 32768.0);
  return greetbox::goertzelAmplitude(x.data(), x.size(), hz, 44100);
}

TwoToneFit fitTwoTones(const std::vector<int16_t>& x, long origin, long from,
                       long to, double f1, double f2) {
  // Normal equations of x[n] ~ a1 sin + b1 cos + a2 sin + b2 cos + c.
  constexpr int K = 5;
  double ata[K][K + 1] = {};
  const double w1 = 2 * M_PI * f1 / 44100.0, w2 = 2 * M_PI * f2 / 44100.0;
  auto basis = [&](long n, double* v) {
    double m = static_cast<double>(n - origin);
    v[0] = std::sin(w1 * m);
    v[1] = std::cos(w1 * m);
    v[2] = std::sin(w2 * m);
    v[3] = std::cos(w2 * m);
    v[4] = 1;
  };
  for (long n = from; n < to; ++n) {
    double v[K];
    basis(n, v);
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < K; ++j) ata[i][j] += v[i] * v[j];
      ata[i][K] += v[i] * x[static_cast<size_t>(n)];
    }
  }
  harness::solveLinear(&ata[0][0], K, K + 1);
  double coef[K];
  for (int i = 0; i < K; ++i) coef[i] = ata[i][K];
  TwoToneFit fit{};
  for (int k = 0; k < 2; ++k) {
    fit.amp[k] = std::hypot(coef[2 * k], coef[2 * k + 1]);
    fit.phase[k] = std::atan2(coef[2 * k + 1], coef[2 * k]);
  }
  double sum = 0;
  for (long n = from; n < to; ++n) {
    double v[K], y = 0;
    basis(n, v);
    for (int i = 0; i < K; ++i) y += coef[i] * v[i];
    double e = x[static_cast<size_t>(n)] - y;
    sum += e * e;
  }
  fit.rms = std::sqrt(sum / static_cast<double>(to - from));
  return fit;
}

}  // namespace harness
