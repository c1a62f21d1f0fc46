// Greetings as the board plays them. Any sound file libsndfile reads (WAV of
// every layout, u-law and A-law, FLAC, Ogg Vorbis and Opus, MP3, AIFF ...)
// becomes 16-bit PCM at 44100 Hz, mono or stereo as the source, in a WAV
// whose "data" follows "fmt " at once, so the board sounds it from its first
// block period. A file the board already plays so is kept byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sound_file.h"
#include "wav_inspect.h"

namespace greetbox {

struct Greeting {
  std::vector<uint8_t> bytes;
  bool converted = false;
  // What was made of what: "8000 Hz u-law mono -> 44100 Hz 16-bit mono,
  // 2.31 s"; for a file kept as it is, its format.
  std::string summary;
  // Why it was converted: what the board would have done with the file.
  std::string why;
  // Set when the level was lowered so that no sample clips.
  std::string levelNote;
};

// Reads `path` and returns what to store. Throws Error(kUsage) with a
// message when the file cannot be read, has more than two channels, or
// would exceed the device's 16 MiB once converted.
Greeting greetingForBoard(const std::string& path);

// The file's bytes as they are, refused (Error(kUsage)) beyond the
// device's 16 MiB.
std::vector<uint8_t> readUploadFile(const std::string& path);

// The same for a file already opened, whose own bytes are not kept.
Greeting convertGreeting(SoundFile& source, const std::string& name);

// The source in words: "8000 Hz u-law mono", "96000 Hz FLAC 24-bit stereo".
std::string describeSound(const SoundFile& f);

// What upload would do with the file, without converting it: "sends it as
// it is", "converts it: 8000 Hz u-law mono -> 44100 Hz 16-bit mono, 2.31
// s", or why it cannot. `canUpload` is false for the last.
std::string uploadPlan(const std::string& path, const Playback& p,
                       bool& canUpload);

// What the board would do with the file as it is, as a reason to convert
// it; empty when it plays it as it is.
std::string boardWouldText(const Playback& p);

}  // namespace greetbox
