// Sound files read through libsndfile.
#include "sound_file.h"

#include <fmt/core.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "little_endian.h"

namespace greetbox {

namespace {

SNDFILE* handle(void* p) { return static_cast<SNDFILE*>(p); }

// libsndfile's reading over bytes in memory.
sf_count_t memLength(void* user) {
  return static_cast<sf_count_t>(static_cast<SoundFile::Memory*>(user)->size);
}
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<SoundFile::Memory*>(user);
  const sf_count_t size = static_cast<sf_count_t>(m->size);
  sf_count_t base = whence == SEEK_CUR   ? static_cast<sf_count_t>(m->at)
                    : whence == SEEK_END ? size
                                         : 0;
  // A seek past either end lands on it, as reading there finds nothing.
  sf_count_t to = offset > size - base ? size : base + offset;
  m->at = static_cast<size_t>(std::clamp<sf_count_t>(to, 0, size));
  return static_cast<sf_count_t>(m->at);
}
sf_count_t memRead(void* out, sf_count_t count, void* user) {
  auto* m = static_cast<SoundFile::Memory*>(user);
  size_t n = std::min(static_cast<size_t>(std::max<sf_count_t>(count, 0)),
                      m->size - m->at);
  if (n) std::memcpy(out, m->data + m->at, n);
  m->at += n;
  return static_cast<sf_count_t>(n);
}
sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memTell(void* user) {
  return static_cast<sf_count_t>(static_cast<SoundFile::Memory*>(user)->at);
}
SF_VIRTUAL_IO memoryIo = {memLength, memSeek, memRead, memWrite, memTell};

// Up to n bytes of the file from `at`; fewer only at its end.
using ReadAt = std::function<size_t(uint64_t at, uint8_t* buf, size_t n)>;

// A RIFF WAVE file whose "data" chunk claims more bytes than the file holds
// has lost its end: how much of the announced sound is there. Sizes from
// 0x7FFFF000 up are what programs write into a pipe, where they cannot go
// back to put the length in (sox, arecord, ffmpeg): a stream's, not a cut
// file's.
std::string riffEndsEarly(const ReadAt& readAt, uint64_t size) {
  constexpr uint32_t kStreamLength = 0x7FFFF000;
  uint8_t h[12];
  if (readAt(0, h, 12) < 12 || std::memcmp(h, "RIFF", 4) != 0 ||
      std::memcmp(h + 8, "WAVE", 4) != 0)
    return "";
  uint32_t byteRate = 0;
  // A file of tiny chunks would take long to walk; real ones hold a few
  // before their data.
  int chunks = 0;
  for (uint64_t at = 12; at + 8 <= size && ++chunks <= 4096;) {
    uint8_t c[8];
    if (readAt(at, c, 8) < 8) return "";
    const uint32_t len = common::loadLE32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0 && len >= 12) {
      uint8_t f[12];
      if (readAt(at + 8, f, 12) == 12) byteRate = common::loadLE32(f + 8);
    } else if (std::memcmp(c, "data", 4) == 0) {
      const uint64_t held = size - (at + 8);
      if (len <= held || len >= kStreamLength) return "";
      if (byteRate == 0)
        return fmt::format(
            "the file ends inside its \"data\" chunk: {} of {} bytes are "
            "there",
            held, len);
      return fmt::format(
          "the file ends at {:.2f} s of the {:.2f} s its header announces "
          "(inside its \"data\" chunk)",
          held / double(byteRate), len / double(byteRate));
    }
    at += 8 + uint64_t{len} + (len & 1u);
  }
  return "";
}

// The name libsndfile gives a major format or a subtype: it lists them by
// index, so the one whose value matches.
std::string formatName(SNDFILE* f, int format, int countCommand, int command) {
  int count = 0;
  sf_command(f, countCommand, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO fi{};
    fi.format = i;
    if (sf_command(f, command, &fi, sizeof fi) == 0 && fi.format == format &&
        fi.name)
      return fi.name;
  }
  return "unnamed format";
}

}  // namespace

