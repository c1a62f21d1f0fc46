// The WAV player. It reads its file in 512-byte pieces inside the audio
// interrupt: as many as the samples of a block need, but only one per block
// period while it reads the header, skips chunks before the data, or reads
// through data it cannot sound.
#include <algorithm>
#include <cstring>

#include "Audio.h"
#include "machine.h"

namespace {

enum : uint8_t {
  kStopped,
  kRiff,         // "RIFF", size, "WAVE"
  kChunkHeader,  // id, size
  kFmt,          // the format chunk's body
  kSkip,         // a chunk before the data, and pad bytes
  kDataSound,
  kDataSilent,
};

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool soundable(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  return tag == 1 && (ch == 1 || ch == 2) && bits == 16 && rate == 44100;
}

// Formats the player accepts but cannot sound: it reads their data through
// in silence.
bool silentlyReadable(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  if (tag != 1 || (ch != 1 && ch != 2)) return false;
  if (bits == 8) return rate == 44100 || rate == 22050 || rate == 11025;
  if (bits == 16) return rate == 22050 || rate == 11025;
  return false;
}

}  // namespace

AudioPlaySdWav::AudioPlaySdWav()
    : AudioStream(0, nullptr),
      file_(-1),
      file_pos_(0),
      buf_len_(0),
      buf_pos_(0),
      pieces_this_update_(0),
      parse_state_(kStopped),
      channels_(0),
      bits_(0),
      fmt_seen_(false),
      at_end_(false),
      playing_(false),
      need_(0),
      data_remaining_(0),
      data_total_(0),
      rate_(0) {}

bool AudioPlaySdWav::play(const char* filename) {
  sim::Machine& m = sim::machine();
  bool wasMasked = m.kernel.audioMasked();
  m.kernel.setAudioMasked(true);
  if (file_ >= 0) m.card.closeForPlayer(file_);
  file_ = -1;
  parse_state_ = kStopped;
  if (playing_) {
    playing_ = false;
    m.notify([&](sim::Observer& o) { o.onPlaying(false, m.kernel.now()); });
  }
  file_ = m.card.openForPlayer(filename);
  bool ok = file_ >= 0;
  if (ok) {
    file_pos_ = 0;
    buf_len_ = buf_pos_ = 0;
    fmt_seen_ = false;
    at_end_ = false;
    need_ = 12;
    data_remaining_ = data_total_ = 0;
    parse_state_ = kRiff;
  }
  m.notify([&](sim::Observer& o) { o.onPlay(filename, ok, m.kernel.now()); });
  m.kernel.setAudioMasked(wasMasked);
  return ok;
}

void AudioPlaySdWav::stop() {
  sim::Machine& m = sim::machine();
  bool wasMasked = m.kernel.audioMasked();
  m.kernel.setAudioMasked(true);
  if (parse_state_ != kStopped || file_ >= 0) finish();
  m.notify([&](sim::Observer& o) { o.onStop(m.kernel.now()); });
  m.kernel.setAudioMasked(wasMasked);
}

bool AudioPlaySdWav::isPlaying() {
  sim::machine().kernel.noteCall();
  return playing_;
}

uint32_t AudioPlaySdWav::lengthMillis() {
  uint32_t bps = rate_ * channels_ * (bits_ / 8u);
  return bps ? static_cast<uint32_t>(uint64_t{data_total_} * 1000 / bps) : 0;
}

uint32_t AudioPlaySdWav::positionMillis() {
  uint32_t bps = rate_ * channels_ * (bits_ / 8u);
  if (!bps || !playing_) return 0;
  return static_cast<uint32_t>(uint64_t{data_total_ - data_remaining_} * 1000 /
                               bps);
}

void AudioPlaySdWav::finish() {
  sim::Machine& m = sim::machine();
  if (file_ >= 0) m.card.closeForPlayer(file_);
  file_ = -1;
  parse_state_ = kStopped;
  if (playing_) {
    playing_ = false;
    m.notify([&](sim::Observer& o) { o.onPlaying(false, m.kernel.now()); });
  }
}

// The next byte of the file. When paced, at most one piece is read per
// update. False with the state kStopped when the file has ended.
bool AudioPlaySdWav::nextByte(uint8_t& b, bool paced) {
  if (buf_pos_ == buf_len_) {
    if (at_end_) {
      parse_state_ = kStopped;  // a short piece was the file's last
      return false;
    }
    if (paced && pieces_this_update_ > 0) return false;
    int n = sim::machine().card.readPiece(file_, file_pos_, buffer_,
                                          sizeof(buffer_));
    ++pieces_this_update_;
    if (n <= 0) {
      parse_state_ = kStopped;  // the file ended here
      return false;
    }
    at_end_ = n < static_cast<int>(sizeof(buffer_));
    file_pos_ += static_cast<uint32_t>(n);
    buf_len_ = static_cast<uint16_t>(n);
    buf_pos_ = 0;
  }
  b = buffer_[buf_pos_++];
  return true;
}

