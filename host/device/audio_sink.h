// Where the USB audio stream goes: s16le, 2 channels, 44100 Hz, as the host
// receives it packet by packet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "pulse_source.h"

namespace gbdev {

// A stereo 16-bit 44100 Hz WAV file written as the stream arrives. The
// header's sizes are brought up to date at every flush and at close.
class WavRecorder {
 public:
  ~WavRecorder() { close(); }
  bool open(const std::string& path, std::string& error);
  void add(const int16_t* lr, size_t frames);
  bool close();
  const std::string& error() const { return error_; }

 private:
  bool flush();
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  uint64_t frames_ = 0;
  bool full_ = false;
  std::string path_, error_;
};

class AudioSink : public sim::Observer {
 public:
  using Log = std::function<void(const std::string&)>;
  AudioSink() = default;
  ~AudioSink() override { close(); }

  // `spec` is a FIFO path (made if missing), a path ending in .wav, "-"
  // for standard output, or pulse[:NAME] for a recording source of the
  // desktop's sound server. False with a message in `error` on bad use.
  bool open(const std::string& spec, std::string& error);
  // Notes such as a reader coming and going.
  void setLog(Log log) { log_ = std::move(log); }
  // Ends the stream; removes the FIFO if this sink made it, and the sound
  // server's source.
  void close();
  // Where the stream goes, for people.
  std::string where() const;
  // The sound server's source, or empty.
  const std::string& sourceName() const { return pulse_.name(); }
  uint64_t droppedFrames() const { return dropped_; }
  // Someone takes the stream as it comes: a FIFO reader or standard output.
  bool live() const {
    if (kind_ == Kind::Pulse) return fd_ >= 0 && recording_;
    return fd_ >= 0 || (kind_ == Kind::Stdout && !stdoutBroken_);
  }
  // Frames lost because the reader was behind (for a sound server's source:
  // while a program recorded from it).

  void onAudioPacket(const int16_t* lr, size_t frames, sim::Micros t) override;
  // Hands the packets gathered since the last flush to the FIFO's reader or
  // standard output. Packets are gathered so that a wake of the process
  // costs one write.
  void flush();

 private:
  enum class Kind { None, Fifo, Wav, Stdout, Pulse };
  void note(const std::string& s) {
    if (log_) log_(s);
  }
  void fifoPacket(const int16_t* lr, size_t frames, sim::Micros t);
  void readerLeft();
  // `name` was checked with the options.
  bool openPulse(const std::string& name, std::string& error);
  void flushPulse();
  size_t pipeLevel() const;
  Kind kind_ = Kind::None;
  std::string path_;
  bool madeFifo_ = false;
  int fd_ = -1;  // the FIFO's write end while a reader has it open
  sim::Micros lastTry_ = 0;
  bool tried_ = false;
  uint64_t dropped_ = 0;
  bool stdoutBroken_ = false;
  std::vector<uint8_t> pending_;
  WavRecorder wav_;
  PulseSource pulse_;
  int drainFd_ = -1;        // the source's FIFO, read end
  bool recording_ = false;  // the server reads the FIFO
  size_t lastLevel_ = 0;    // bytes in the FIFO after the last write
  int64_t lastRead_ = 0;    // wall µs the server was last seen reading
  Log log_;
};

}  // namespace gbdev
