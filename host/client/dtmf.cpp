#include "dtmf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace greetbox {

namespace {

constexpr size_t kMaxDropout = 8;  // hops
constexpr int kRows[4] = {697, 770, 852, 941};
constexpr int kCols[4] = {1209, 1336, 1477, 1633};
constexpr char kKeys[4][4] = {{'1', '2', '3', 'A'},
                              {'4', '5', '6', 'B'},
                              {'7', '8', '9', 'C'},
                              {'*', '0', '#', 'D'}};

struct Hop {
  char digit = 0;
  double row = 0, col = 0;  // amplitudes of the detected pair
  int rowHz = 0, colHz = 0;
};

// Strongest and second-strongest of a group.
void strongest(const double* amp, int& best, double& second) {
  best = 0;
  for (int i = 1; i < 4; ++i)
    if (amp[i] > amp[best]) best = i;
  second = 0;
  for (int i = 0; i < 4; ++i)
    if (i != best) second = std::max(second, amp[i]);
}

}  // namespace

double goertzelAmplitude(const double* x, size_t n, double hz, double rate) {
  if (n == 0) return 0;
  const double w = 2.0 * M_PI * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

char dtmfDigit(int rowHz, int colHz) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (kRows[r] == rowHz && kCols[c] == colHz) return kKeys[r][c];
  return 0;
}