void AudioPlaySdWav::update() {
  if (parse_state_ == kStopped) return;
  pieces_this_update_ = 0;
  sim::Machine& m = sim::machine();

  // Header and chunks before the data.
  while (parse_state_ == kRiff || parse_state_ == kChunkHeader ||
         parse_state_ == kFmt || parse_state_ == kSkip) {
    if (parse_state_ == kSkip && buf_pos_ < buf_len_) {
      uint32_t k = std::min<uint32_t>(need_, buf_len_ - buf_pos_);
      buf_pos_ = static_cast<uint16_t>(buf_pos_ + k);
      need_ -= k;
      if (need_ == 0) {
        parse_state_ = kChunkHeader;
        need_ = 8;
      }
      continue;
    }
    uint8_t b;
    if (!nextByte(b, true)) {
      if (parse_state_ == kStopped) finish();  // ended inside the header
      return;
    }
    if (parse_state_ == kSkip) {
      if (--need_ == 0) {
        parse_state_ = kChunkHeader;
        need_ = 8;
      }
      continue;
    }
    // Collect the bytes of the current header piece in hdr_.
    uint32_t total = parse_state_ == kRiff          ? 12u
                     : parse_state_ == kChunkHeader ? 8u
                                                    : data_total_;
    hdr_[total - need_] = b;
    if (--need_ > 0) continue;

    if (parse_state_ == kRiff) {
      if (std::memcmp(hdr_, "RIFF", 4) != 0 ||
          std::memcmp(hdr_ + 8, "WAVE", 4) != 0) {
        finish();
        return;
      }
      parse_state_ = kChunkHeader;
      need_ = 8;
    } else if (parse_state_ == kChunkHeader) {
      uint32_t size = le32(hdr_ + 4);
      if (std::memcmp(hdr_, "fmt ", 4) == 0) {
        if (size < 16 || size > 40) {
          finish();
          return;
        }
        parse_state_ = kFmt;
        need_ = size;
        data_total_ = size;  // the body's length while it is collected
      } else if (std::memcmp(hdr_, "data", 4) == 0) {
        if (!fmt_seen_) {
          finish();
          return;
        }
        data_total_ = data_remaining_ = size;
        parse_state_ =
            (bits_ == 16 && rate_ == 44100) ? kDataSound : kDataSilent;
        playing_ = true;
        m.notify([&](sim::Observer& o) { o.onPlaying(true, m.kernel.now()); });
      } else {
        uint64_t skip = uint64_t{size} + (size & 1u);
        if (skip == 0) {
          need_ = 8;
        } else if (skip > 0xFFFFFFFFull) {
          finish();
          return;
        } else {
          parse_state_ = kSkip;
          need_ = static_cast<uint32_t>(skip);
        }
      }
    } else {  // kFmt complete
      uint32_t size = data_total_;
      uint16_t tag = le16(hdr_), ch = le16(hdr_ + 2), bits = le16(hdr_ + 14);
      uint32_t rate = le32(hdr_ + 4);
      if (!soundable(tag, ch, rate, bits) &&
          !silentlyReadable(tag, ch, rate, bits)) {
        finish();
        return;
      }
      channels_ = static_cast<uint8_t>(ch);
      bits_ = static_cast<uint8_t>(bits);
      rate_ = rate;
      fmt_seen_ = true;
      data_total_ = 0;
      if (size & 1u) {
        parse_state_ = kSkip;  // the pad byte
        need_ = 1;
      } else {
        parse_state_ = kChunkHeader;
        need_ = 8;
      }
    }
  }

  if (parse_state_ == kDataSilent) {
    if (buf_pos_ == buf_len_) {
      uint8_t b;
      if (!nextByte(b, true)) {
        if (parse_state_ == kStopped) finish();
        return;  // otherwise: this period's piece is read already
      }
      --buf_pos_;
    }
    uint32_t k = std::min<uint32_t>(data_remaining_, buf_len_ - buf_pos_);
    buf_pos_ = static_cast<uint16_t>(buf_pos_ + k);
    data_remaining_ -= k;
    // The data ends, or the file ends before it.
    if (data_remaining_ == 0 || (buf_pos_ == buf_len_ && at_end_)) finish();
    return;
  }

  if (parse_state_ != kDataSound) return;
  const uint32_t frameBytes = channels_ * 2u;
  audio_block_t* left = allocate();
  audio_block_t* right = channels_ == 2 ? allocate() : nullptr;
  if (!left || (channels_ == 2 && !right)) {
    release(left);
    release(right);
    return;
  }
  int i = 0;
  bool ended = false;
  for (; i < AUDIO_BLOCK_SAMPLES; ++i) {
    if (data_remaining_ < frameBytes) {
      ended = true;
      break;
    }
    uint8_t b[4];
    if (uint32_t{buf_len_} - buf_pos_ >= frameBytes) {  // all in this piece
      std::memcpy(b, buffer_ + buf_pos_, frameBytes);
      buf_pos_ = static_cast<uint16_t>(buf_pos_ + frameBytes);
    } else {
      bool got = true;
      for (uint32_t k = 0; k < frameBytes && got; ++k)
        got = nextByte(b[k], false);
      if (!got) {
        ended = true;  // the file is shorter than its data chunk says
        break;
      }
    }
    data_remaining_ -= frameBytes;
    left->data[i] = static_cast<int16_t>(le16(b));
    if (right) right->data[i] = static_cast<int16_t>(le16(b + 2));
  }
  if (i > 0) {
    for (int k = i; k < AUDIO_BLOCK_SAMPLES; ++k) {
      left->data[k] = 0;
      if (right) right->data[k] = 0;
    }
    transmit(left, 0);
    transmit(right ? right : left, 1);
  }
  release(left);
  release(right);
  if (ended || data_remaining_ < frameBytes) finish();
}
