// The WAV player. It reads its file in 512-byte pieces inside the audio
// interrupt: as many as the samples of a block need, but only one per block
// period while it reads the header, skips chunks before the data, or reads
// through data it cannot sound.
#include <string.h>

#include <new>

#include "Audio.h"
#include "audio_port.h"
#include "wav_rules.h"

namespace {

constexpr uint32_t kPieceBytes = wav_rules::PIECE_BYTES;
static_assert(wav_rules::BLOCK_FRAMES == AUDIO_BLOCK_SAMPLES);

enum Parse : uint8_t {
  kStopped,
  kRiff,         // "RIFF", size, "WAVE"
  kChunkHeader,  // id, size
  kFmt,          // the format chunk's body
  kSkip,         // a chunk before the data, and pad bytes
  kDataSound,
  kDataSilent,
};

// The player's state, in the node's storage.
struct Player {
  int file;  // the board's handle, negative when none
  uint32_t filePos;
  uint16_t bufLen;
  uint16_t bufPos;
  uint8_t piecesThisUpdate;
  uint8_t parse;
  uint8_t channels;
  uint8_t bits;
  bool fmtSeen;
  bool atEnd;  // the last piece read was the file's last
  volatile bool playing;
  uint32_t need;  // bytes still to collect or skip in this part of the header
  uint32_t dataRemaining;
  uint32_t dataTotal;  // the data's length; the format's, while collected
  uint32_t rate;
  uint8_t hdr[wav_rules::FMT_MAX_BYTES];
  uint8_t buffer[kPieceBytes];
};

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool soundable(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  return wav_rules::soundOf(tag, ch, rate, bits) == wav_rules::Sound::SOUNDS;
}

// Formats the player accepts but cannot sound: it reads their data through
// in silence.
bool silentlyReadable(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  return wav_rules::soundOf(tag, ch, rate, bits) == wav_rules::Sound::SILENT;
}

// Closes the file and stops; isPlaying turns false.
void finish(Player& s) {
  if (s.file >= 0) audio_port::closeForPlayer(s.file);
  s.file = -1;
  s.parse = kStopped;
  if (s.playing) {
    s.playing = false;
    audio_port::playerPlaying(false);
  }
}

// The next byte of the file. When paced, at most one piece is read per
// update. False with the parse kStopped when the file has ended.
bool nextByte(Player& s, uint8_t& b, bool paced) {
  if (s.bufPos == s.bufLen) {
    if (s.atEnd) {
      s.parse = kStopped;  // a short piece was the file's last
      return false;
    }
    if (paced && s.piecesThisUpdate > 0) return false;
    int n = audio_port::readForPlayer(s.file, s.filePos, s.buffer, kPieceBytes);
    ++s.piecesThisUpdate;
    if (n <= 0) {
      s.parse = kStopped;  // the file ended here
      return false;
    }
    s.atEnd = n < static_cast<int>(kPieceBytes);
    s.filePos += static_cast<uint32_t>(n);
    s.bufLen = static_cast<uint16_t>(n);
    s.bufPos = 0;
  }
  b = s.buffer[s.bufPos++];
  return true;
}

// A paced read that found no byte: the update ends here, and the player
// with it when the file has ended.
void outOfBytes(Player& s) {
  if (s.parse == kStopped) finish(s);
}

void expectChunkHeader(Player& s) {
  s.parse = kChunkHeader;
  s.need = 8;
}

// ---- The header: RIFF, the chunks before the data, the format. Each part
// is collected in hdr (or skipped) and then taken; a take that refuses the
// file returns false. ----

bool takeRiff(Player& s) {
  if (memcmp(s.hdr, "RIFF", 4) != 0 || memcmp(s.hdr + 8, "WAVE", 4) != 0)
    return false;
  expectChunkHeader(s);
  return true;
}

bool takeChunkHeader(Player& s) {
  const uint32_t size = le32(s.hdr + 4);
  if (memcmp(s.hdr, "fmt ", 4) == 0) {
    if (size < wav_rules::FMT_MIN_BYTES || size > wav_rules::FMT_MAX_BYTES)
      return false;
    s.parse = kFmt;
    s.need = size;
    s.dataTotal = size;  // the body's length while it is collected
  } else if (memcmp(s.hdr, "data", 4) == 0) {
    if (!s.fmtSeen) return false;
    s.dataTotal = s.dataRemaining = size;
    s.parse =
        (s.bits == 16 && s.rate == wav_rules::RATE) ? kDataSound : kDataSilent;
    s.playing = true;
    audio_port::playerPlaying(true);
  } else {
    const uint64_t skip = uint64_t{size} + (size & 1u);
    if (skip > 0xFFFFFFFFull) return false;
    if (skip > 0) {
      s.parse = kSkip;
      s.need = static_cast<uint32_t>(skip);
    } else {
      s.need = 8;  // an empty chunk: the next header follows
    }
  }
  return true;
}

bool takeFormat(Player& s) {
  const uint32_t size = s.dataTotal;
  const uint16_t tag = le16(s.hdr), ch = le16(s.hdr + 2),
                 bits = le16(s.hdr + 14);
  const uint32_t rate = le32(s.hdr + 4);
  if (!soundable(tag, ch, rate, bits) && !silentlyReadable(tag, ch, rate, bits))
    return false;
  s.channels = static_cast<uint8_t>(ch);
  s.bits = static_cast<uint8_t>(bits);
  s.rate = rate;
  s.fmtSeen = true;
  s.dataTotal = 0;
  if (size & 1u) {
    s.parse = kSkip;  // the pad byte
    s.need = 1;
  } else {
    expectChunkHeader(s);
  }
  return true;
}

// Skips what the chunk being skipped still holds in this piece, or one byte
// of the next piece; false when the update ends here.
bool skipSome(Player& s) {
  if (s.bufPos < s.bufLen) {
    const uint32_t avail = uint32_t{s.bufLen} - s.bufPos;
    const uint32_t k = s.need < avail ? s.need : avail;
    s.bufPos = static_cast<uint16_t>(s.bufPos + k);
    s.need -= k;
  } else {
    uint8_t b;
    if (!nextByte(s, b, true)) {
      outOfBytes(s);
      return false;
    }
    --s.need;
  }
  if (s.need == 0) expectChunkHeader(s);
  return true;
}

bool inHeader(uint8_t parse) {
  return parse == kRiff || parse == kChunkHeader || parse == kFmt ||
         parse == kSkip;
}

// Reads the header as far as this update's piece allows; true once the
// data is reached.
bool readHeader(Player& s) {
  while (inHeader(s.parse)) {
    if (s.parse == kSkip) {
      if (!skipSome(s)) return false;
      continue;
    }
    uint8_t b;
    if (!nextByte(s, b, true)) {
      outOfBytes(s);
      return false;
    }
    const uint32_t total = s.parse == kRiff          ? 12u
                           : s.parse == kChunkHeader ? 8u
                                                     : s.dataTotal;
    s.hdr[total - s.need] = b;
    if (--s.need > 0) continue;
    const bool taken = s.parse == kRiff          ? takeRiff(s)
                       : s.parse == kChunkHeader ? takeChunkHeader(s)
                                                 : takeFormat(s);
    if (!taken) {
      finish(s);
      return false;
    }
  }
  return true;
}

// ---- The data. ----

// Data the player cannot sound: read through, a piece per update, in
// silence.
void readThroughSilently(Player& s) {
  if (s.bufPos == s.bufLen) {
    uint8_t b;
    if (!nextByte(s, b, true)) {
      outOfBytes(s);
      return;  // otherwise: this period's piece is read already
    }
    --s.bufPos;
  }
  const uint32_t avail = uint32_t{s.bufLen} - s.bufPos;
  const uint32_t k = s.dataRemaining < avail ? s.dataRemaining : avail;
  s.bufPos = static_cast<uint16_t>(s.bufPos + k);
  s.dataRemaining -= k;
  // The data ends, or the file ends before it.
  if (s.dataRemaining == 0 || (s.bufPos == s.bufLen && s.atEnd)) finish(s);
}

// Fills up to a block of frames from the data (right stays untouched for a
// mono file); returns how many. `ended` when the file ran out first.
int fillFrames(Player& s, int16_t* left, int16_t* right, bool& ended) {
  const uint32_t frameBytes = s.channels * 2u;
  ended = false;
  int i = 0;
  for (; i < AUDIO_BLOCK_SAMPLES; ++i) {
    if (s.dataRemaining < frameBytes) {
      ended = true;
      break;
    }
    uint8_t b[4];
    if (uint32_t{s.bufLen} - s.bufPos >= frameBytes) {  // all in this piece
      memcpy(b, s.buffer + s.bufPos, frameBytes);
      s.bufPos = static_cast<uint16_t>(s.bufPos + frameBytes);
    } else {
      bool got = true;
      for (uint32_t k = 0; k < frameBytes && got; ++k)
        got = nextByte(s, b[k], false);
      if (!got) {
        ended = true;  // the file is shorter than its data chunk says
        break;
      }
    }
    s.dataRemaining -= frameBytes;
    left[i] = static_cast<int16_t>(le16(b));
    if (s.channels == 2) right[i] = static_cast<int16_t>(le16(b + 2));
  }
  for (int k = i; k < AUDIO_BLOCK_SAMPLES; ++k) {
    left[k] = 0;
    if (s.channels == 2) right[k] = 0;
  }
  return i;
}

// Holds the audio interrupt off for a change from the main loop; returns
// whether the program held it off already.
bool holdUpdates() {
  const bool wasHeld = audio_port::updatesHeld();
  if (!wasHeld) AudioNoInterrupts();
  return wasHeld;
}

// Releases the audio interrupt unless the program held it off before.
void releaseUpdates(bool wasHeld) {
  if (!wasHeld) AudioInterrupts();
}

}  // namespace