Timeline analyze(const Pcm& pcm, const AnalyzeOptions& opt) {
  Timeline t;
  const size_t frames = pcm.frames();
  const int ch = std::max(1, pcm.channels);
  const double rate = pcm.rate;
  t.duration = frames / rate;
  std::vector<double> x(frames);
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (int c = 0; c < ch; ++c) {
      int s = pcm.samples[i * ch + c];
      sum += s;
      t.minSample = std::min(t.minSample, s);
      t.maxSample = std::max(t.maxSample, s);
      if (c == 0) t.peakLeft = std::max(t.peakLeft, std::abs(s));
      if (c == 1 || ch == 1) t.peakRight = std::max(t.peakRight, std::abs(s));
    }
    x[i] = sum / ch / 32768.0;
  }

  // --- DTMF: one decision per hop, on the window that starts there.
  const size_t win = static_cast<size_t>(opt.window * rate);
  const size_t hop = std::max<size_t>(1, static_cast<size_t>(opt.hop * rate));
  std::vector<Hop> hops;
  if (frames >= win) {
    for (size_t at = 0; at + win <= frames; at += hop) {
      const double* w = &x[at];
      double rowAmp[4], colAmp[4], energy = 0;
      for (size_t i = 0; i < win; ++i) energy += w[i] * w[i];
      for (int i = 0; i < 4; ++i) {
        rowAmp[i] = goertzelAmplitude(w, win, kRows[i], rate);
        colAmp[i] = goertzelAmplitude(w, win, kCols[i], rate);
      }
      int r, c;
      double r2, c2;
      strongest(rowAmp, r, r2);
      strongest(colAmp, c, c2);
      Hop h;
      h.row = rowAmp[r];
      h.col = colAmp[c];
      h.rowHz = kRows[r];
      h.colHz = kCols[c];
      // Both tones present, each clearly above its neighbours, similar in
      // level, and together most of the window's energy.
      double toneEnergy = (h.row * h.row + h.col * h.col) / 2.0 * win;
      double twist = h.row / std::max(h.col, 1e-12);
      if (h.row > opt.toneFloor && h.col > opt.toneFloor && h.row > 4 * r2 &&
          h.col > 4 * c2 && twist > 0.4 && twist < 2.5 &&
          toneEnergy > 0.5 * energy)
        h.digit = kKeys[r][c];
      hops.push_back(h);
    }
  }
  // Runs of one digit, then edges where the pair's magnitude crosses half
  // of its steady level.
  const double hopSec = hop / rate, half = win / rate / 2.0;
  auto pairMag = [&](size_t i, const Hop& ref) {
    const double* w = &x[i * hop];
    return goertzelAmplitude(w, win, ref.rowHz, rate) +
           goertzelAmplitude(w, win, ref.colHz, rate);
  };
  for (size_t i = 0; i < hops.size();) {
    if (!hops[i].digit) {
      ++i;
      continue;
    }
    // The run goes on across dropouts of a few hops.
    size_t j = i;
    for (size_t k = i + 1; k < hops.size() && k <= j + kMaxDropout; ++k)
      if (hops[k].digit == hops[i].digit) j = k;
    const Hop ref = hops[(i + j) / 2];
    const double steady = ref.row + ref.col;
    const size_t reach = win / hop + 1;
    size_t lo = i > reach ? i - reach : 0;
    size_t hi = std::min(hops.size() - 1, j + reach);
    size_t s = lo;
    while (s < (i + j) / 2 && pairMag(s, ref) < steady / 2) ++s;
    size_t e = hi;
    while (e > (i + j) / 2 && pairMag(e, ref) < steady / 2) --e;
    auto cross = [&](size_t a, size_t b) {  // a below half, b at or above
      double ma = pairMag(a, ref), mb = pairMag(b, ref);
      double f = mb > ma ? (steady / 2 - ma) / (mb - ma) : 0;
      return (a + f * (static_cast<double>(b) - a)) * hopSec + half;
    };
    ToneBurst b;
    b.digit = hops[i].digit;
    b.rowHz = ref.rowHz;
    b.colHz = ref.colHz;
    b.level = steady;
    b.start = s > lo ? cross(s - 1, s) : s * hopSec + half;
    b.end = e < hi ? cross(e + 1, e) : e * hopSec + half;
    if (b.end - b.start >= opt.minBurst) t.bursts.push_back(b);
    i = j + 1;
  }

  // --- Sound: 5 ms stretches above the silence floor, gaps joined.
  const size_t seg = std::max<size_t>(1, static_cast<size_t>(0.005 * rate));
  std::vector<SoundSegment> raw;
  std::vector<std::pair<size_t, size_t>> span;  // frames [first, last) of each
  for (size_t at = 0; at < frames; at += seg) {
    size_t n = std::min(seg, frames - at);
    double e = 0;
    int peak = 0;
    for (size_t i = 0; i < n; ++i) {
      e += x[at + i] * x[at + i];
      for (int c = 0; c < ch; ++c)
        peak = std::max(
            peak, std::abs(static_cast<int>(pcm.samples[(at + i) * ch + c])));
    }
    if (std::sqrt(e / n) < opt.silenceFloor) continue;
    double s = at / rate, en = (at + n) / rate;
    if (!raw.empty() && s - raw.back().end < opt.mergeGap) {
      raw.back().end = en;
      raw.back().peak = std::max(raw.back().peak, peak);
      span.back().second = at + n;
    } else {
      raw.push_back({s, en, peak, false});
      span.emplace_back(at, at + n);
    }
  }
  // Edges to the sample: the first and the last sample above the floor in
  // the segment's outer stretches.
  for (size_t k = 0; k < raw.size(); ++k) {
    auto [first, last] = span[k];
    size_t a = first, e = last;
    while (a + 1 < std::min(first + seg, last) &&
           std::abs(x[a]) < opt.silenceFloor)
      ++a;
    while (e > std::max(a + 1, last > seg ? last - seg : 0) &&
           std::abs(x[e - 1]) < opt.silenceFloor)
      --e;
    raw[k].start = a / rate;
    raw[k].end = e / rate;
  }
  for (SoundSegment& sg : raw) {
    for (const ToneBurst& b : t.bursts)
      if (std::abs(sg.start - b.start) < 0.01 &&
          std::abs(sg.end - b.end) < 0.01)
        sg.dtmf = true;
  }
  t.sounds = std::move(raw);
  return t;
}

}  // namespace greetbox
