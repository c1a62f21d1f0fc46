// Recording the device's USB audio stream: s16le, 2 channels, 44100 Hz,
// from any source --audio names (audio_source.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "audio_source.h"
#include "wav.h"

namespace greetbox {

struct RecordOptions {
  double seconds = 0;
  // How long the stream may stay silent (no bytes at all, not zero
  // samples) before the recording gives up: the device sends a packet
  // every millisecond while it runs.
  std::chrono::milliseconds noData{3000};
  // Called once, when the first bytes of the stream have arrived.
  std::function<void()> onStream;
  // Asked between reads: true ends the recording early with what it holds.
  std::function<bool()> stopped;
};

// Reads `seconds` of the stream, or less when `stopped` says so. Throws
// Error(kNoDevice) when there is no stream or it stops.
Pcm recordStream(const StreamSpec& stream, const RecordOptions& opt);

}  // namespace greetbox