struct AudioPlaySdWav::State : Player {};

AudioPlaySdWav::AudioPlaySdWav() : AudioStream(0, nullptr) {
  // The storage is 4-byte aligned.
  static_assert(sizeof(State) <= sizeof(storage_) && alignof(State) <= 4);
  State* s = new (storage_) State{};
  s->file = -1;
  s->parse = kStopped;
}

AudioPlaySdWav::State& AudioPlaySdWav::state() {
  return *std::launder(reinterpret_cast<State*>(storage_));
}

bool AudioPlaySdWav::play(const char* filename) {
  const bool wasHeld = holdUpdates();
  State& s = state();
  finish(s);
  s.file = audio_port::openForPlayer(filename);
  const bool ok = s.file >= 0;
  if (ok) {
    s.filePos = 0;
    s.bufLen = s.bufPos = 0;
    s.fmtSeen = false;
    s.atEnd = false;
    s.need = 12;
    s.dataRemaining = s.dataTotal = 0;
    s.parse = kRiff;
  }
  audio_port::playerStarted(filename, ok);
  releaseUpdates(wasHeld);
  return ok;
}

void AudioPlaySdWav::stop() {
  const bool wasHeld = holdUpdates();
  State& s = state();
  if (s.parse != kStopped || s.file >= 0) finish(s);
  audio_port::playerStopped();
  releaseUpdates(wasHeld);
}

bool AudioPlaySdWav::isPlaying() {
  audio_port::playerPolled();
  return state().playing;
}

void AudioPlaySdWav::update() {
  State& s = state();
  if (s.parse == kStopped) return;
  s.piecesThisUpdate = 0;
  if (!readHeader(s)) return;
  if (s.parse == kDataSilent) {
    readThroughSilently(s);
    return;
  }
  audio_block_t* left = allocate();
  audio_block_t* right = s.channels == 2 ? allocate() : nullptr;
  if (!left || (s.channels == 2 && !right)) {  // no block free: next period
    release(left);
    release(right);
    return;
  }
  bool ended;
  if (fillFrames(s, left->data, right ? right->data : nullptr, ended) > 0) {
    transmit(left, 0);
    transmit(right ? right : left, 1);
  }
  release(left);
  release(right);
  if (ended || s.dataRemaining < s.channels * 2u) finish(s);
}
