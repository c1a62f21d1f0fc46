#include "dtmf.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detector.h"

namespace greetbox {

namespace {

constexpr size_t kBlockFrames = 4096;  // frames read at a time
// Blocks handed to the detecting thread at a time, and how many such
// batches may wait for it.
constexpr size_t kPiecesPerBatch = 8;
constexpr size_t kBatches = 4;
constexpr double kStretchSec = 0.005;  // the sound measure's resolution
// Sound this close to a burst is the burst's own edge.
constexpr double kBurstMarginSec = 0.010;

using V4 = float __attribute__((vector_size(16)));
using V8s = int16_t __attribute__((vector_size(16)));
// The 16-byte vector of a sample type.
template <typename T>
using Vec = std::conditional_t<std::is_same_v<T, float>, V4, V8s>;

// Sum of squares of x[0..n), four lanes at a time.
double sumSquares(const float* x, size_t n) {
  V4 acc = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    V4 v;
    std::memcpy(&v, x + i, 16);
    acc += v * v;
  }
  double sum = static_cast<double>(acc[0]) + acc[1] + acc[2] + acc[3];
  for (; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// A sample at full scale 1.0.
float fullScale(float v) { return v; }
float fullScale(int v) { return static_cast<float>(v) * (1.0f / 32768.0f); }

// The mean of two samples at full scale 1.0, exact for 16-bit ones.
float mean2(float a, float b) { return (a + b) * 0.5f; }
float mean2(int a, int b) {
  return static_cast<float>(a + b) * (1.0f / 65536.0f);
}

// x[i] = the mean of f[2i] and f[2i + 1], for i in [0, n).
template <typename T>
void mixPairs(const T* f, size_t n, float* x) {
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, int16_t>) {
    // Four pairs at a time, each added exactly into 32 bits.
    const __m128i ones = _mm_set1_epi16(1);
    const __m128 scale = _mm_set1_ps(1.0f / 65536.0f);
    for (; i + 4 <= n; i += 4) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 2 * i));
      const __m128 sum = _mm_cvtepi32_ps(_mm_madd_epi16(v, ones));
      _mm_storeu_ps(x + i, _mm_mul_ps(sum, scale));
    }
  }
#endif
  for (; i < n; ++i) x[i] = mean2(f[2 * i], f[2 * i + 1]);
}

// Folds the smallest and largest sample of each channel among `count`
// interleaved samples of `ch` channels into lo[0..ch) and hi[0..ch), a
// vector at a time where the channels repeat within one.
template <typename T>
void extremes(const T* f, size_t count, int ch, T* lo, T* hi) {
  using V = Vec<T>;
  constexpr int kLanes = 16 / sizeof(T);
  size_t i = 0;
  if (kLanes % ch == 0) {
    V vlo{}, vhi{};  // lane k holds channel k % ch
    for (int k = 0; k < kLanes; ++k) {
      vlo[k] = lo[k % ch];
      vhi[k] = hi[k % ch];
    }
    for (; i + kLanes <= count; i += kLanes) {
      V v;
      std::memcpy(&v, f + i, 16);
      vlo = v < vlo ? v : vlo;
      vhi = v > vhi ? v : vhi;
    }
    for (int k = 0; k < kLanes; ++k) {
      lo[k % ch] = std::min<T>(lo[k % ch], vlo[k]);
      hi[k % ch] = std::max<T>(hi[k % ch], vhi[k]);
    }
  }
  for (; i < count; ++i) {
    const size_t c = i % static_cast<size_t>(ch);
    lo[c] = std::min(lo[c], f[i]);
    hi[c] = std::max(hi[c], f[i]);
  }
}

// Non-numbers read as silence, and float samples far beyond full scale
// are clipped, so no sum overflows.
void clean(float* f, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    float v = f[i] == f[i] ? f[i] : 0.0f;
    f[i] = std::clamp(v, -64.0f, 64.0f);
  }
}

// A sample in 16-bit units, as the device's recordings count them.
int toSample(float v) {
  return static_cast<int>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32768.0f));
}

