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
  // Set when a damaged or cut-short source was taken as far as it decodes:
  // what is missing.
  std::string damage;
};

// Reads `path` and returns what to store. Throws Error(kUsage) with a
// message when the file cannot be read, has more than two channels, holds
// samples that are not numbers or lie far beyond full scale, would exceed
// the device's 16 MiB, or is damaged or cut short (decodes short of what
// its header announces) unless `partial` takes what decodes.
Greeting greetingForBoard(const std::string& path, bool partial = false);

// The file's bytes as they are, refused (Error(kUsage)) beyond the
// device's 16 MiB.
std::vector<uint8_t> readUploadFile(const std::string& path);

// The same for a file already opened, whose own bytes are not kept.
Greeting convertGreeting(SoundFile& source, const std::string& name,
                         bool partial = false);

// The source in words: "8000 Hz u-law mono", "96000 Hz FLAC 24-bit stereo".
std::string describeSound(const SoundFile& f);

// What upload would do with the file, found by converting it without
// sending anything.
struct UploadPlan {
  // "sends it as it is", "converts it: 8000 Hz u-law mono -> 44100 Hz
  // 16-bit mono, 2.31 s", or "refuses it: " and why.
  std::string text;
  bool canUpload = true;
  // Set when the file decodes short of what its header announces.
  std::string warning;
};
UploadPlan uploadPlan(const std::string& path, const Playback& p);

// What the board would do with the file as it is, as a reason to convert
// it; empty when it plays it as it is.
std::string boardWouldText(const Playback& p);

}  // namespace greetbox
