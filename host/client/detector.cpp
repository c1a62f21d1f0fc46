#include "detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace greetbox {

namespace {

// The decimator keeps 0-3.4 kHz (the tones and their second harmonics) and
// brings the rate down to between 8.8 and 17.6 kHz.
constexpr double kPassHz = 3400;
constexpr double kTargetRate = 8800;
constexpr double kStopDb = 50;

// The receiver's rules: twist up to 9 dB for the low group and 5 dB for the
// high group (8 and 4 dB are accepted), and the two tones carrying most of
// the window's energy: at least 75 % while both lie within 0.5 % of their
// frequencies, more the further either is off, 95 % at 1.5 % off (which is
// accepted), and none beyond 2 % (3.5 % is refused). A keypad's generator is
// accurate to well within 1 % and its tones are clean (15 dB of white noise
// leaves them 97 %, a low-rate speech codec 80 %). Voices and instruments put
// harmonics anywhere: the pairs that land near two keypad tones mostly do so
// off centre, gliding, and beside other harmonics, which the dearer share
// off centre refuses.
constexpr double kFreqTolerance = 0.020;
constexpr double kCentreTolerance = 0.005;
constexpr double kMinToneShare = 0.75;
constexpr double kOffCentreShare = 0.95;  // at kAcceptedOffset off
constexpr double kAcceptedOffset = 0.015;
constexpr double kMaxTwistDb = 9;
constexpr double kMaxReverseTwistDb = 5;
// A burst, once begun, goes on while its twist stays within this much more:
// a low-rate speech codec lets one tone's level wander by that much.
constexpr double kTwistDriftDb = 4;
constexpr long kMissesToEnd = 3;  // 15 ms without the digit ends a burst
// Two runs of one digit closer than this are one key press: a tone that
// drops out for up to 10 ms, or whose echo or codec tail outlasts it, comes
// back as a second run that begins before or shortly after the first ends,
// while a pause between two presses lasts at least 40 ms.
constexpr double kJoinGapSec = 0.020;
// A run 10 dB or more below the one before it, of the same digit, is its
// echo or reverberation if it begins within this of the first one's end.
constexpr double kTailGapSec = 0.100;
constexpr double kTailLevel = 0.316;
// A key press ends when its tones stop. A brief run after which both tones
// go on at half its level or more (a note whose pitch slides off the
// keypad's, a chord that swells) was a sound passing through the rules, not
// a key. A longer one is a key, whatever sounds over its end.
constexpr double kGoOnLevel = 0.5;
constexpr double kPassingSec = 0.250;
constexpr double kSubBlockSec = 0.005;
constexpr double kEdgeSec = 0.020;
constexpr double kDcCornerHz = 20;
constexpr float kDcFlush = 1e-18f;
constexpr size_t kRingSize = 8192;  // > 20 sub-blocks and an edge window

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50 && term > 1e-12 * sum; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

using V4 = float __attribute__((vector_size(16)));

// Dot product of a[0..n) and b[0..n): two accumulators of four lanes, one
// for the first half of each eight values, one for the second; the lanes
// added up in order, then the last values.
float dot(const float* a, const float* b, size_t n) {
  V4 acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V4 a0, a1, b0, b1;
    std::memcpy(&a0, a + i, 16);
    std::memcpy(&a1, a + i + 4, 16);
    std::memcpy(&b0, b + i, 16);
    std::memcpy(&b1, b + i + 4, 16);
    acc0 += a0 * b0;
    acc1 += a1 * b1;
  }
  acc0 += acc1;
  float sum = acc0[0] + acc0[1] + acc0[2] + acc0[3];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Output k of count: the dot of the taps with in[k step, k step + len).
void filter(const float* taps, size_t len, const float* in, size_t step,
            size_t count, float* out) {
  for (size_t k = 0; k < count; ++k) out[k] = dot(taps, in + k * step, len);
}

#if defined(__x86_64__) || defined(__i386__)
using V8 = float __attribute__((vector_size(32)));

// The same sums in the same order, where the processor has eight-lane
// registers: dot()'s two accumulators in one, and two outputs at a time,
// whose sums do not wait on each other. Each output comes out the same to
// the bit, for far fewer instructions.
__attribute__((target("avx"))) float sumLanes(V8 acc) {
  const V4 acc0 = {acc[0] + acc[4], acc[1] + acc[5], acc[2] + acc[6],
                   acc[3] + acc[7]};
  return acc0[0] + acc0[1] + acc0[2] + acc0[3];
}

__attribute__((target("avx"))) void filterAvx(const float* taps, size_t len,
                                              const float* in, size_t step,
                                              size_t count, float* out) {
  const size_t body = len / 8 * 8;
  for (size_t k = 0; k < count; k += 2) {
    // The last output of an odd count filters its own inputs twice.
    const float* a = in + k * step;
    const float* b = k + 1 < count ? a + step : a;
    V8 accA = {0, 0, 0, 0, 0, 0, 0, 0}, accB = accA;
    for (size_t i = 0; i < body; i += 8) {
      V8 t, x, y;
      std::memcpy(&t, taps + i, 32);
      std::memcpy(&x, a + i, 32);
      std::memcpy(&y, b + i, 32);
      accA += t * x;
      accB += t * y;
    }
    float sumA = sumLanes(accA), sumB = sumLanes(accB);
    for (size_t i = body; i < len; ++i) {
      sumA += taps[i] * a[i];
      sumB += taps[i] * b[i];
    }
    out[k] = sumA;
    if (k + 1 < count) out[k + 1] = sumB;
  }
}

Decimator::Filter bestFilter() {
  return __builtin_cpu_supports("avx") ? filterAvx : filter;
}
#else
Decimator::Filter bestFilter() { return filter; }
#endif

// The first non-zero value of x[0..n), or n; -0 counts as zero. Sixteen
// values at a time, as silence is long.
size_t firstNonZero(const float* x, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t any = 0;
    for (size_t k = 0; k < 16; ++k) {
      uint32_t bits;
      std::memcpy(&bits, x + i + k, 4);
      any |= bits << 1;  // without the sign
    }
    if (any) break;
  }
  while (i < n && x[i] == 0) ++i;
  return i;
}

