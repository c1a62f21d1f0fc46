#include "audio_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gathering_sink.h"
#include "paths.h"
#include "pulse_sink.h"
#include "wav_recorder.h"
#include "write_all.h"

namespace device {

namespace {

// The pipe holds about 93 ms of the stream: a reader that falls further
// behind loses packets rather than hearing them late.
constexpr int kPipeBytes = 16384;
// How often a FIFO without a reader is tried again.
constexpr sim::Micros kReaderRetryUs = 10000;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A FIFO any reader can record from, as a host records from the device.
// With no reader the stream is discarded, as when the host does not stream.
class FifoSink final : public GatheringSink {
 public:
  ~FifoSink() override { close(); }

  // Makes the FIFO if `path` is new; an existing FIFO is used as it is.
  bool open(const std::string& path, std::string& error) {
    path_ = path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISFIFO(st.st_mode)) return true;
      error = "--audio " + path +
              " exists and is not a FIFO (give a FIFO, a new path, a .wav "
              "file or -)";
      return false;
    }
    if (errno != ENOENT) {
      error = "--audio " + path + ": " + std::strerror(errno);
      return false;
    }
    const std::string folder = folderOf(path);
    if (!isDirectory(folder)) {
      error = "--audio " + path + ": the folder " + folder + " does not exist";
      return false;
    }
    if (mkfifo(path.c_str(), 0644) != 0) {
      error = "cannot make the FIFO " + path + ": " + std::strerror(errno);
      return false;
    }
    madeFifo_ = true;
    return true;
  }

  std::string where() const override { return "FIFO " + path_; }
  bool live() const override { return fd_ >= 0; }

  void onAudioPacket(const int16_t* lr, size_t frames, sim::Micros t) override {
    if (fd_ < 0 && !tryReader(t)) return;
    gather(lr, frames);
    lastTry_ = t;
  }

  void close() override {
    flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (madeFifo_) unlink(path_.c_str());
    madeFifo_ = false;
  }

 private:
  // Opening the write end without blocking fails while no one reads; it is
  // tried again every kReaderRetryUs of the board's time.
  bool tryReader(sim::Micros t) {
    if (tried_ && t - lastTry_ < kReaderRetryUs) return false;
    tried_ = true;
    lastTry_ = t;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    note("stream: a reader opened " + path_);
    return true;
  }

  bool accepting() const override { return fd_ >= 0; }

  void deliver() override {
    ssize_t w = write(fd_, pending_.data(), pending_.size());
    if (w < 0 && errno == EAGAIN) {
      // The reader is behind: what still fits goes in packet by packet,
      // each whole or not at all, and the rest is lost.
      size_t done = 0;
      while (done < pending_.size()) {
        size_t n = std::min(kPacketBytes, pending_.size() - done);
        if (write(fd_, pending_.data() + done, n) != static_cast<ssize_t>(n))
          break;
        done += n;
      }
      dropped_ += (pending_.size() - done) / 4;
    } else if (w < 0) {
      // EPIPE: the reader left.
      ::close(fd_);
      fd_ = -1;
      note("stream: the reader closed " + path_);
    }
  }

  std::string path_;
  bool madeFifo_ = false;
  int fd_ = -1;  // the write end while a reader has the FIFO open
  sim::Micros lastTry_ = 0;
  bool tried_ = false;
};

// Raw PCM on standard output, for a pipe into another program.
class StdoutSink final : public GatheringSink {
 public:
  ~StdoutSink() override { close(); }
  bool open(const std::string&, std::string&) { return true; }
  std::string where() const override { return "standard output"; }
  bool live() const override { return !broken_; }
  void close() override { flush(); }

 private:
  bool accepting() const override { return !broken_; }
  void deliver() override {
    if (common::writeAll(STDOUT_FILENO, pending_.data(), pending_.size()))
      return;
    broken_ = true;
    note("standard output closed; the stream is discarded from now on");
  }

  bool broken_ = false;
};

// The whole stream recorded into a WAV file; no one takes it as it comes.
class WavSink final : public AudioSink {
 public:
  ~WavSink() override { close(); }
  bool open(const std::string& path, std::string& error) {
    path_ = path;
    return wav_.open(path, error);
  }
  std::string where() const override { return "WAV file " + path_; }
  bool live() const override { return false; }
  void onAudioPacket(const int16_t* lr, size_t frames, sim::Micros) override {
    wav_.add(lr, frames);
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!wav_.close()) note(wav_.error());
  }

 private:
  std::string path_;
  WavRecorder wav_;
  bool closed_ = false;
};

template <class Sink>
std::unique_ptr<AudioSink> opened(const std::string& what,
                                  const AudioSink::Log& log,
                                  std::string& error) {
  auto sink = std::make_unique<Sink>();
  sink->setLog(log);
  if (!sink->open(what, error)) return nullptr;
  return sink;
}

}  // namespace

std::unique_ptr<AudioSink> AudioSink::open(const std::string& audio,
                                           const Log& log, std::string& error) {
  if (audio == "-") return opened<StdoutSink>(audio, log, error);
  if (auto source = pulseSourceOf(audio))
    return opened<PulseSink>(*source, log, error);
  if (endsWith(audio, ".wav")) return opened<WavSink>(audio, log, error);
  return opened<FifoSink>(audio, log, error);
}

}  // namespace device
