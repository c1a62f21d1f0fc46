// Coverage-guided fuzzer of the sound file reader and the analysis: any
// bytes, read as a sound file from memory. Whatever they hold, opening either
// refuses them or gives a rate and channel count the analysis takes, the
// analysis ends, and what it reports lies within the recording: times inside
// its duration, bursts with a key and edges in order. Run with
// -malloc_limit_mb so that no allocation follows what a header claims.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dtmf.h"
#include "sound_file.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check(const greetbox::Timeline& t) {
  require(std::isfinite(t.duration) && t.duration >= 0);
  for (const greetbox::ToneBurst& b : t.bursts) {
    require(b.digit != 0);
    require(b.start >= 0 && b.start <= b.end && b.end <= t.duration);
    require(std::isfinite(b.rowFreq) && std::isfinite(b.colFreq));
  }
  for (const greetbox::SoundSegment& s : t.sounds)
    require(s.start >= 0 && s.start <= s.end && s.end <= t.duration + 1e-9);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto file = greetbox::SoundFile::openMemory(data, size, error);
  if (!file) {
    require(!error.empty());
    return 0;
  }
  require(file->rate() >= greetbox::kMinRate &&
          file->rate() <= greetbox::kMaxRate);
  require(file->channels() >= 1 && file->channels() <= greetbox::kMaxChannels);
  greetbox::AnalyzeOptions opt;
  opt.channel = file->channels() - 1;  // the last channel, a choice to check
  const greetbox::Timeline first = greetbox::analyze(*file, opt);
  check(first);
  // A second pass, as the plot reads it again, finds the same frames.
  if (file->rewind()) {
    greetbox::Timeline again = greetbox::analyze(*file);
    check(again);
    require(again.frames == first.frames);
  }
  return 0;
}