std::unique_ptr<SoundFile> SoundFile::open(const std::string& path,
                                           std::string& error) {
  // libsndfile's message for a missing file is a generic one.
  if (std::ifstream probe(path, std::ios::binary); !probe) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<SoundFile> f(new SoundFile);
  SF_INFO info{};
  f->file_ = sf_open(path.c_str(), SFM_READ, &info);
  f->path_ = path;
  f->rate_ = info.samplerate;
  f->channels_ = info.channels;
  f = checked(std::move(f), path, error);
  if (f) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto end = in.tellg();
    if (in && end > 0)
      f->endsEarly_ = riffEndsEarly(
          [&](uint64_t at, uint8_t* buf, size_t n) -> size_t {
            in.clear();
            in.seekg(static_cast<std::streamoff>(at));
            in.read(reinterpret_cast<char*>(buf),
                    static_cast<std::streamsize>(n));
            return static_cast<size_t>(in.gcount());
          },
          static_cast<uint64_t>(end));
  }
  return f;
}

std::unique_ptr<SoundFile> SoundFile::openMemory(const uint8_t* data,
                                                 size_t size,
                                                 std::string& error) {
  std::unique_ptr<SoundFile> f(new SoundFile);
  f->memory_ = {data, size, 0};
  SF_INFO info{};
  f->file_ = sf_open_virtual(&memoryIo, SFM_READ, &info, &f->memory_);
  f->rate_ = info.samplerate;
  f->channels_ = info.channels;
  f = checked(std::move(f), "(memory)", error);
  if (f)
    f->endsEarly_ = riffEndsEarly(
        [&](uint64_t at, uint8_t* buf, size_t n) -> size_t {
          if (at >= size) return 0;
          const size_t k =
              static_cast<size_t>(std::min<uint64_t>(n, size - at));
          std::memcpy(buf, data + at, k);
          return k;
        },
        size);
  return f;
}

std::unique_ptr<SoundFile> SoundFile::checked(std::unique_ptr<SoundFile> f,
                                              const std::string& name,
                                              std::string& error) {
  if (!f->file_) {
    error = name +
            " is not a WAV file nor another sound file this program reads: " +
            sf_strerror(nullptr);
    return nullptr;
  }
  if (f->channels_ < 1 || f->channels_ > kMaxChannels) {
    error = name + ": " + std::to_string(f->channels_) + " channels; 1 to " +
            std::to_string(kMaxChannels) + " are taken";
    return nullptr;
  }
  if (f->rate_ < kMinRate || f->rate_ > kMaxRate) {
    error = name + ": sample rate " + std::to_string(f->rate_) + " Hz; " +
            std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) +
            " Hz are taken";
    return nullptr;
  }
  SF_INFO info{};
  sf_command(handle(f->file_), SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
  const int sub = info.format & SF_FORMAT_SUBMASK;
  f->formatCode_ = info.format;
  f->frames_ = info.frames;
  f->floating_ = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE ||
                 sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS;
  f->shorts_ = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 ||
               sub == SF_FORMAT_PCM_U8;
  f->format_ = formatName(handle(f->file_), info.format & SF_FORMAT_TYPEMASK,
                          SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR) +
               ", " +
               formatName(handle(f->file_), info.format & SF_FORMAT_SUBMASK,
                          SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE);
  return f;
}

SoundFile::~SoundFile() {
  if (file_) sf_close(handle(file_));
}

size_t SoundFile::counted(int64_t got, size_t asked) {
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  framesRead_ += static_cast<int64_t>(n);
  if (n < asked && readError_.empty() && sf_error(handle(file_)) != 0) {
    // "Error : flac decoder lost sync." as "flac decoder lost sync".
    std::string e = sf_strerror(handle(file_));
    if (e.rfind("Error : ", 0) == 0) e.erase(0, 8);
    if (!e.empty() && e.back() == '.') e.pop_back();
    readError_ = e.empty() ? "a read error" : e;
  }
  return n;
}

size_t SoundFile::read(float* out, size_t frames) {
  if (!file_) return 0;
  return counted(
      sf_readf_float(handle(file_), out, static_cast<sf_count_t>(frames)),
      frames);
}

