// The sine oscillator: a 32-bit phase accumulator, the sine taken from a
// fine table with linear interpolation, peaks of 32767 times the amplitude
// rounded down.
#include <new>

#include "Audio.h"
#include "audio_port.h"

struct AudioSynthWaveformSine::State {
  uint32_t phase;
  uint32_t step;
  int32_t magnitude;  // 16.16: 65536 is full scale
};

namespace {

constexpr int kTableBits = 12;
constexpr int kTableSize = 1 << kTableBits;

// The table is made by the compiler, so that building the first oscillator
// costs the board no time: each entry is sin(x), correctly rounded, for x
// the double that 2.0 * pi * i / kTableSize gives. It is worked out in
// double-double arithmetic (a value as the unevaluated sum of two doubles,
// about 106 bits), which the compiler evaluates the same way for every
// target.
struct Dd {
  double hi, lo;
};
constexpr Dd quickTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}
constexpr Dd twoSum(double a, double b) {
  const double s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}
// a * b exactly, by Dekker's split of each factor into two 26-bit halves.
constexpr Dd twoProduct(double a, double b) {
  auto split = [](double v) {
    const double t = 134217729.0 * v;  // 2^27 + 1
    const double hi = t - (t - v);
    return Dd{hi, v - hi};
  };
  const double p = a * b;
  const Dd x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}
constexpr Dd operator+(Dd a, Dd b) {
  const Dd s = twoSum(a.hi, b.hi);
  return quickTwoSum(s.hi, s.lo + a.lo + b.lo);
}
constexpr Dd operator-(Dd a, Dd b) { return a + Dd{-b.hi, -b.lo}; }
constexpr Dd operator*(Dd a, Dd b) {
  const Dd p = twoProduct(a.hi, b.hi);
  return quickTwoSum(p.hi, p.lo + a.hi * b.lo + a.lo * b.hi);
}
constexpr Dd operator/(Dd a, double b) {
  const double q1 = a.hi / b;
  const Dd r = a - twoProduct(q1, b);
  return quickTwoSum(q1, r.hi / b);
}

// One turn of the sine and its first point again.
struct SineTable {
  double v[kTableSize + 1];
};

constexpr SineTable makeSineTable() {
  SineTable t{};
  const double pi = 3.14159265358979323846;
  const Dd twoPi{6.283185307179586, 2.4492935982947064e-16};
  // sin and cos of one step, h = 2 pi / kTableSize, by their series.
  const Dd h = twoPi / kTableSize, h2 = h * h;
  Dd sinH = h, cosH{1, 0}, sinTerm = h, cosTerm{1, 0};
  for (int k = 1; k < 8; ++k) {
    sinTerm = sinTerm * h2 / (-(2.0 * k) * (2.0 * k + 1));
    cosTerm = cosTerm * h2 / (-(2.0 * k - 1) * (2.0 * k));
    sinH = sinH + sinTerm;
    cosH = cosH + cosTerm;
  }
  // sin and cos of a = i h, step by step; the entry is sin(a + d) =
  // sin(a) + d cos(a) for d, the tiny distance from a to the double x.
  Dd sinA{0, 0}, cosA{1, 0};
  for (int i = 0; i <= kTableSize; ++i) {
    const Dd d =
        Dd{2.0 * pi * i / kTableSize, 0} - twoPi * Dd{1.0 * i, 0} / kTableSize;
    t.v[i] = (sinA + d * cosA).hi;
    const Dd next = sinA * cosH + cosA * sinH;
    cosA = cosA * cosH - sinA * sinH;
    sinA = next;
  }
  return t;
}

constexpr SineTable kSine = makeSineTable();
constexpr const double* table = kSine.v;
static_assert(table[0] == 0.0 && table[kTableSize / 4] == 1.0 &&
              table[3 * kTableSize / 4] == -1.0);

}  // namespace

AudioSynthWaveformSine::AudioSynthWaveformSine() : AudioStream(0, nullptr) {
  // The storage is 4-byte aligned.
  static_assert(sizeof(State) <= sizeof(storage_) && alignof(State) <= 4);
  State* s = new (storage_) State{0, 0, 16384};
  audio_port::sineSet(*this, s->step, s->magnitude);
}

AudioSynthWaveformSine::State& AudioSynthWaveformSine::state() {
  return *std::launder(reinterpret_cast<State*>(storage_));
}

void AudioSynthWaveformSine::frequency(float freq) {
  if (!(freq >= 0.0f))  // negative or not a number
    freq = 0.0f;
  else if (freq > AUDIO_SAMPLE_RATE_EXACT / 2.0f)
    freq = AUDIO_SAMPLE_RATE_EXACT / 2.0f;
  State& s = state();
  s.step =
      static_cast<uint32_t>(freq * (4294967296.0f / AUDIO_SAMPLE_RATE_EXACT));
  audio_port::sineSet(*this, s.step, s.magnitude);
}

void AudioSynthWaveformSine::amplitude(float n) {
  if (!(n >= 0.0f))  // negative or not a number
    n = 0.0f;
  else if (n > 1.0f)
    n = 1.0f;
  State& s = state();
  s.magnitude = static_cast<int32_t>(n * 65536.0f);
  audio_port::sineSet(*this, s.step, s.magnitude);
}

void AudioSynthWaveformSine::update() {
  State& s = state();
  audio_block_t* block = s.magnitude == 0 ? nullptr : allocate();
  if (!block) {  // silent, or no block free: the phase runs on
    s.phase += s.step * AUDIO_BLOCK_SAMPLES;
    return;
  }
  const double peak = 32767.0 * s.magnitude / 65536.0;
  constexpr uint32_t kFracMask = (1u << (32 - kTableBits)) - 1;
  constexpr double kFracScale = 1.0 / (1u << (32 - kTableBits));
  uint32_t ph = s.phase;
  for (int i = 0; i < AUDIO_BLOCK_SAMPLES; ++i) {
    const uint32_t index = ph >> (32 - kTableBits);
    const double frac = (ph & kFracMask) * kFracScale;
    const double x = table[index] + (table[index + 1] - table[index]) * frac;
    // Rounded down; |x * peak| < 32768, so the cast and a step down do it
    // without a call into the maths library.
    const double v = x * peak;
    int32_t r = static_cast<int32_t>(v);
    if (v < r) --r;
    block->data[i] = static_cast<int16_t>(r);
    ph += s.step;
  }
  s.phase = ph;
  transmit(block);
  release(block);
}