// The last non-zero value of x[0..n), which holds one.
size_t lastNonZero(const float* x, size_t n) {
  size_t i = n;
  for (; i >= 16; i -= 16) {
    uint32_t any = 0;
    for (size_t k = 0; k < 16; ++k) {
      uint32_t bits;
      std::memcpy(&bits, x + i - 16 + k, 4);
      any |= bits << 1;
    }
    if (any) break;
  }
  while (x[i - 1] == 0) --i;
  return i - 1;
}

// Gain of a sub-block's correlation for a tone `df` Hz off its frequency.
double subBlockGain(double df, size_t n, double rate) {
  const double x = M_PI * df / rate;
  if (std::abs(x) < 1e-9) return 1;
  return std::abs(std::sin(x * n) / (n * std::sin(x)));
}

}  // namespace

Decimator::Decimator(int rate, bool portable)
    : rate_(rate),
      factor_(std::max(1, static_cast<int>(rate / kTargetRate))),
      filter_(portable ? filter : bestFilter()) {
  if (factor_ == 1) {
    taps_ = {1.0f};
  } else {
    const double stop = rate_ / factor_ - kPassHz;
    const double cutoff = (kPassHz + stop) / 2 / rate_;  // cycles per sample
    const double width = 2 * M_PI * (stop - kPassHz) / rate_;
    size_t n = static_cast<size_t>(std::ceil((kStopDb - 8) / (2.285 * width)));
    n |= 1;  // odd: the middle tap is a sample
    const double beta = 0.1102 * (kStopDb - 8.7);
    const double mid = (n - 1) / 2.0;
    double sum = 0;
    std::vector<double> h(n);
    for (size_t i = 0; i < n; ++i) {
      const double t = i - mid;
      const double sinc =
          t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
      const double r = t / mid;
      h[i] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) /
             besselI0(beta);
      sum += h[i];
    }
    for (size_t i = 0; i < n; ++i)
      taps_.push_back(static_cast<float>(h[n - 1 - i] / sum));
  }
  buf_.assign(taps_.size() - 1, 0.0f);
}