// 5 ms of the recording, as the sound measure sees it.
struct Stretch {
  size_t first, last;          // frames [first, last)
  int peak;                    // over all channels
  bool loud;                   // RMS at or above the silence floor
  size_t firstLoud, lastLoud;  // first and last sample at or above it
};

// What the reading side hands the detecting side: a few pieces of the
// recording, each as the detector takes it (the mix decimated) with the
// stretches that ended in it. The last batch also holds the silence that
// closes a burst running to the end, and the last, partial stretch.
struct Batch {
  struct Piece {
    size_t samples, stretches;  // how many of each belong to it
  };
  std::vector<Piece> pieces;
  std::vector<float> y;
  std::vector<Stretch> stretches;
  bool end = false;

  void clear() {
    pieces.clear();
    y.clear();
    stretches.clear();
    end = false;
  }
};

// A bounded queue of batches from the reading thread to the detecting one.
// Its batches are reused, so memory stays fixed whatever the recording's
// length.
class Channel {
 public:
  explicit Channel(size_t depth) : slots_(depth) {
    for (Batch& b : slots_) free_.push_back(&b);
  }

  // The reading side: an empty batch, once one is free.
  Batch* empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    Batch* b = free_.front();
    free_.pop_front();
    return b;
  }
  void send(Batch* b) {
    std::lock_guard lock(mutex_);
    full_.push_back(b);
    changed_.notify_all();
  }
  // No more batches will be sent.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // The detecting side: the next batch, or nullptr after the last.
  Batch* receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !full_.empty() || closed_; });
    if (full_.empty()) return nullptr;
    Batch* b = full_.front();
    full_.pop_front();
    return b;
  }
  void recycle(Batch* b) {
    b->clear();
    std::lock_guard lock(mutex_);
    free_.push_back(b);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> slots_;
  std::deque<Batch*> free_, full_;
  bool closed_ = false;
};

// The reading side of the pass: each channel's extremes, the sound measure
// of each stretch, and the mix decimated for the DTMF receiver.
class Measure {
 public:
  Measure(int rate, int channels, const AnalyzeOptions& opt)
      : opt_(opt),
        ch_(channels),
        stretchLen_(
            std::max<size_t>(1, static_cast<size_t>(kStretchSec * rate))),
        decimator_(rate),
        chMin_(static_cast<size_t>(channels), 0.0f),
        chMax_(static_cast<size_t>(channels), 0.0f) {}

  const Decimator& decimator() const { return decimator_; }
  size_t frames() const { return frames_; }
  const std::vector<float>& chMin() const { return chMin_; }
  const std::vector<float>& chMax() const { return chMax_; }

  // Takes the next n frames, as 16-bit integers or as floats at full
  // scale 1.0, as one piece of `b`.
  template <typename T>
  void take(const T* f, size_t n, Batch& b) {
    const size_t y = b.y.size(), s = b.stretches.size();
    mono(f, n);
    stretches(f, n, b);
    decimator_.push(x_.data(), n, b.y);
    b.pieces.push_back({b.y.size() - y, b.stretches.size() - s});
    frames_ += n;
  }

  // The last piece: silence after the end closes a burst that runs to it.
  void finish(Batch& b) {
    const size_t y = b.y.size(), s = b.stretches.size();
    const size_t tail =
        64 * stretchLen_ + 16 * static_cast<size_t>(decimator_.factor()) *
                               static_cast<size_t>(decimator_.outRate() / 50);
    std::vector<float> zeros(std::min<size_t>(tail, 1 << 16), 0.0f);
    for (size_t left = tail; left > 0;) {
      const size_t n = std::min(left, zeros.size());
      decimator_.push(zeros.data(), n, b.y);
      left -= n;
    }
    if (fill_ > 0) endStretch(frames_, b);
    b.pieces.push_back({b.y.size() - y, b.stretches.size() - s});
    b.end = true;
  }

