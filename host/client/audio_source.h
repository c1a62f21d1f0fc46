// Where the device's USB audio stream (s16le, 2 channels, 44100 Hz) is read
// from: a FIFO or capture file, standard input, a sound card through ALSA,
// or a source of the desktop's sound server (PulseAudio, or PipeWire's
// server that speaks its protocol).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "board_model.h"
#include "port.h"

namespace greetbox {

inline constexpr int kStreamRate = board_model::SAMPLE_RATE;
inline constexpr int kStreamChannels = 2;

struct StreamSpec {
  enum class Kind {
    kPath,   // a FIFO or a capture file of raw samples
    kStdin,  // "-"
    kAlsa,   // "alsa:NAME": an ALSA capture device, e.g. hw:2,0
    kPulse,  // "pulse:NAME": a sound server's source
  };
  Kind kind = Kind::kPath;
  std::string name;    // path, ALSA device or source name
  std::string server;  // the sound server, when not the environment's
  // As the user writes it: PATH, -, alsa:NAME or pulse:NAME.
  std::string text() const;
};

// Reads --audio's forms; throws Error(kUsage) for "alsa:" or "pulse:"
// without a name, or an empty value.
StreamSpec parseStreamSpec(const std::string& text);

class AudioSource {
 public:
  // Opens the stream. Throws Error(kNoDevice) when it is not there or
  // cannot be had as 44100 Hz stereo 16-bit.
  static std::unique_ptr<AudioSource> open(const StreamSpec& spec);
  virtual ~AudioSource() = default;

  // Up to `max` frames (interleaved left, right) into `out`, waiting for
  // them until `deadline` at most; 0 when none came by then or the capture
  // file ended (ended() then). Throws Error(kNoDevice) when the stream ends
  // or fails.
  virtual size_t read(int16_t* out, size_t max, Clock::time_point deadline) = 0;
  // A capture file (or standard input) that has been read to its end.
  virtual bool ended() const { return false; }
  // Whether the samples arrive as the device made them: a FIFO, a file or
  // a sound card's own device. Through a sound server or an ALSA plugin
  // they may have been resampled or their level changed on the way.
  virtual bool exact() const = 0;
  // Times the capture lost frames because they were not taken in time, as
  // far as the interface tells (ALSA and the sound server do; a FIFO's
  // writer drops what its reader misses without telling it).
  virtual uint64_t overruns() const { return 0; }
};

}  // namespace greetbox
