// How the device's WAV player will play a file, worked out from the file's
// header by the player's own rules: whether it sounds, plays silently or
// stops, and in which block period after "play" the sound starts and the
// player lets the file go. The player reads one 512-byte piece per block
// period until it reaches the data, so large chunks before the data start
// the sound late.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace greetbox {

// One block period of the device's audio engine, in ms (128 / 44100 s).
double blockPeriodMs();

struct Playback {
  enum class Outcome { kPlays, kSilent, kStops };
  Outcome outcome = Outcome::kStops;
  // Why it is silent or stops; empty when it plays.
  std::string reason;

  // The format, once a "fmt " chunk was read.
  bool fmtSeen = false;
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;

  // Where the samples begin, and the bytes of other chunks before them
  // (with their headers), once the data was reached.
  uint64_t dataOffset = 0;
  uint64_t otherChunkBytes = 0;
  std::string largestChunk;  // id of the largest of those chunks
  uint64_t dataBytes = 0;    // what the file holds of the data
  bool dataCut = false;      // the file ends before its data chunk does
  uint64_t frames = 0;       // frames heard, when it plays

  // Block periods after "play", counted from 1: the one in which the
  // player reaches the data (isPlaying turns true), and the one in which
  // it lets the file go (isPlaying false again, or the stop).
  uint64_t startPeriod = 0, endPeriod = 0;

  // How late the sound starts beyond a plain header, which the first
  // block period after "play" already sounds.
  double startLateMs() const;
  // From "play" to the last period the player spends on the file.
  double busyMs() const;
  // Whether the board plays it as it is, at once.
  bool asIs() const { return outcome == Outcome::kPlays && startPeriod == 1; }
};

// `readAt(offset, buf, n)` fills buf with up to n bytes of the file from
// offset and returns how many (fewer only at the file's end).
using ReadAt = std::function<size_t(uint64_t, uint8_t*, size_t)>;
Playback inspectWav(const ReadAt& readAt, uint64_t size);
Playback inspectWav(const std::vector<uint8_t>& bytes);
// False with a message in `error` when the file cannot be read.
bool inspectWavFile(const std::string& path, Playback& out, std::string& error);

// How the sequence started by "G" or "A" meets a late start. The device
// waits this long for a greeting's sound before it takes the greeting for
// ended.
inline constexpr double kStartGuardMs = 100;
enum class LateStart {
  kNo,     // the sound starts before the device stops waiting
  kMaybe,  // depends on where in its block period "play" falls
  kYes,    // the sequence moves on before the sound starts
};
LateStart lateStart(const Playback& p);

// "44100 Hz 16-bit mono PCM" and the like, from the "fmt " chunk.
std::string formatText(const Playback& p);

}  // namespace greetbox