 private:
  template <typename T>
  void mono(const T* f, size_t n) {
    x_.resize(n);
    if (opt_.channel >= 0 || ch_ == 1) {
      const int c = std::max(0, opt_.channel);
      for (size_t i = 0; i < n; ++i) x_[i] = fullScale(f[i * ch_ + c]);
      return;
    }
    if (ch_ == 2) {
      mixPairs(f, n, x_.data());
      return;
    }
    // Integer samples add up exactly; so do floats made from them.
    using Sum = std::conditional_t<std::is_integral_v<T>, int, float>;
    const float scale = 1.0f / ch_;
    for (size_t i = 0; i < n; ++i) {
      Sum sum = 0;
      for (int c = 0; c < ch_; ++c) sum += f[i * ch_ + c];
      x_[i] = fullScale(sum) * scale;
    }
  }

  template <typename T>
  void stretches(const T* f, size_t n, Batch& b) {
    const size_t ch = static_cast<size_t>(ch_);
    for (size_t i = 0; i < n;) {
      const size_t take = std::min(n - i, stretchLen_ - fill_);
      const double energy = sumSquares(&x_[i], take);
      energy_ += energy;
      T lo[kMaxChannels] = {}, hi[kMaxChannels] = {};
      extremes(&f[i * ch], take * ch, ch_, lo, hi);
      for (size_t c = 0; c < ch; ++c) {
        chMin_[c] = std::min(chMin_[c], fullScale(lo[c]));
        chMax_[c] = std::max(chMax_[c], fullScale(hi[c]));
        peak_ = std::max({peak_, fullScale(hi[c]), -fullScale(lo[c])});
      }
      // No sample is loud where all are zero.
      if (energy > 0) loudIn(i, take);
      fill_ += take;
      i += take;
      if (fill_ == stretchLen_) endStretch(frames_ + i, b);
    }
  }

  // Notes the first and last sample at or above the silence floor among
  // x_[from, from + n).
  void loudIn(size_t from, size_t n) {
    const float floor = static_cast<float>(opt_.silenceFloor);
    size_t a = from;
    while (a < from + n && std::abs(x_[a]) < floor) ++a;
    if (a == from + n) return;
    size_t b = from + n - 1;
    while (std::abs(x_[b]) < floor) --b;
    if (!anyLoud_) firstLoud_ = frames_ + a;
    anyLoud_ = true;
    lastLoud_ = frames_ + b;
  }

  // Ends the stretch whose last frame is `last` - 1.
  void endStretch(size_t last, Batch& b) {
    const double floor = opt_.silenceFloor;
    Stretch s{last - fill_,    last,
              toSample(peak_), energy_ / fill_ >= floor * floor,
              firstLoud_,      lastLoud_};
    if (s.loud && !anyLoud_) s.loud = false;
    b.stretches.push_back(s);
    fill_ = 0;
    energy_ = 0;
    peak_ = 0;
    anyLoud_ = false;
  }

  const AnalyzeOptions opt_;
  const int ch_;
  const size_t stretchLen_;
  Decimator decimator_;
  std::vector<float> chMin_, chMax_;
  std::vector<float> x_;
  size_t frames_ = 0;
  // The stretch being measured.
  size_t fill_ = 0;
  double energy_ = 0;
  float peak_ = 0;
  bool anyLoud_ = false;
  size_t firstLoud_ = 0, lastLoud_ = 0;
};

// The detecting side of the pass: DTMF bursts, and sound segments from the
// stretches. Sound is held back until the detector has settled whether a
// burst covers it, so a burst is never also reported as sound.
class Timelines {
 public:
  // `decimator` is the reading side's, of which only its constant timing is
  // used here.
  Timelines(int rate, int channels, const AnalyzeOptions& opt,
            const Decimator& decimator)
      : opt_(opt),
        rate_(rate),
        decimator_(decimator),
        detector_(decimator.outRate(), opt.toneFloor, opt.minBurst) {
    t_.rate = rate;
    t_.channels = channels;
    t_.channel = opt.channel;
  }

