// Sound files read through libsndfile.
#include "sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <fstream>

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
  return checked(std::move(f), path, error);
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
  return checked(std::move(f), "(memory)", error);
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

size_t SoundFile::read(float* out, size_t frames) {
  if (!file_) return 0;
  sf_count_t n =
      sf_readf_float(handle(file_), out, static_cast<sf_count_t>(frames));
  return n > 0 ? static_cast<size_t>(n) : 0;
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
  sf_count_t n =
      sf_readf_short(handle(file_), out, static_cast<sf_count_t>(frames));
  return n > 0 ? static_cast<size_t>(n) : 0;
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
