#include "wav_inspect.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "little_endian.h"
#include "wav_rules.h"

namespace greetbox {

namespace {

constexpr uint64_t kPiece = wav_rules::PIECE_BYTES;

using common::loadLE16;
using common::loadLE32;

// The block period in which the player reads the byte at `offset`: one
// piece per period, front to back, from the first period on.
uint64_t periodOf(uint64_t offset) { return offset / kPiece + 1; }

// What a file that is not RIFF WAVE seems to be, for the message.
std::string notWave(const uint8_t* h, size_t n) {
  auto starts = [&](const char* magic) {
    const size_t m = std::strlen(magic);
    return n >= m && std::memcmp(h, magic, m) == 0;
  };
  if (starts("fLaC")) return "a FLAC file, not RIFF WAVE";
  if (starts("OggS")) return "an Ogg file, not RIFF WAVE";
  if (starts("ID3") || (n >= 2 && h[0] == 0xFF && (h[1] & 0xE0) == 0xE0))
    return "an MPEG audio (MP3) file, not RIFF WAVE";
  if (starts("FORM")) return "an AIFF file, not RIFF WAVE";
  if (starts("RF64")) return "an RF64 file, not RIFF WAVE";
  if (starts("RIFF")) return "a RIFF file that is not WAVE";
  return "not a RIFF WAVE file";
}

std::string formatName(uint16_t tag) {
  switch (tag) {
    case 1: return "PCM";
    case 2: return "MS ADPCM";
    case 3: return "IEEE float";
    case 6: return "A-law";
    case 7: return "u-law";
    case 0x11: return "IMA ADPCM";
    case 0x31: return "GSM 6.10";
    case 0x55: return "MPEG layer III";
    case 0xFFFE: return "extensible";
    default: return fmt::format("format tag {}", tag);
  }
}

// Why the player refuses or silences a format it read.
std::string formatReason(const Playback& p, wav_rules::Sound v) {
  if (v == wav_rules::Sound::SILENT)
    return fmt::format(
        "the board sounds 16-bit PCM at {} Hz only; it reads this data "
        "through in silence",
        wav_rules::RATE);
  if (p.tag != 1)
    return fmt::format("{} (format tag {}); the board plays PCM (tag 1) only",
                       formatName(p.tag), p.tag);
  if (p.channels != 1 && p.channels != 2)
    return fmt::format("{} channels; the board plays mono or stereo",
                       p.channels);
  return fmt::format(
      "{} bits at {} Hz; the board plays 16-bit PCM at {} Hz (and reads "
      "8-bit, 22050 and 11025 Hz through in silence)",
      p.bits, p.rate, wav_rules::RATE);
}

// The player's walk through the header, chunk by chunk, noting the period
// of each read that decides.
class Walk {
 public:
  Walk(const ReadAt& readAt, uint64_t size) : readAt_(readAt), size_(size) {}
  Playback run();

 private:
  // The file ended where the header needed more: the player finds that in
  // the period after the one that read the last piece, or in that period
  // when the last piece was short.
  Playback& endsIn(const char* where) {
    return stop(size_ / kPiece + 1, fmt::format("the file ends {}", where));
  }
  Playback& stop(uint64_t period, std::string reason) {
    p_.outcome = Playback::Outcome::kStops;
    p_.startPeriod = 0;
    p_.endPeriod = period;
    p_.reason = std::move(reason);
    return p_;
  }
  bool read(uint64_t at, uint8_t* buf, size_t n) {
    return at + n <= size_ && readAt_(at, buf, n) == n;
  }
  bool takeFormat(uint64_t at, uint32_t size);
  void takeData(uint64_t at, uint32_t size);

