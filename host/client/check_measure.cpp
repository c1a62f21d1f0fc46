#include "check_measure.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "board_model.h"

namespace greetbox::check {

int32_t mixerMultiplier(float gain) {
  gain = std::clamp(gain, -32767.0f, 32767.0f);
  return static_cast<int32_t>(gain * 65536.0f);
}

float levelGain(uint8_t level) { return static_cast<float>(level) / 255.0f; }

int16_t scaled(int16_t sample, int32_t multiplier) {
  const int64_t v = (int64_t{multiplier} * sample) >> 16;
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

std::string Volume::text() const {
  if (level < 0) return fmt::format("power-up gain {:.1f}", kPowerUpGain);
  return fmt::format("level {} (gain {:.3f})", level, levelGain(level));
}

Volume volumeOfLevel(uint8_t level) {
  return {level, mixerMultiplier(levelGain(level))};
}

Volume powerUpVolume() { return {-1, mixerMultiplier(kPowerUpGain)}; }

std::vector<Volume> allVolumes() {
  std::vector<Volume> v;
  for (int level = 0; level <= 255; ++level)
    v.push_back(volumeOfLevel(static_cast<uint8_t>(level)));
  v.push_back(powerUpVolume());
  return v;
}

uint8_t nearestLevel(double gain) {
  // By the multiplier the mixer stores: 0.7 lies halfway between 178 and
  // 179, whose multipliers are 129 and 128 away from its 45875.
  const double want = gain * 65536;
  int best = 0;
  for (int level = 1; level <= 255; ++level)
    if (std::fabs(volumeOfLevel(static_cast<uint8_t>(level)).multiplier -
                  want) <
        std::fabs(volumeOfLevel(static_cast<uint8_t>(best)).multiplier - want))
      best = level;
  return static_cast<uint8_t>(best);
}

std::vector<Run> soundRuns(const Pcm& rec, size_t from, size_t to,
                           int threshold, size_t join) {
  std::vector<Run> runs;
  const size_t ch = static_cast<size_t>(rec.channels);
  to = std::min(to, rec.frames());
  for (size_t f = from; f < to; ++f) {
    bool sound = false;
    for (size_t c = 0; c < ch && !sound; ++c)
      sound = std::abs(static_cast<int>(rec.samples[f * ch + c])) >= threshold;
    if (!sound) continue;
    if (!runs.empty() && f - runs.back().last <= join)
      runs.back().last = f;
    else
      runs.push_back({f, f});
  }
  return runs;
}

namespace {

// A file's frames as left and right samples; a mono file's on both.
struct Stereo {
  std::vector<int16_t> left, right;
};

Stereo stereoOf(const Pcm& file) {
  Stereo s;
  const size_t ch = static_cast<size_t>(file.channels);
  const size_t n = file.frames();
  s.left.resize(n);
  s.right.resize(n);
  for (size_t i = 0; i < n; ++i) {
    s.left[i] = file.samples[i * ch];
    s.right[i] = file.samples[i * ch + (ch > 1 ? 1 : 0)];
  }
  return s;
}

// The recording's first frame from `from` on with a sample that is not
// zero.
std::optional<size_t> firstSound(const Pcm& rec, size_t from) {
  for (size_t f = from; f < rec.frames(); ++f)
    if (rec.samples[2 * f] != 0 || rec.samples[2 * f + 1] != 0) return f;
  return std::nullopt;
}

}  // namespace

GreetingMatch matchGreeting(const Pcm& rec, size_t from, const Pcm& file,
                            size_t frames, const std::vector<Volume>& volumes) {
  GreetingMatch m;
  const Stereo s = stereoOf(file);
  size_t n = s.left.size();
  if (frames > 0) n = std::min(n, frames);
  const auto r0 = firstSound(rec, from);
  if (!r0 || n == 0 || rec.channels != 2) return m;
  m.found = true;
  const int16_t* r = rec.samples.data();

  // The file's first frame that is not zero through the channel at each
  // volume lines the file up with the recording's first sound.
  size_t bestPrefix = 0, bestOffset = 0;
  bool aligned = false;
  for (const Volume& v : volumes) {
    size_t e0 = 0;
    while (e0 < n && scaled(s.left[e0], v.multiplier) == 0 &&
           scaled(s.right[e0], v.multiplier) == 0)
      ++e0;
    if (e0 == n || *r0 < e0) continue;
    const size_t off = *r0 - e0;
    const size_t avail = std::min(n, rec.frames() - off);
    size_t i = 0;
    while (i < avail && r[2 * (off + i)] == scaled(s.left[i], v.multiplier) &&
           r[2 * (off + i) + 1] == scaled(s.right[i], v.multiplier))
      ++i;
    if (i == n) {
      m.offset = off;
      m.compared = n;
      m.exact = true;
      m.volume = v;
      m.gain = v.multiplier / 65536.0;
      m.snrDb = std::numeric_limits<double>::infinity();
      return m;
    }
    if (!aligned || i > bestPrefix) {
      aligned = true;
      bestPrefix = i;
      bestOffset = off;
      m.volume = v;
    }
  }
  if (!aligned) {
    size_t e0 = 0;
    while (e0 < n && s.left[e0] == 0 && s.right[e0] == 0) ++e0;
    bestOffset = *r0 >= e0 ? *r0 - e0 : 0;
  }

  // Lined up by the largest correlation near there, the gain that fits best
  // and what is left beside it.
  const size_t span = std::min<size_t>(n, size_t{2} * board_model::SAMPLE_RATE);
  auto correlation = [&](size_t off) {
    double sum = 0;
    const size_t avail =
        std::min(span, rec.frames() - std::min(off, rec.frames()));
    for (size_t i = 0; i < avail; ++i)
      sum += double(r[2 * (off + i)]) * s.left[i] +
             double(r[2 * (off + i) + 1]) * s.right[i];
    return sum;
  };
  size_t offset = bestOffset;
  double best = correlation(offset);
  for (long d = -32; d <= 32; ++d) {
    if (d == 0 || (d < 0 && bestOffset < static_cast<size_t>(-d))) continue;
    const size_t off = bestOffset + d;
    const double c = correlation(off);
    if (c > best) best = c, offset = off;
  }
  m.offset = offset;
  m.compared = std::min(n, rec.frames() - std::min(offset, rec.frames()));
  m.firstDifference = bestPrefix;
  double rs = 0, ss = 0;
  for (size_t i = 0; i < m.compared; ++i) {
    const double a = r[2 * (offset + i)], b = r[2 * (offset + i) + 1];
    rs += a * s.left[i] + b * s.right[i];
    ss += double(s.left[i]) * s.left[i] + double(s.right[i]) * s.right[i];
  }
  m.gain = ss > 0 ? rs / ss : 0;
  double sig = 0, err = 0;
  for (size_t i = 0; i < m.compared; ++i) {
    const double el = m.gain * s.left[i], er = m.gain * s.right[i];
    const double dl = r[2 * (offset + i)] - el,
                 dr = r[2 * (offset + i) + 1] - er;
    sig += el * el + er * er;
    err += dl * dl + dr * dr;
  }
  m.snrDb = err > 0 ? 10 * std::log10(std::max(sig, 1e-9) / err)
                    : std::numeric_limits<double>::infinity();
  return m;
}

Continuity continuity(const std::vector<Arrival>& arrivals, double windowSec,
                      double minGapFrames) {
  Continuity c;
  if (arrivals.size() < 2) return c;
  constexpr double kRate = board_model::SAMPLE_RATE;
  c.seconds = arrivals.back().seconds - arrivals.front().seconds;
  c.frames = arrivals.back().frames;
  c.rateHz = kRate;
  // The smallest lag behind the clock in each window.
  struct Low {
    double at, lag;
  };
  std::vector<Low> lows;
  for (const Arrival& a : arrivals) {
    const double w = std::floor(a.seconds / windowSec) * windowSec;
    const double lag = a.seconds * kRate - static_cast<double>(a.frames);
    if (lows.empty() || lows.back().at != w)
      lows.push_back({w, lag});
    else
      lows.back().lag = std::min(lows.back().lag, lag);
  }
  // The last window ends before its time: its reads are too few to tell.
  lows.pop_back();
  if (lows.size() < 2) return c;
  // The clocks' steady drift: the usual change from window to window, per
  // second.
  std::vector<double> slopes;
  for (size_t i = 1; i < lows.size(); ++i)
    slopes.push_back((lows[i].lag - lows[i - 1].lag) /
                     (lows[i].at - lows[i - 1].at));
  std::nth_element(
      slopes.begin(),
      slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2),
      slopes.end());
  const double drift = slopes[slopes.size() / 2];
  c.rateHz = kRate - drift;
  // Without the drift, the lag counts from the lowest it reaches later on:
  // a reader that was late only for a while is not the stream's fault.
  for (Low& l : lows) l.lag -= drift * l.at;
  for (size_t i = lows.size() - 1; i-- > 0;)
    lows[i].lag = std::min(lows[i].lag, lows[i + 1].lag);
  // A gap may show over two windows (reads late by a few ms at the window's
  // edge): steps in a row count as one.
  constexpr double kSplitFrames = 8;
  double lost = 0;
  for (size_t i = 1; i < lows.size();) {
    double gap = 0;
    const size_t first = i;
    while (i < lows.size() && lows[i].lag - lows[i - 1].lag >= kSplitFrames) {
      gap += lows[i].lag - lows[i - 1].lag;
      ++i;
    }
    if (i == first) ++i;
    if (gap < minGapFrames) continue;
    ++c.gaps;
    lost += gap;
    c.gapList.push_back({lows[first].at, gap / kRate * 1000});
    if (gap / kRate * 1000 > c.largestGapMs) {
      c.largestGapMs = gap / kRate * 1000;
      c.largestGapAt = lows[first].at;
    }
  }
  c.lostMs = lost / kRate * 1000;
  return c;
}

Pcm testGreeting() {
  constexpr int kRate = board_model::SAMPLE_RATE;
  constexpr double kSeconds = 2.0, kPeak = 0.45, kFade = 0.01;
  const size_t n = static_cast<size_t>(kSeconds * kRate);
  Pcm p;
  p.channels = 2;
  p.rate = kRate;
  p.samples.resize(2 * n);
  // Left: a sweep whose frequency rises by the same ratio every second.
  constexpr double f0 = 200, f1 = 6000;
  const double k = std::log(f1 / f0);
  // Right: a buzz of 24 harmonics whose pitch glides between 100 and
  // 180 Hz, its brightness following the syllables.
  std::vector<double> right(n);
  double phase = 0, peak = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / kRate;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
    double v = 0;
    for (int h = 1; h <= 24; ++h) {
      const double formant =
          std::exp(-std::pow((h * pitch - 500 - 700 * syllable) / 400, 2));
      v += (0.3 / h + formant) * std::sin(h * phase);
    }
    right[i] = v * std::sqrt(syllable);
    peak = std::max(peak, std::abs(right[i]));
  }
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double fade = std::min({1.0, t / kFade, (kSeconds - t) / kFade});
    const double sweep = std::sin(2 * M_PI * f0 * kSeconds / k *
                                  (std::exp(k * t / kSeconds) - 1));
    p.samples[2 * i] =
        static_cast<int16_t>(std::lround(kPeak * fade * sweep * 32767));
    p.samples[2 * i + 1] = static_cast<int16_t>(
        std::lround(kPeak * fade * right[i] / peak * 32767));
  }
  return p;
}

}  // namespace greetbox::check