void Decimator::push(const float* x, size_t n, std::vector<float>& out) {
  // The inputs in order are buf_ (the last `keep` ones before), then x.
  // Output k filters inputs [j0 + k f, j0 + k f + keep]: j0 + keep is the
  // first new input that completes a group of `factor_`.
  const size_t keep = taps_.size() - 1;
  const size_t f = static_cast<size_t>(factor_);
  const size_t j0 = f - 1 - phase_;
  const size_t count = j0 < n ? (n - 1 - j0) / f + 1 : 0;
  const size_t at = out.size();
  out.resize(at + count, 0.0f);
  // Outputs whose inputs are all zero are zero: digital silence before the
  // first non-zero input held or after the last costs no filtering.
  const size_t kept = firstNonZero(buf_.data(), keep),
               fresh = firstNonZero(x, n);
  if (kept < keep || fresh < n) {
    const size_t first = kept < keep ? kept : keep + fresh;
    const size_t last =
        fresh < n ? keep + lastNonZero(x, n) : lastNonZero(buf_.data(), keep);
    const size_t from =
        first <= j0 + keep ? 0 : (first - keep - j0 + f - 1) / f;
    const size_t to = last < j0 ? 0 : std::min(count, (last - j0) / f + 1);
    // The first outputs reach back into the kept inputs: they filter a
    // short copy of those and the first new ones. The rest filter the new
    // inputs where they are, rather than a copy of the whole block.
    const size_t split =
        keep > j0 ? std::min(count, (keep - j0 + f - 1) / f) : 0;
    if (from < std::min(to, split)) {
      const size_t hi = std::min(to, split);
      joined_.assign(buf_.begin(), buf_.end());
      joined_.insert(joined_.end(), x, x + std::min(n, j0 + (hi - 1) * f + 1));
      filter_(taps_.data(), keep + 1, &joined_[j0 + from * f], f, hi - from,
              &out[at + from]);
    }
    const size_t lo = std::max(from, split);
    if (lo < to)
      filter_(taps_.data(), keep + 1, x + (j0 + lo * f - keep), f, to - lo,
              &out[at + lo]);
  }
  phase_ = (phase_ + n) % f;
  if (n >= keep) {
    buf_.assign(x + n - keep, x + n);
  } else {
    std::memmove(buf_.data(), buf_.data() + n, (keep - n) * sizeof(float));
    std::memcpy(buf_.data() + keep - n, x, n * sizeof(float));
  }
}

DtmfDetector::DtmfDetector(double rate, double toneFloor, double minBurstSec)
    : rate_(rate),
      floor_(toneFloor),
      minBurst_(minBurstSec * rate),
      joinGap_(kJoinGapSec * rate),
      tailGap_(kTailGapSec * rate),
      block_(std::max<size_t>(8, std::lround(kSubBlockSec * rate))),
      edgeLen_(std::max<size_t>(16, std::lround(kEdgeSec * rate))),
      dcPole_(static_cast<float>(1 - 2 * M_PI * kDcCornerHz / rate)),
      ring_(kRingSize, 0.0f) {
  table_.resize(block_ * 16);
  for (int t = 0; t < 8; ++t) {
    omega_[t] = 2 * M_PI * kDtmfTones[t] / rate;
    turn_[t] = 1;
    advance_[t] = std::polar(1.0, -omega_[t] * static_cast<double>(block_));
    for (size_t i = 0; i < block_; ++i) {
      table_[i * 16 + t] = static_cast<float>(std::cos(omega_[t] * i));
      table_[i * 16 + 8 + t] = static_cast<float>(std::sin(omega_[t] * i));
    }
  }
}

void DtmfDetector::push(const float* y, size_t n,
                        std::vector<DetectedBurst>& done) {
  float z[128];  // a sub-block is at most 88 samples
  for (size_t k = 0; k < n;) {
    const size_t take = std::min({n - k, block_ - fill_, sizeof z / 4});
    const bool sound = removeDc(y + k, take, z);
    for (size_t i = 0; i < take; ++i)
      ring_[static_cast<size_t>(count_ + static_cast<long>(i)) &
            (kRingSize - 1)] = z[i];
    count_ += static_cast<long>(take);
    // Zeros add nothing to the sums.
    if (sound) correlate(z, take);
    fill_ += take;
    k += take;
    if (fill_ < block_) continue;
    endSubBlock();
    if (blocks_ >= kBlocks) step(decide(), done);
  }
}