std::string SoundFile::shortfall() const {
  const bool known = frames_ > 0 && frames_ < (int64_t{1} << 50);
  const std::string of =
      known ? fmt::format(" of the {:.2f} s its header announces",
                          frames_ / double(rate_))
            : "";
  const double decoded = framesRead_ / double(rate_);
  if (!readError_.empty())
    return fmt::format("decoding stopped at {:.2f} s{} ({})", decoded, of,
                       readError_);
  if (!endsEarly_.empty()) return endsEarly_;
  // An MP3's length is the decoder's reckoning before its delay and
  // padding: up to two of its frames more than decode.
  const int sub = formatCode_ & SF_FORMAT_SUBMASK;
  const int64_t slack = sub == SF_FORMAT_MPEG_LAYER_I ||
                                sub == SF_FORMAT_MPEG_LAYER_II ||
                                sub == SF_FORMAT_MPEG_LAYER_III
                            ? 2 * 1152
                            : 0;
  if (known && framesRead_ + slack < frames_)
    return fmt::format("decoding stopped at {:.2f} s{}", decoded, of);
  return "";
}

size_t SoundFile::readShort(int16_t* out, size_t frames) {
  // Floating-point samples read as 16-bit ones scale to full scale. To know
  // the scale libsndfile reads the whole file first, so only files that
  // need it, and only when they are read so, pay for that.
  if (!file_) return 0;
  if (floating_ && !scaled_) {
    sf_command(handle(file_), SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    scaled_ = true;
  }
  return counted(
      sf_readf_short(handle(file_), out, static_cast<sf_count_t>(frames)),
      frames);
}

// Opens the file again rather than seeking to its start: a seek goes to
// where the header says the samples begin, which on a malformed header is
// not where the first pass began, so the second pass would read other
// frames.
bool SoundFile::rewind() {
  if (file_) sf_close(handle(file_));
  SF_INFO info{};
  if (path_.empty()) {
    memory_.at = 0;
    file_ = sf_open_virtual(&memoryIo, SFM_READ, &info, &memory_);
  } else {
    file_ = sf_open(path_.c_str(), SFM_READ, &info);
  }
  scaled_ = false;
  framesRead_ = 0;
  readError_.clear();
  // A file that changed in between is not the one the first pass read.
  if (file_ && (info.samplerate != rate_ || info.channels != channels_)) {
    sf_close(handle(file_));
    file_ = nullptr;
  }
  return file_ != nullptr;
}

bool readWav(const std::string& path, Pcm& out, std::string& error) {
  std::unique_ptr<SoundFile> f = SoundFile::open(path, error);
  if (!f) return false;
  out.channels = f->channels();
  out.rate = f->rate();
  out.samples.clear();
  // In blocks, so a header that claims more than the file holds costs
  // nothing.
  constexpr size_t kBlock = 16384;
  const size_t ch = static_cast<size_t>(out.channels);
  for (;;) {
    const size_t at = out.samples.size();
    out.samples.resize(at + kBlock * ch);
    const size_t n = f->readShort(out.samples.data() + at, kBlock);
    out.samples.resize(at + n * ch);
    if (n == 0) return true;
  }
}

size_t PcmSource::read(float* out, size_t frames) {
  const Span s = next(frames);
  for (size_t i = 0; i < s.count; ++i) out[i] = s.at[i] * (1.0f / 32768.0f);
  return s.frames;
}

size_t PcmSource::readShort(int16_t* out, size_t frames) {
  const Span s = next(frames);
  std::copy_n(s.at, s.count, out);
  return s.frames;
}

PcmSource::Span PcmSource::next(size_t frames) {
  const size_t ch = static_cast<size_t>(std::max(1, pcm_.channels));
  const size_t n =
      std::min(frames, pcm_.frames() - std::min(at_, pcm_.frames()));
  const Span s{pcm_.samples.data() + at_ * ch, n, n * ch};
  at_ += n;
  return s;
}

}  // namespace greetbox
