// Where the USB audio stream goes: s16le, 2 channels, 44100 Hz, as the host
// receives it packet by packet. One sink for each destination --audio can
// name, behind one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board.h"

namespace device {

class AudioSink : public sim::Observer {
 public:
  using Log = std::function<void(const std::string&)>;

  // The sink `audio` asks for: a FIFO path (made if missing), a path ending
  // in .wav, "-" for standard output, or pulse[:NAME] for a recording source
  // of the desktop's sound server (NAME checked with the options). `log`
  // takes notes already while the sink opens. Null with a message in
  // `error` on bad use or when the destination cannot be had.
  static std::unique_ptr<AudioSink> open(const std::string& audio,
                                         const Log& log, std::string& error);

  ~AudioSink() override = default;
  // Notes such as a reader coming and going.
  void setLog(Log log) { log_ = std::move(log); }
  // Where the stream goes, for people.
  virtual std::string where() const = 0;
  // The sound server's source, or empty.
  virtual std::string sourceName() const { return ""; }
  // Someone takes the stream as it comes: a FIFO reader, standard output,
  // a program recording from the sound server's source.
  virtual bool live() const = 0;
  // Frames lost because the reader was behind (for a sound server's source:
  // while a program recorded from it).
  uint64_t droppedFrames() const { return dropped_; }
  // Hands the packets gathered since the last flush on. Packets are gathered
  // so that a wake of the process costs one write.
  virtual void flush() {}
  // Ends the stream and removes what the sink made (a FIFO, the sound
  // server's source); a second call does nothing.
  virtual void close() = 0;

 protected:
  AudioSink() = default;
  void note(const std::string& s) const {
    if (log_) log_(s);
  }
  uint64_t dropped_ = 0;

 private:
  Log log_;
};

}  // namespace device