  const ReadAt& readAt_;
  uint64_t size_;
  Playback p_;
};

Playback Walk::run() {
  uint8_t h[12];
  const size_t got = readAt_(0, h, std::min<uint64_t>(12, size_));
  if (got < 12) {
    if (got >= 4 && std::memcmp(h, "RIFF", 4) != 0)
      return stop(1, notWave(h, got));
    return size_ == 0 ? endsIn("at once: it is empty")
                      : endsIn("in its RIFF header");
  }
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
    return stop(1, notWave(h, got));
  uint64_t at = 12;
  uint64_t largest = 0;
  for (;;) {
    uint8_t c[8];
    if (!read(at, c, 8))
      return endsIn(p_.fmtSeen ? "before a \"data\" chunk"
                               : "before a \"fmt \" chunk");
    const std::string id(reinterpret_cast<const char*>(c), 4);
    const uint32_t size = loadLE32(c + 4);
    const uint64_t period = periodOf(at + 7);
    if (id == "fmt ") {
      if (size < wav_rules::FMT_MIN_BYTES || size > wav_rules::FMT_MAX_BYTES)
        return stop(period, fmt::format("its \"fmt \" chunk holds {} bytes; "
                                        "the board takes {} to {}",
                                        size, wav_rules::FMT_MIN_BYTES,
                                        wav_rules::FMT_MAX_BYTES));
      if (!takeFormat(at + 8, size)) return p_;
      at += 8 + uint64_t{size} + (size & 1u);
    } else if (id == "data") {
      if (!p_.fmtSeen)
        return stop(period, "its \"data\" chunk comes before \"fmt \"");
      takeData(at + 8, size);
      return p_;
    } else {
      const uint64_t skip = uint64_t{size} + (size & 1u);
      if (skip > 0xFFFFFFFFull)
        return stop(period, fmt::format("its \"{}\" chunk claims {} bytes, "
                                        "beyond what the board skips",
                                        id, size));
      p_.otherChunkBytes += 8 + skip;
      if (skip + 8 > largest) {
        largest = skip + 8;
        p_.largestChunk = id;
      }
      at += 8 + skip;
    }
  }
}

bool Walk::takeFormat(uint64_t at, uint32_t size) {
  uint8_t f[wav_rules::FMT_MAX_BYTES];
  if (!read(at, f, size)) {
    endsIn("in its \"fmt \" chunk");
    return false;
  }
  p_.tag = loadLE16(f);
  p_.channels = loadLE16(f + 2);
  p_.rate = loadLE32(f + 4);
  p_.bits = loadLE16(f + 14);
  p_.fmtSeen = true;
  const wav_rules::Sound v =
      wav_rules::soundOf(p_.tag, p_.channels, p_.rate, p_.bits);
  if (v == wav_rules::Sound::REFUSED) {
    stop(periodOf(at + size - 1), formatReason(p_, v));
    return false;
  }
  return true;
}

// The data reached: the player sounds it a block of frames per period, or
// reads it through a piece per period.
void Walk::takeData(uint64_t at, uint32_t size) {
  p_.dataOffset = at;
  p_.startPeriod = periodOf(at - 1);
  const uint64_t held = size_ > at ? size_ - at : 0;
  p_.dataBytes = std::min<uint64_t>(size, held);
  p_.dataCut = size > held;
  const wav_rules::Sound v =
      wav_rules::soundOf(p_.tag, p_.channels, p_.rate, p_.bits);
  if (v == wav_rules::Sound::SOUNDS) {
    p_.outcome = Playback::Outcome::kPlays;
    p_.frames = p_.dataBytes / (uint64_t{2} * p_.channels);
    const uint64_t blocks = p_.frames / wav_rules::BLOCK_FRAMES;
    // The period that makes the last frames lets the file go; when they
    // fill whole blocks and the chunk claims a frame more than the file
    // holds, the next period, which finds nothing.
    const bool claimsMore =
        uint64_t{size} >= (p_.frames + 1) * 2u * p_.channels;
    p_.endPeriod =
        p_.startPeriod + (p_.frames % wav_rules::BLOCK_FRAMES || claimsMore
                              ? blocks
                              : std::max<uint64_t>(blocks, 1) - 1);
    return;
  }
  p_.outcome = Playback::Outcome::kSilent;
  p_.reason = formatReason(p_, v);
  if (p_.dataBytes == 0) {
    // Nothing to read; a header that ended with its piece waits for the
    // next period to find that out.
    p_.endPeriod = p_.startPeriod + (at % kPiece == 0 ? 1 : 0);
    return;
  }
  p_.endPeriod = periodOf(at + p_.dataBytes - 1);
  // A cut file whose last piece is whole finds its end a period later.
  if (p_.dataCut && size_ % kPiece == 0) ++p_.endPeriod;
}

}  // namespace

double blockPeriodMs() {
  return 1000.0 * wav_rules::BLOCK_FRAMES / wav_rules::RATE;
}

double Playback::startLateMs() const {
  return startPeriod > 1 ? (startPeriod - 1) * blockPeriodMs() : 0;
}

double Playback::busyMs() const { return endPeriod * blockPeriodMs(); }

Playback inspectWav(const ReadAt& readAt, uint64_t size) {
  return Walk(readAt, size).run();
}

Playback inspectWav(const std::vector<uint8_t>& bytes) {
  return inspectWav(
      [&](uint64_t at, uint8_t* buf, size_t n) -> size_t {
        if (at >= bytes.size()) return 0;
        const size_t k = std::min<uint64_t>(n, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, k);
        return k;
      },
      bytes.size());
}

bool inspectWavFile(const std::string& path, Playback& out,
                    std::string& error) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) {
    error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
    return false;
  }
  const auto end = f.tellg();
  if (end < 0) {
    error = fmt::format("cannot read {}: not a regular file", path);
    return false;
  }
  bool failed = false;
  out = inspectWav(
      [&](uint64_t at, uint8_t* buf, size_t n) -> size_t {
        f.clear();
        f.seekg(static_cast<std::streamoff>(at));
        f.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
        if (f.bad()) failed = true;
        return static_cast<size_t>(f.gcount());
      },
      static_cast<uint64_t>(end));
  if (failed) {
    error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

LateStart lateStart(const Playback& p) {
  if (p.outcome != Playback::Outcome::kPlays) return LateStart::kNo;
  const double earliest = (p.startPeriod - 1) * blockPeriodMs();
  const double latest = p.startPeriod * blockPeriodMs();
  // The device takes the greeting for ended on its first pass more than
  // kStartGuardMs on its millisecond counter after "play": between that
  // and one more millisecond.
  if (latest <= kStartGuardMs) return LateStart::kNo;
  if (earliest > kStartGuardMs + 1) return LateStart::kYes;
  return LateStart::kMaybe;
}

std::string formatText(const Playback& p) {
  if (!p.fmtSeen) return "";
  const std::string ch = p.channels == 1 ? "mono"
                         : p.channels == 2
                             ? "stereo"
                             : fmt::format("{} channels", p.channels);
  return fmt::format("{} Hz {}-bit {} {}", p.rate, p.bits, ch,
                     formatName(p.tag));
}

}  // namespace greetbox