bool DtmfDetector::removeDc(const float* y, size_t n, float* z) {
  float in = dcIn_, out = dcOut_;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    out = y[i] - in + dcPole_ * out;
    in = y[i];
    z[i] = out;
    any |= out != 0;
  }
  dcIn_ = in;
  // In digital silence the blocker's output decays towards the denormal
  // range, where every multiplication with it is many times slower: end
  // the decay long before, where it is far below anything a sample holds.
  dcOut_ = in == 0 && std::abs(out) < kDcFlush ? 0.0f : out;
  return any;
}

void DtmfDetector::correlate(const float* z, size_t n) {
  // In registers: four lanes of four tones' cosines or sines each.
  V4 a0, a1, a2, a3;
  std::memcpy(&a0, &acc_[0], 16);
  std::memcpy(&a1, &acc_[4], 16);
  std::memcpy(&a2, &acc_[8], 16);
  std::memcpy(&a3, &acc_[12], 16);
  float energy = energy_;
  const float* row = &table_[fill_ * 16];
  for (size_t i = 0; i < n; ++i, row += 16) {
    V4 r0, r1, r2, r3;
    std::memcpy(&r0, row, 16);
    std::memcpy(&r1, row + 4, 16);
    std::memcpy(&r2, row + 8, 16);
    std::memcpy(&r3, row + 12, 16);
    const V4 v = {z[i], z[i], z[i], z[i]};
    a0 += v * r0;
    a1 += v * r1;
    a2 += v * r2;
    a3 += v * r3;
    energy += z[i] * z[i];
  }
  std::memcpy(&acc_[0], &a0, 16);
  std::memcpy(&acc_[4], &a1, 16);
  std::memcpy(&acc_[8], &a2, 16);
  std::memcpy(&acc_[12], &a3, 16);
  energy_ = energy;
}

void DtmfDetector::endSubBlock() {
  auto& spectrum = spectra_[static_cast<size_t>(blocks_ % kBlocks)];
  for (int t = 0; t < 8; ++t) {
    // Referred to the recording's first sample, so that sub-blocks add up.
    spectrum[t] = std::complex<double>(acc_[t], -acc_[8 + t]) * turn_[t];
    turn_[t] *= advance_[t];
  }
  // The turns stay on the unit circle.
  if (blocks_ % 1024 == 0)
    for (auto& v : turn_) v /= std::abs(v);
  energies_[static_cast<size_t>(blocks_ % kBlocks)] = energy_;
  acc_.fill(0);
  energy_ = 0;
  fill_ = 0;
  ++blocks_;
}

int DtmfDetector::strongest(int first) const {
  int best = first;
  double bestPower = -1;
  for (int t = first; t < first + 4; ++t) {
    std::complex<double> sum = 0;
    for (const auto& s : spectra_) sum += s[t];
    if (std::norm(sum) > bestPower) {
      bestPower = std::norm(sum);
      best = t;
    }
  }
  return best;
}

DtmfDetector::Tone DtmfDetector::measure(int tone) const {
  auto at = [&](int m) -> std::complex<double> {
    return spectra_[static_cast<size_t>((blocks_ - kBlocks + m) % kBlocks)]
                   [tone];
  };
  std::complex<double> advance = 0;
  for (int m = 1; m < kBlocks; ++m) advance += at(m) * std::conj(at(m - 1));
  const double step = std::arg(advance);
  std::complex<double> sum = 0;
  for (int m = 0; m < kBlocks; ++m) sum += at(m) * std::polar(1.0, -step * m);
  const double df = step * rate_ / (2 * M_PI * block_);
  const double gain = std::max(0.5, subBlockGain(df, block_, rate_));
  return {kDtmfTones[tone] + df,
          2 * std::abs(sum) / (kBlocks * static_cast<double>(block_)) / gain};
}

