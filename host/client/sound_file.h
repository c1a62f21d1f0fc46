// Sound files as the analysis and the upload's conversion read them: any
// file libsndfile reads (every WAV layout, FLAC, Ogg, AIFF, ...) and
// recordings in memory, in blocks of frames, so that memory stays bounded
// whatever a header claims.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wav.h"

namespace greetbox {

// The sample rates the analysis takes: DTMF needs a band up to 1.7 kHz, and
// the decimator's filter grows with the rate.
inline constexpr int kMinRate = 4000;
inline constexpr int kMaxRate = 768000;
inline constexpr int kMaxChannels = 64;

// A source of interleaved frames, full scale 1.0, read front to back.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual int rate() const = 0;
  virtual int channels() const = 0;
  // Up to `frames` frames into `out` (frames x channels floats); 0 at the end.
  virtual size_t read(float* out, size_t frames) = 0;
  // Back to the first frame; false when the source cannot.
  virtual bool rewind() = 0;
  // Whether samples may be beyond full scale or not numbers at all.
  virtual bool floating() const { return false; }
  // Whether the samples are 16-bit or narrower integers, which readShort
  // then gives exactly, in 16-bit units (full scale 32768).
  virtual bool shorts() const { return false; }
  virtual size_t readShort(int16_t* /*out*/, size_t /*frames*/) { return 0; }
};

// A recording held in memory.
class PcmSource : public FrameSource {
 public:
  explicit PcmSource(const Pcm& pcm) : pcm_(pcm) {}
  int rate() const override { return pcm_.rate; }
  int channels() const override { return pcm_.channels; }
  size_t read(float* out, size_t frames) override;
  bool rewind() override {
    at_ = 0;
    return true;
  }
  bool shorts() const override { return true; }
  size_t readShort(int16_t* out, size_t frames) override;

 private:
  struct Span {
    const int16_t* at;
    size_t frames, count;  // count: samples
  };
  // The next frames, up to `frames` of them.
  Span next(size_t frames);
  const Pcm& pcm_;
  size_t at_ = 0;  // next frame
};

// A sound file through libsndfile. Opening checks the rate and the channel
// count, so a source that opened is one the analysis can take.
class SoundFile : public FrameSource {
 public:
  // nullptr with a message in `error` when the file cannot be read.
  static std::unique_ptr<SoundFile> open(const std::string& path,
                                         std::string& error);
  // The same over bytes in memory (which must outlive the source).
  static std::unique_ptr<SoundFile> openMemory(const uint8_t* data, size_t size,
                                               std::string& error);
  ~SoundFile() override;
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  int rate() const override { return rate_; }
  int channels() const override { return channels_; }
  size_t read(float* out, size_t frames) override;
  bool rewind() override;
  bool floating() const override { return floating_; }
  bool shorts() const override { return shorts_; }
  // Reads 16-bit samples, as the device's recordings hold them.
  size_t readShort(int16_t* out, size_t frames) override;
  // libsndfile's names of the container and the encoding: "WAV
  // (Microsoft), Signed 24 bit PCM" and the like.
  const std::string& format() const { return format_; }
  // libsndfile's format code (container and encoding, SF_FORMAT_*).
  int formatCode() const { return formatCode_; }
  // Frames the header announces; some containers cannot say.
  int64_t framesAnnounced() const { return frames_; }
  // Frames read since the file was opened or rewound.
  int64_t framesRead() const { return framesRead_; }
  // From the header alone, why the file holds less sound than the header
  // announces: a WAV that ends inside its "data" chunk. Empty otherwise.
  const std::string& endsEarly() const { return endsEarly_; }
  // Once read to its end: why it gave less than its header announces (a
  // read error, the file ending early, fewer frames), with the length that
  // decoded. Empty when it decoded whole.
  std::string shortfall() const;

  struct Memory {  // the bytes behind openMemory
    const uint8_t* data;
    size_t size, at;
  };

 private:
  SoundFile() = default;
  static std::unique_ptr<SoundFile> checked(std::unique_ptr<SoundFile> f,
                                            const std::string& name,
                                            std::string& error);
  // Counts what a read gave, and notes the error that ended it early.
  size_t counted(int64_t got, size_t asked);
  void* file_ = nullptr;  // SNDFILE*
  int rate_ = 0, channels_ = 0;
  bool floating_ = true;
  bool shorts_ = false;
  bool scaled_ = false;  // floats read as shorts scale to full scale
  std::string format_;
  int formatCode_ = 0;
  int64_t frames_ = 0;
  int64_t framesRead_ = 0;
  std::string readError_;  // libsndfile's, once a read ended on an error
  std::string endsEarly_;
  std::string path_;  // empty when the bytes are in memory
  Memory memory_{};
};

// Reads a sound file whole as 16-bit samples; false with a message in
// `error` otherwise.
bool readWav(const std::string& path, Pcm& out, std::string& error);
}  // namespace greetbox
