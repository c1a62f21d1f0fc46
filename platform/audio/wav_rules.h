// What the WAV player makes of a file's format, and how it paces its card
// reads: the player follows these rules, and host tools that predict how a
// file will play (greetbox inspect, the upload's conversion) read the same
// ones. Constants and constexpr functions only, C++17, so that it builds for
// the board as well.
#pragma once

#include <stdint.h>

#include "board_model.h"

namespace wav_rules {

// The player reads its file in pieces of this many bytes, and only one per
// block period while it reads the header, skips chunks before the data or
// reads through data it cannot sound.
inline constexpr uint32_t PIECE_BYTES = 512;
// Frames per block period, at the engine's rate.
inline constexpr uint32_t BLOCK_FRAMES = board_model::BLOCK_FRAMES;
inline constexpr uint32_t RATE = board_model::SAMPLE_RATE;

// The body of the "fmt " chunk must be this long; other sizes stop playback.
inline constexpr uint32_t FMT_MIN_BYTES = 16;
inline constexpr uint32_t FMT_MAX_BYTES = 40;

enum class Sound : uint8_t {
  SOUNDS,   // played
  SILENT,   // data read through, one piece per block period, in silence
  REFUSED,  // playback stops at once
};

// The player's verdict on a format: PCM (tag 1), 1 or 2 channels, and 16
// bits at 44100 Hz to be heard.
constexpr Sound soundOf(uint16_t tag, uint16_t channels, uint32_t rate,
                        uint16_t bits) {
  if (tag != 1 || (channels != 1 && channels != 2)) return Sound::REFUSED;
  if (bits == 16 && rate == RATE) return Sound::SOUNDS;
  if (bits == 8 && (rate == RATE || rate == 22050 || rate == 11025))
    return Sound::SILENT;
  if (bits == 16 && (rate == 22050 || rate == 11025)) return Sound::SILENT;
  return Sound::REFUSED;
}

}  // namespace wav_rules