DtmfDetector::Hit DtmfDetector::decide() const {
  Hit h;
  h.hop = blocks_ - 1;
  double energy = 0;
  for (double e : energies_) energy += e;
  const double mean = energy / (kBlocks * static_cast<double>(block_));
  // A tone's measured amplitude is at most four times the window's RMS (its
  // correlations hold no more than all of the window's energy, and the
  // sub-block gain divided out is at least one half). Where even that stays
  // well below the floor, as in silence and in the fading after a sound,
  // no tone can pass it.
  if (16 * mean < 0.5 * floor_ * floor_) return h;
  const int r = strongest(0), c = strongest(4);
  const Tone low = measure(r), high = measure(c);
  const double twist =
      20 * std::log10(std::max(low.amp, 1e-12) / std::max(high.amp, 1e-12));
  const double off = std::max(std::abs(low.freq / kDtmfTones[r] - 1),
                              std::abs(high.freq / kDtmfTones[c] - 1));
  const double share =
      off <= kCentreTolerance
          ? kMinToneShare
          : kMinToneShare + (kOffCentreShare - kMinToneShare) *
                                (off - kCentreTolerance) /
                                (kAcceptedOffset - kCentreTolerance);
  const bool ok = off <= kFreqTolerance && low.amp >= floor_ &&
                  high.amp >= floor_ && twist <= kMaxTwistDb + kTwistDriftDb &&
                  twist >= -kMaxReverseTwistDb - kTwistDriftDb &&
                  (low.amp * low.amp + high.amp * high.amp) / 2 >= share * mean;
  if (!ok) return h;
  h.drifted = twist > kMaxTwistDb || twist < -kMaxReverseTwistDb;
  h.digit = kDtmfKeys[r][c - 4];
  h.row = r;
  h.col = c - 4;
  h.rowFreq = low.freq;
  h.colFreq = high.freq;
  h.rowAmp = low.amp;
  h.colAmp = high.amp;
  return h;
}

void DtmfDetector::step(Hit h, std::vector<DetectedBurst>& done) {
  // Only a burst that has begun goes on with a drifted twist.
  if (h.drifted && !(run_.open && h.digit == run_.best.digit)) h.digit = 0;
  if (run_.open) {
    if (h.digit == run_.best.digit) {
      extendRun(h);
    } else if (++run_.misses >= kMissesToEnd) {
      closeRun(done);
      haveCandidate_ = h.digit != 0;
      candidate_ = h;
    }
  } else if (!h.digit) {
    haveCandidate_ = false;
  } else if (haveCandidate_ && candidate_.digit == h.digit &&
             candidate_.hop == h.hop - 1) {
    openRun(candidate_, h);
    haveCandidate_ = false;
  } else {
    candidate_ = h;
    haveCandidate_ = true;
  }
  if (run_.open && run_.startKnown) joinHeld(done);
  releaseHeld(done);
}

void DtmfDetector::openRun(const Hit& first, const Hit& second) {
  run_ = Run{};
  run_.open = true;
  run_.id = ++runs_;
  run_.firstHop = run_.lastHop = first.hop;
  run_.best = first;
  run_.fifo.push_back(first);
  extendRun(second);
}

void DtmfDetector::extendRun(const Hit& h) {
  run_.misses = 0;
  run_.lastHop = h.hop;
  if (h.rowAmp + h.colAmp > run_.best.rowAmp + run_.best.colAmp) run_.best = h;
  run_.fifo.push_back(h);
  // Hits whose window lies wholly inside the burst: at least a window
  // after its first hit and before its last.
  auto it = run_.fifo.begin();
  for (; it != run_.fifo.end() && it->hop <= h.hop - (kBlocks - 1); ++it) {
    if (it->hop < run_.firstHop + kBlocks - 1) continue;
    run_.sum.rowFreq += it->rowFreq;
    run_.sum.colFreq += it->colFreq;
    run_.sum.rowAmp += it->rowAmp;
    run_.sum.colAmp += it->colAmp;
    ++run_.interior;
  }
  run_.fifo.erase(run_.fifo.begin(), it);
  // The start edge while its samples are still at hand.
  const double age = static_cast<double>(count_) - windowStart(run_.firstHop);
  if (!run_.startKnown &&
      (run_.interior > 0 || age > kRingSize / 2.0 - edgeLen_))
    resolveStart();
}

DtmfDetector::Hit DtmfDetector::steady(const Run& r) {
  if (r.interior == 0) return r.best;
  Hit s = r.best;
  const double n = r.interior;
  s.rowFreq = r.sum.rowFreq / n;
  s.colFreq = r.sum.colFreq / n;
  s.rowAmp = r.sum.rowAmp / n;
  s.colAmp = r.sum.colAmp / n;
  return s;
}