  void take(const Batch& b) {
    const float* y = b.y.data();
    const Stretch* s = b.stretches.data();
    for (size_t k = 0; k < b.pieces.size(); ++k) {
      const Batch::Piece& p = b.pieces[k];
      stretches_.insert(stretches_.end(), s, s + p.stretches);
      s += p.stretches;
      detect(y, p.samples);
      y += p.samples;
      settle(b.end && k + 1 == b.pieces.size());
    }
    if (b.end) closeSegment();
  }

  Timeline result(const Measure& m) {
    t_.frames = m.frames();
    t_.duration = static_cast<double>(t_.frames) / rate_;
    for (ToneBurst& b : t_.bursts) {
      b.start = std::clamp(b.start, 0.0, t_.duration);
      b.end = std::clamp(b.end, b.start, t_.duration);
      t_.sounds.push_back({b.start, b.end, b.peak, true});
    }
    std::stable_sort(t_.sounds.begin(), t_.sounds.end(),
                     [](const SoundSegment& a, const SoundSegment& b) {
                       return a.start < b.start;
                     });
    const std::vector<float>&lo = m.chMin(), &hi = m.chMax();
    for (size_t c = 0; c < lo.size(); ++c) {
      t_.minSample = std::min(t_.minSample, toSample(lo[c]));
      t_.maxSample = std::max(t_.maxSample, toSample(hi[c]));
    }
    auto peakOf = [&](size_t c) {
      return std::max(std::abs(toSample(lo[c])), toSample(hi[c]));
    };
    if (!lo.empty()) {
      t_.peakLeft = peakOf(0);
      t_.peakRight = peakOf(lo.size() > 1 ? 1 : 0);
    }
    return std::move(t_);
  }

 private:
  void detect(const float* y, size_t n) {
    found_.clear();
    detector_.push(y, n, found_);
    for (const DetectedBurst& d : found_) addBurst(d);
  }

  void addBurst(const DetectedBurst& d) {
    ToneBurst b{};
    b.digit = d.digit;
    b.start = decimator_.inputIndex(d.start) / rate_;
    b.end = decimator_.inputIndex(d.end) / rate_;
    b.rowHz = kDtmfTones[d.row];
    b.colHz = kDtmfTones[4 + d.col];
    b.rowFreq = d.rowFreq;
    b.colFreq = d.colFreq;
    b.rowAmp = d.rowAmp;
    b.colAmp = d.colAmp;
    b.level = d.rowAmp + d.colAmp;
    b.peak = openId_ == d.id ? openPeak_ : 0;
    t_.bursts.push_back(b);
  }

  // Classifies the stretches the detector has settled.
  void settle(bool all) {
    const DtmfDetector::Pending p = detector_.pending();
    const double margin = kBurstMarginSec * rate_;
    const double horizon = all ? std::numeric_limits<double>::infinity()
                               : decimator_.inputIndex(p.settled) - margin;
    const double openFrom = p.open ? decimator_.inputIndex(p.openStart) - margin
                                   : std::numeric_limits<double>::infinity();
    while (!stretches_.empty() &&
           static_cast<double>(stretches_.front().last) <= horizon) {
      classify(stretches_.front(), openFrom, p.openId);
      stretches_.pop_front();
    }
  }

