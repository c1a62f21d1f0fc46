#include "greeting_convert.h"

#include <fmt/core.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>

#include "port.h"
#include "protocol.h"
#include "wav_rules.h"

namespace greetbox {

namespace {

constexpr int kRate = wav_rules::RATE;
constexpr size_t kHeaderBytes = 44;  // wavBytes' plain header

[[noreturn]] void fail(const std::string& msg) {
  throw Error(Failure::kUsage, msg);
}

std::string channelsText(int ch) {
  return ch == 1 ? "mono" : ch == 2 ? "stereo" : fmt::format("{} channels", ch);
}

// libsndfile's encodings in a word or two.
std::string encodingText(int code) {
  switch (code & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return "8-bit";
    case SF_FORMAT_PCM_16: return "16-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    case SF_FORMAT_ULAW: return "u-law";
    case SF_FORMAT_ALAW: return "A-law";
    case SF_FORMAT_IMA_ADPCM: return "IMA ADPCM";
    case SF_FORMAT_MS_ADPCM: return "MS ADPCM";
    case SF_FORMAT_GSM610: return "GSM 6.10";
    case SF_FORMAT_VORBIS: return "Vorbis";
    case SF_FORMAT_OPUS: return "Opus";
    case SF_FORMAT_MPEG_LAYER_I: return "MPEG layer I";
    case SF_FORMAT_MPEG_LAYER_II: return "MPEG layer II";
    case SF_FORMAT_MPEG_LAYER_III: return "MP3";
    default: return "";
  }
}

// The container, where it says more than the encoding: WAV goes without.
std::string containerText(int code) {
  switch (code & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_MPEG: return "";
    case SF_FORMAT_FLAC: return "FLAC";
    case SF_FORMAT_OGG: return "Ogg";
    case SF_FORMAT_AIFF: return "AIFF";
    case SF_FORMAT_AU: return "AU";
    case SF_FORMAT_W64: return "Wave64";
    case SF_FORMAT_CAF: return "CAF";
    default: return "";
  }
}

// The resampler to 44100 Hz: libsoxr at its high quality (20-bit, linear
// phase), on interleaved floats.
class Resampler {
 public:
  Resampler(int rate, int channels) : channels_(channels) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(rate, kRate, static_cast<unsigned>(channels), &err, &io,
                        &q, nullptr);
    if (err || !soxr_)
      fail(fmt::format("cannot resample from {} Hz: {}", rate,
                       soxr_strerror(err)));
  }
  ~Resampler() { soxr_delete(soxr_); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Resamples `frames` frames (none: the end of the input) onto `out`.
  void process(const float* in, size_t frames, std::vector<float>& out) {
    size_t used = 0;
    for (;;) {
      size_t idone = 0, odone = 0;
      soxr_error_t err =
          soxr_process(soxr_, in ? in + used * channels_ : nullptr,
                       frames - used, &idone, buf_, kBufFrames, &odone);
      if (err) fail(fmt::format("resampling failed: {}", err));
      used += idone;
      out.insert(out.end(), buf_, buf_ + odone * channels_);
      // Input taken and nothing more came out: done for now.
      if (used == frames && odone < kBufFrames) return;
    }
  }

 private:
  static constexpr size_t kBufFrames = 4096;
  soxr_t soxr_ = nullptr;
  size_t channels_;
  float buf_[kBufFrames * 2];
};

// A source sample beyond this is broken data rather than a loud source:
// scaled down to fit it, the rest of the greeting would be silent. Within
// it, the scaling takes at most 24 dB off.
constexpr float kMaxSourceLevel = 16.0f;

// Refuses a block of source samples that holds what no greeting can be
// made of; `frame` is the block's first frame in the source.
void checkSamples(const float* x, size_t frames, size_t ch, int64_t frame,
                  int rate, const std::string& name) {
  for (size_t i = 0; i < frames * ch; ++i) {
    const double at = (frame + static_cast<int64_t>(i / ch)) / double(rate);
    if (!std::isfinite(x[i]))
      fail(
          fmt::format("{}: holds samples that are not numbers (the first "
                      "at {:.3f} s)",
                      name, at));
    if (std::fabs(x[i]) > kMaxSourceLevel)
      fail(fmt::format(
          "{}: a sample of {:g} at {:.3f} s, far beyond full scale (1.0): "
          "scaled to fit it, the whole greeting would be silent; mend the "
          "source (up to {:g} times full scale, +24 dBFS, is scaled down to "
          "fit)",
          name, x[i], at, kMaxSourceLevel));
  }
}

// Decodes `f` whole, resampled to 44100 Hz when it is not, and refuses it
// once it grows beyond `maxFrames` frames.
std::vector<float> decode(SoundFile& f, size_t maxFrames,
                          const std::string& tooLong, const std::string& name) {
  const size_t ch = static_cast<size_t>(f.channels());
  std::unique_ptr<Resampler> rs;
  if (f.rate() != kRate)
    rs = std::make_unique<Resampler>(f.rate(), f.channels());
  std::vector<float> out;
  std::vector<float> block(4096 * ch);
  for (int64_t frame = 0;;) {
    const size_t n = f.read(block.data(), 4096);
    checkSamples(block.data(), n, ch, frame, f.rate(), name);
    frame += static_cast<int64_t>(n);
    if (rs)
      rs->process(n ? block.data() : nullptr, n, out);
    else
      out.insert(out.end(), block.begin(),
                 block.begin() + static_cast<std::ptrdiff_t>(n * ch));
    if (out.size() / ch > maxFrames) fail(tooLong);
    if (n == 0) return out;
  }
}

// What --raw would do with a file that cannot be converted.
std::string rawHint(uint64_t size) {
  if (size == 0) return "";
  if (size > kMaxFileSize)
    return fmt::format("; at {} bytes it is too large for --raw as well", size);
  return "; --raw stores the file as it is";
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A file the board plays as it is but the device cannot store: too large,
// said with what the limit holds of it.
std::string tooLargeText(uint64_t size, const Playback& p) {
  const uint64_t frameBytes = uint64_t{2} * std::max<uint16_t>(p.channels, 1);
  const uint64_t wholeFrames = (kMaxFileSize - kHeaderBytes) / frameBytes;
  return fmt::format(
      "the file has {} bytes; the device stores 1 to {} bytes (16 MiB), "
      "which hold {:.1f} s of {}: shorten it",
      size, kMaxFileSize, double(wholeFrames) / kRate, formatText(p));
}

// For a file that would go as it is: what its header announces that the
// file does not hold (a "data" chunk cut short); empty when it is whole.
std::string asIsDamage(const std::string& path) {
  std::string err;
  std::unique_ptr<SoundFile> f = SoundFile::open(path, err);
  return f ? f->endsEarly() : "";
}

std::string damagedText(const std::string& name, const std::string& damage) {
  return fmt::format(
      "{}: {}: a damaged or cut-short file; nothing sent (--partial uploads "
      "what decodes)",
      name, damage);
}

// 16-bit samples of `x` (full scale 1.0), rounded to the nearest. When
// some would pass full scale, all are scaled down just enough first, and
// `note` says so.
std::vector<int16_t> quantize(const std::vector<float>& x, bool resampled,
                              std::string& note) {
  float hi = 0, lo = 0;
  for (float v : x) {
    hi = std::max(hi, v);
    lo = std::min(lo, v);
  }
  // Rounding alone moves a sample by up to half a step; only beyond that
  // would the limits clip.
  double gain = 1;
  if (hi * 32768.0 > 32767.5 || lo * 32768.0 < -32768.5) {
    gain = std::min(hi > 0 ? 32767.0 / (hi * 32768.0) : 1.0,
                    lo < 0 ? -1.0 / lo : 1.0);
    // The peak against the largest sample of its sign, 0 dBFS.
    const double gainDb = 20 * std::log10(gain), peakDb = -gainDb;
    const int decimals = gainDb > -0.01 ? 4 : 2;
    note = fmt::format(
        "{} peaks at {:+.{}f} dBFS; scaled by {:.{}f} dB so "
        "that nothing clips",
        resampled ? "resampled, it" : "the source", peakDb, decimals, gainDb,
        decimals);
  }
  std::vector<int16_t> s(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    s[i] = static_cast<int16_t>(
        std::clamp<long>(std::lround(x[i] * 32768.0 * gain), -32768, 32767));
  return s;
}

}  // namespace

std::string describeSound(const SoundFile& f) {
  std::string enc = encodingText(f.formatCode());
  if (enc.empty()) enc = f.format();
  const std::string box = containerText(f.formatCode());
  return fmt::format("{} Hz {}{} {}", f.rate(), box.empty() ? "" : box + " ",
                     enc, channelsText(f.channels()));
}

std::string boardWouldText(const Playback& p) {
  switch (p.outcome) {
    case Playback::Outcome::kStops:
      return "the board would stop at once: " + p.reason;
    case Playback::Outcome::kSilent:
      return "the board would play it in silence: " + p.reason;
    case Playback::Outcome::kPlays:
      if (p.asIs()) return "";
      return fmt::format(
          "the board would start it {:.0f} ms late: {} bytes of other chunks "
          "come before its sound",
          p.startLateMs(), p.otherChunkBytes);
  }
  return "";
}

Greeting convertGreeting(SoundFile& f, const std::string& name, bool partial) {
  const int ch = f.channels();
  if (ch > 2)
    fail(
        fmt::format("{}: {} channels; the board plays mono or stereo, so "
                    "mix it down first (e.g. sox {} -c 2 out.wav)",
                    name, ch, name));
  const size_t maxFrames =
      (kMaxFileSize - kHeaderBytes) / (2 * static_cast<size_t>(ch));
  const std::string tooLong = fmt::format(
      "{}: longer than the device stores once converted: 16 MiB holds "
      "{:.1f} s of 44100 Hz 16-bit {}",
      name, maxFrames / double(kRate), channelsText(ch));
  const int64_t announced = f.framesAnnounced();
  if (announced > 0 && announced < (int64_t{1} << 50) &&
      announced * double(kRate) / f.rate() > maxFrames + 1.0)
    fail(tooLong);

  Greeting g;
  g.converted = true;
  Pcm pcm;
  pcm.channels = ch;
  pcm.rate = kRate;
  const std::vector<float> x = decode(f, maxFrames, tooLong, name);
  g.damage = f.shortfall();
  if (!g.damage.empty() && !partial) fail(damagedText(name, g.damage));
  pcm.samples = quantize(x, f.rate() != kRate, g.levelNote);
  if (pcm.samples.empty()) fail(fmt::format("{}: holds no sound", name));
  g.bytes = wavBytes(pcm);
  g.summary =
      fmt::format("{} -> {} Hz 16-bit {}, {:.2f} s", describeSound(f), kRate,
                  channelsText(ch), pcm.frames() / double(kRate));
  return g;
}

UploadPlan uploadPlan(const std::string& path, const Playback& p) {
  UploadPlan plan;
  const uint64_t size = fileSize(path);
  auto refuse = [&](const std::string& why) {
    plan.canUpload = false;
    plan.text = "refuses it: " + why;
    return plan;
  };
  if (p.asIs()) {
    if (size > kMaxFileSize) return refuse(tooLargeText(size, p));
    plan.warning = asIsDamage(path);
    if (!plan.warning.empty())
      return refuse(
          "a damaged or cut-short file (--partial sends it as it is)");
    plan.text = "sends it as it is";
    return plan;
  }
  if (size == 0) return refuse("the file is empty");
  std::string err;
  std::unique_ptr<SoundFile> f = SoundFile::open(path, err);
  if (!f) {
    plan.canUpload = false;
    plan.text = "cannot convert it: " + err + rawHint(size);
    return plan;
  }
  // Converted as upload converts it, so that what upload would refuse is
  // known here too.
  Greeting g;
  try {
    g = convertGreeting(*f, path, true);
  } catch (const Error& e) {
    return refuse(e.what());
  }
  plan.warning = g.damage;
  if (!plan.warning.empty())
    return refuse(
        fmt::format("a damaged or cut-short file (--partial converts what "
                    "decodes: {})",
                    g.summary));
  plan.text = "converts it: " + g.summary;
  return plan;
}

std::vector<uint8_t> readUploadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit: a file that is too large, or grew since
  // its size was taken, is still refused.
  std::vector<uint8_t> contents(kMaxFileSize + 1);
  in.read(reinterpret_cast<char*>(contents.data()),
          static_cast<std::streamsize>(contents.size()));
  if (in.bad()) fail(fmt::format("{}: cannot read the file", path));
  contents.resize(static_cast<size_t>(in.gcount()));
  // Only what was read is known to be there; the size the file now has
  // says how much too large it is.
  checkFileSize(std::max<uint64_t>(
      contents.size(),
      contents.size() > kMaxFileSize ? fileSize(path) : contents.size()));
  return contents;
}

Greeting greetingForBoard(const std::string& path, bool partial) {
  Playback p;
  std::string err;
  if (!inspectWavFile(path, p, err)) fail(err);
  const uint64_t size = fileSize(path);
  if (p.asIs()) {
    if (size > kMaxFileSize) fail(tooLargeText(size, p));
    Greeting g;
    g.damage = asIsDamage(path);
    if (!g.damage.empty() && !partial) fail(damagedText(path, g.damage));
    g.bytes = readUploadFile(path);
    g.summary = formatText(p);
    return g;
  }
  std::unique_ptr<SoundFile> f = SoundFile::open(path, err);
  if (!f) fail(fmt::format("{} ({}){}", err, boardWouldText(p), rawHint(size)));
  Greeting g = convertGreeting(*f, path, partial);
  g.why = boardWouldText(p);
  return g;
}

}  // namespace greetbox