void DtmfDetector::resolveStart() {
  const Hit s = steady(run_);
  const double first = windowStart(run_.firstHop);
  const long from = static_cast<long>(first) - 2 * static_cast<long>(block_);
  const long to = static_cast<long>(first + kBlocks * block_ + edgeLen_);
  run_.start = edge(from, to, s, (s.rowAmp + s.colAmp) / 2, true);
  run_.startKnown = true;
}

void DtmfDetector::closeRun(std::vector<DetectedBurst>& done) {
  run_.open = false;
  if (!run_.startKnown) resolveStart();
  // The end at this run's own level: a tail that continues a louder run
  // ends where the tail fades.
  const Hit s = steady(run_);
  const long from = static_cast<long>(windowStart(run_.lastHop));
  run_.end = edge(from, count_ - 1, s, (s.rowAmp + s.colAmp) / 2, false);
  joinHeld(done);
  held_ = std::move(run_);
  holding_ = true;
}

void DtmfDetector::joinHeld(std::vector<DetectedBurst>& done) {
  if (!holding_) return;
  holding_ = false;
  const Hit was = steady(held_), now = steady(run_);
  const bool tail =
      now.rowAmp + now.colAmp <= kTailLevel * (was.rowAmp + was.colAmp);
  if (held_.best.digit != run_.best.digit ||
      run_.start > held_.end + (tail ? tailGap_ : joinGap_)) {
    // Another key's tones end the first report where they begin.
    report(held_, run_.start, done);
    return;
  }
  run_.id = held_.id;
  run_.start = held_.start;
  run_.end = std::max(run_.end, held_.end);
  run_.sum.rowFreq += held_.sum.rowFreq;
  run_.sum.colFreq += held_.sum.colFreq;
  run_.sum.rowAmp += held_.sum.rowAmp;
  run_.sum.colAmp += held_.sum.colAmp;
  run_.interior += held_.interior;
  if (held_.best.rowAmp + held_.best.colAmp >
      run_.best.rowAmp + run_.best.colAmp)
    run_.best = held_.best;
}

void DtmfDetector::releaseHeld(std::vector<DetectedBurst>& done) {
  if (!holding_ || run_.open) return;
  // The earliest start a run beginning from here could have.
  const double reach = 2.0 * block_ + edgeLen_;
  double earliest = windowStart(blocks_) - reach;
  if (haveCandidate_)
    earliest = std::min(earliest, windowStart(candidate_.hop) - reach);
  if (earliest <= held_.end + tailGap_) return;
  holding_ = false;
  report(held_, std::numeric_limits<double>::infinity(), done);
}

void DtmfDetector::report(const Run& r, double next,
                          std::vector<DetectedBurst>& done) const {
  const Hit s = steady(r);
  const double end = std::min(resumedEnd(r.end, s), std::max(r.start, next));
  if (end - r.start < minBurst_ ||
      (end - r.start < kPassingSec * rate_ && tonesGoOn(end, s)))
    return;
  done.push_back({s.digit, s.row, s.col, r.start, end, s.rowFreq, s.colFreq,
                  s.rowAmp, s.colAmp, r.id});
}

double DtmfDetector::resumedEnd(double end, const Hit& s) const {
  // Steps of half a sub-block after the end: whether both tones sound over
  // the sub-block from there at half their level or more.
  const long n = static_cast<long>(block_), step = n / 2;
  const long first = std::lround(end);
  const long reach = first + static_cast<long>(joinGap_) + 2 * n;
  if (first < count_ - static_cast<long>(kRingSize) ||
      reach + 2 * n + static_cast<long>(edgeLen_) >= count_)
    return end;
  const auto sounds = [&](long at) {
    return toneAmplitude(s.rowFreq, at, n) >= 0.5 * s.rowAmp &&
           toneAmplitude(s.colFreq, at, n) >= 0.5 * s.colAmp;
  };
  long at = first + step;
  while (at <= first + static_cast<long>(joinGap_) && !sounds(at)) at += step;
  if (at > first + static_cast<long>(joinGap_)) return end;
  // It came back too briefly to begin a run: the burst ends where it goes.
  while (at < reach && sounds(at + step)) at += step;
  bool found = false;
  const double gone = edge(at, at + n + static_cast<long>(edgeLen_), s,
                           (s.rowAmp + s.colAmp) / 2, false, &found);
  return std::max(end, found ? gone : static_cast<double>(at + n));
}