  void classify(const Stretch& s, double openFrom, long openId) {
    const double centre = (s.first + s.last) / 2.0;
    const double margin = kBurstMarginSec * rate_;
    while (nextBurst_ < t_.bursts.size() &&
           t_.bursts[nextBurst_].end * rate_ + margin < centre)
      ++nextBurst_;
    if (nextBurst_ < t_.bursts.size() &&
        centre >= t_.bursts[nextBurst_].start * rate_ - margin) {
      ToneBurst& b = t_.bursts[nextBurst_];
      if (centre >= b.start * rate_ && centre <= b.end * rate_)
        b.peak = std::max(b.peak, s.peak);
      closeSegment();
      return;
    }
    if (centre >= openFrom) {
      if (openId_ != openId) openPeak_ = 0;
      openId_ = openId;
      openPeak_ = std::max(openPeak_, s.peak);
      closeSegment();
      return;
    }
    if (!s.loud) return;
    const double gap = static_cast<double>(s.first) - segLastStretch_;
    if (segOpen_ && gap < opt_.mergeGap * rate_) {
      seg_.end = (s.lastLoud + 1) / static_cast<double>(rate_);
      seg_.peak = std::max(seg_.peak, s.peak);
    } else {
      closeSegment();
      seg_ = {s.firstLoud / static_cast<double>(rate_),
              (s.lastLoud + 1) / static_cast<double>(rate_), s.peak, false};
      segOpen_ = true;
    }
    segLastStretch_ = static_cast<double>(s.last);
  }

  void closeSegment() {
    if (segOpen_) t_.sounds.push_back(seg_);
    segOpen_ = false;
  }

  const AnalyzeOptions opt_;
  const int rate_;
  const Decimator& decimator_;
  DtmfDetector detector_;
  std::vector<DetectedBurst> found_;
  std::deque<Stretch> stretches_;  // measured, not yet classified
  // The sound segment being built.
  bool segOpen_ = false;
  SoundSegment seg_{};
  double segLastStretch_ = 0;
  size_t nextBurst_ = 0;
  long openId_ = -1;
  int openPeak_ = 0;
  Timeline t_;
};

// Reads `src` to its end into batches for the detecting side.
void read(FrameSource& src, Measure& measure, Channel& channel) {
  const size_t count = kBlockFrames * static_cast<size_t>(src.channels());
  Batch* b = channel.empty();
  auto piece = [&](const auto* block, size_t n) {
    measure.take(block, n, *b);
    if (b->pieces.size() < kPiecesPerBatch) return;
    channel.send(b);
    b = channel.empty();
  };
  if (src.shorts()) {
    std::vector<int16_t> block(count);
    while (size_t n = src.readShort(block.data(), kBlockFrames))
      piece(block.data(), n);
  } else {
    std::vector<float> block(count);
    while (size_t n = src.read(block.data(), kBlockFrames)) {
      if (src.floating()) clean(block.data(), n * src.channels());
      piece(block.data(), n);
    }
  }
  measure.finish(*b);
  channel.send(b);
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

double amplitudeDb(double amplitude) {
  return amplitude > 0 ? 20 * std::log10(amplitude)
                       : -std::numeric_limits<double>::infinity();
}

double twistDb(const ToneBurst& b) {
  return amplitudeDb(b.rowAmp) - amplitudeDb(b.colAmp);
}

Timeline analyze(FrameSource& src, const AnalyzeOptions& opt) {
  const int ch = src.channels();
  if (ch < 1 || ch > kMaxChannels || src.rate() < kMinRate ||
      src.rate() > kMaxRate || opt.channel >= ch)
    throw std::invalid_argument("analyze: rate, channels or channel choice");
  // Two threads, as a pipe between two programs would run: this one reads,
  // measures and decimates, the other detects and builds the timeline.
  Measure measure(src.rate(), ch, opt);
  Timelines timelines(src.rate(), ch, opt, measure.decimator());
  Channel channel(kBatches);
  std::exception_ptr failed;
  std::thread detecting([&] {
    while (Batch* b = channel.receive()) {
      // After a failure the batches still go back, so that reading never
      // waits for ever.
      if (!failed) {
        try {
          timelines.take(*b);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      channel.recycle(b);
    }
  });
  try {
    read(src, measure, channel);
  } catch (...) {
    channel.close();
    detecting.join();
    throw;
  }
  channel.close();
  detecting.join();
  if (failed) std::rethrow_exception(failed);
  return timelines.result(measure);
}

Timeline analyze(const Pcm& pcm, const AnalyzeOptions& opt) {
  PcmSource src(pcm);
  return analyze(src, opt);
}

}  // namespace greetbox