double DtmfDetector::toneAmplitude(double hz, long at, long len) const {
  const std::complex<double> turn = std::polar(1.0, -2 * M_PI * hz / rate_);
  std::complex<double> sum = 0,
                       phase = std::polar(1.0, -2 * M_PI * hz / rate_ *
                                                   static_cast<double>(at));
  for (long i = at; i < at + len; ++i, phase *= turn)
    sum +=
        static_cast<double>(ring_[static_cast<size_t>(i) & (kRingSize - 1)]) *
        phase;
  return 2 * std::abs(sum) / static_cast<double>(len);
}

bool DtmfDetector::tonesGoOn(double end, const Hit& h) const {
  // Each of the two 10 ms that follow the end, from 1 ms after it: a tone
  // that comes back after a dropout has not gone on.
  const long len = 2 * static_cast<long>(block_);
  const long from = std::lround(end + 0.001 * rate_);
  if (from < count_ - static_cast<long>(kRingSize) || from + 2 * len > count_)
    return false;
  for (long at : {from, from + len})
    if (toneAmplitude(h.rowFreq, at, len) < kGoOnLevel * h.rowAmp ||
        toneAmplitude(h.colFreq, at, len) < kGoOnLevel * h.colAmp)
      return false;
  return true;
}

double DtmfDetector::edge(long from, long to, const Hit& h, double half,
                          bool rising, bool* found) const {
  // Half the window is a whole number of beats between the two tones, so
  // that at the crossing each tone's measure holds none of the other's.
  const double beat = rate_ / std::max(1.0, std::abs(h.colFreq - h.rowFreq));
  const double beats = std::max(1.0, std::round(edgeLen_ / 2.0 / beat));
  const long len = 2 * std::lround(beats * beat);
  from = std::max({from, count_ - static_cast<long>(kRingSize) + len - 1, 0L});
  to = std::min(to, count_ - 1);
  if (found) *found = false;
  if (from > to) return (rising ? to : from) + 1 - len / 2.0;
  auto sample = [&](long i) {
    return i < 0 ? 0.0 : ring_[static_cast<size_t>(i) & (kRingSize - 1)];
  };
  // Both tones over the window of `len` samples that ends at n, for each n.
  std::vector<double>& mag = edgeScratch_;
  mag.assign(static_cast<size_t>(to - from + 1), 0.0);
  for (double f : {h.rowFreq, h.colFreq}) {
    const std::complex<double> turn = std::polar(1.0, -2 * M_PI * f / rate_);
    std::complex<double> sum = 0, in = 1, out = 1;
    for (long i = from - len + 1; i <= from; ++i, in *= turn)
      sum += sample(i) * in;
    for (long n = from;; ++n) {
      mag[static_cast<size_t>(n - from)] += 2 * std::abs(sum) / len;
      if (n == to) break;
      sum += sample(n + 1) * in - sample(n - len + 1) * out;
      in *= turn;
      out *= turn;
    }
  }
  const size_t last = mag.size() - 1;
  double at = rising ? to : from;
  if (found) *found = false;
  if (rising) {
    for (size_t i = 0; i <= last; ++i) {
      if (mag[i] < half) continue;
      at = i == 0 ? from
                  : from + i - 1 + (half - mag[i - 1]) / (mag[i] - mag[i - 1]);
      if (found) *found = true;
      break;
    }
  } else {
    for (size_t i = last + 1; i-- > 0;) {
      if (mag[i] < half) continue;
      at = i == last ? to : from + i + (mag[i] - half) / (mag[i] - mag[i + 1]);
      if (found) *found = true;
      break;
    }
  }
  return at + 1 - len / 2.0;
}

DtmfDetector::Pending DtmfDetector::pending() const {
  const double reach = 2.0 * block_ + edgeLen_;
  double settled = windowStart(blocks_) - reach;
  if (haveCandidate_)
    settled = std::min(settled, windowStart(candidate_.hop) - reach);
  if (run_.open)
    settled = run_.startKnown
                  ? std::min(settled, windowStart(run_.lastHop))
                  : std::min(settled, windowStart(run_.firstHop) - reach);
  if (holding_) settled = std::min(settled, held_.start);
  return {settled, run_.open && run_.startKnown, run_.start, run_.id};
}

}  // namespace greetbox
