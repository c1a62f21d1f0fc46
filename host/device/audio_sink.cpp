#include "audio_sink.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "paths.h"
#include "wav.h"

namespace gbdev {

namespace {

// The pipe holds about 93 ms of the stream: a reader that falls further
// behind loses packets rather than hearing them late.
constexpr int kPipeBytes = 16384;
// The sound server's FIFO: room for 370 ms, so a server that is late to
// read (a busy machine) loses nothing. While no program records, the server
// does not read it at all; the device then empties it and keeps one packet
// in it, whose going shows that a recording began. A recording thus starts
// with at most that packet of stale stream.
constexpr int kPulsePipeBytes = 65536;
// A FIFO the server has not read from for this long (wall time: the device
// may run the board's time fast to catch up after a stall) has no recorder.
// Less than the FIFO holds, so a recorder that left loses nothing counted.
constexpr int64_t kNoRecorderUs = 300000;

int64_t wallUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}
// A packet of the stream: 44 frames (45 in every tenth).
constexpr size_t kPacketBytes = 44 * 4;
// How often a FIFO without a reader is tried again.
constexpr sim::Micros kReaderRetryUs = 10000;
// Packets gathered for one write; at most PIPE_BUF, so that a write to the
// FIFO goes in whole or not at all and the reader always sees whole frames.
constexpr size_t kGatherBytes = 4096;
constexpr size_t kWavFlushBytes = 65536;
constexpr uint64_t kWavMaxData = 0xFFFFFFFFull - 36;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// ---- WavRecorder ----

bool WavRecorder::open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // The header of an empty stereo recording; flush() fills in the sizes.
  const std::vector<uint8_t> h = greetbox::wavBytes(greetbox::Pcm{});
  if (!writeAll(fd_, h.data(), h.size())) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  buf_.reserve(kWavFlushBytes + 4096);
  return true;
}

void WavRecorder::add(const int16_t* lr, size_t frames) {
  if (fd_ < 0 || full_) return;
  if ((frames_ + frames) * 4 > kWavMaxData) {
    full_ = true;
    error_ = path_ + " reached the WAV size limit; the recording ends there";
    return;
  }
  const size_t at = buf_.size();
  buf_.resize(at + frames * 4);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(buf_.data() + at, lr, frames * 4);
  } else {
    for (size_t i = 0; i < 2 * frames; ++i) {
      auto v = static_cast<uint16_t>(lr[i]);
      buf_[at + 2 * i] = static_cast<uint8_t>(v);
      buf_[at + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  frames_ += frames;
  if (buf_.size() >= kWavFlushBytes) flush();
}

bool WavRecorder::flush() {
  if (fd_ < 0) return false;
  bool ok = writeAll(fd_, buf_.data(), buf_.size());
  buf_.clear();
  uint8_t sizes[4];
  uint64_t data = frames_ * 4;
  put32(sizes, static_cast<uint32_t>(36 + data));
  ok = ok && pwrite(fd_, sizes, 4, 4) == 4;
  put32(sizes, static_cast<uint32_t>(data));
  ok = ok && pwrite(fd_, sizes, 4, 40) == 4;
  if (!ok && error_.empty())
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  return ok;
}

bool WavRecorder::close() {
  if (fd_ < 0) return error_.empty();
  bool ok = flush();
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok && error_.empty();
}

// ---- AudioSink ----

bool AudioSink::open(const std::string& spec, std::string& error) {
  path_ = spec;
  if (spec == "-") {
    kind_ = Kind::Stdout;
    return true;
  }
  if (auto source = pulseSourceOf(spec)) return openPulse(*source, error);
  if (endsWith(spec, ".wav")) {
    kind_ = Kind::Wav;
    return wav_.open(spec, error);
  }
  struct stat st {};
  if (stat(spec.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) {
      error = "--audio " + spec +
              " exists and is not a FIFO (give a FIFO, a new path, a .wav "
              "file or -)";
      return false;
    }
  } else if (errno == ENOENT) {
    std::string folder = folderOf(spec);
    if (!isDirectory(folder)) {
      error = "--audio " + spec + ": the folder " + folder + " does not exist";
      return false;
    }
    if (mkfifo(spec.c_str(), 0644) != 0) {
      error = "cannot make the FIFO " + spec + ": " + std::strerror(errno);
      return false;
    }
    madeFifo_ = true;
  } else {
    error = "--audio " + spec + ": " + std::strerror(errno);
    return false;
  }
  kind_ = Kind::Fifo;
  return true;
}

bool AudioSink::openPulse(const std::string& name, std::string& error) {
  auto log = [this](const std::string& s) { note(s); };
  if (!pulse_.load(name, log, error)) return false;
  // The server holds the FIFO open for reading, so this never waits.
  fd_ = ::open(pulse_.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot open the sound server's FIFO " + pulse_.fifo() + ": " +
            std::strerror(errno);
    pulse_.unload();
    return false;
  }
  fcntl(fd_, F_SETPIPE_SZ, kPulsePipeBytes);
  drainFd_ = ::open(pulse_.fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (drainFd_ < 0) {
    error = "cannot open the sound server's FIFO " + pulse_.fifo() + ": " +
            std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    pulse_.unload();
    return false;
  }
  kind_ = Kind::Pulse;
  return true;
}

std::string AudioSink::where() const {
  switch (kind_) {
    case Kind::Pulse:
      return "sound server source " + pulse_.name() + " (module " +
             std::to_string(pulse_.module()) + ")";
    case Kind::Fifo: return "FIFO " + path_;
    case Kind::Wav: return "WAV file " + path_;
    case Kind::Stdout: return "standard output";
    case Kind::None: break;
  }
  return "nowhere";
}

void AudioSink::close() {
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (kind_ == Kind::Wav && !wav_.close()) note(wav_.error());
  if (kind_ == Kind::Pulse) {
    if (drainFd_ >= 0) ::close(drainFd_);
    drainFd_ = -1;
    std::string error;
    if (!pulse_.unload(&error)) note(error);
  }
  if (madeFifo_) unlink(path_.c_str());
  madeFifo_ = false;
  kind_ = Kind::None;
}

void AudioSink::onAudioPacket(const int16_t* lr, size_t frames, sim::Micros t) {
  switch (kind_) {
    case Kind::Fifo: fifoPacket(lr, frames, t); break;
    case Kind::Wav: wav_.add(lr, frames); break;
    case Kind::Pulse:
    case Kind::Stdout: {
      if (stdoutBroken_ || (kind_ == Kind::Pulse && fd_ < 0)) break;
      auto* p = reinterpret_cast<const uint8_t*>(lr);
      if (pending_.size() + frames * 4 > kGatherBytes) flush();
      pending_.insert(pending_.end(), p, p + frames * 4);
      break;
    }
    case Kind::None: break;
  }
}

void AudioSink::fifoPacket(const int16_t* lr, size_t frames, sim::Micros t) {
  if (fd_ < 0) {
    if (tried_ && t - lastTry_ < kReaderRetryUs) return;
    tried_ = true;
    lastTry_ = t;
    // Opening the write end without blocking fails while no one reads.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    note("stream: a reader opened " + path_);
  }
  auto* p = reinterpret_cast<const uint8_t*>(lr);
  if (pending_.size() + frames * 4 > kGatherBytes) flush();
  if (fd_ >= 0) pending_.insert(pending_.end(), p, p + frames * 4);
  lastTry_ = t;
}

void AudioSink::flush() {
  if (pending_.empty()) return;
  if (kind_ == Kind::Pulse) {
    flushPulse();
  } else if (kind_ == Kind::Stdout) {
    if (!stdoutBroken_ &&
        !writeAll(STDOUT_FILENO, pending_.data(), pending_.size())) {
      stdoutBroken_ = true;
      note("standard output closed; the stream is discarded from now on");
    }
  } else if (fd_ >= 0) {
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
      readerLeft();  // EPIPE
    }
  }
  pending_.clear();
}

size_t AudioSink::pipeLevel() const {
  int n = 0;
  return ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// While a program records, the server reads the FIFO as the stream comes
// and everything goes in. While none does, the stream is discarded, as on
// the board when the host does not stream.
void AudioSink::flushPulse() {
  const int64_t now = wallUs();
  const size_t level = pipeLevel();
  const bool read = level < lastLevel_;
  if (read) lastRead_ = now;
  if (recording_ && !read && now - lastRead_ > kNoRecorderUs) {
    recording_ = false;
    note("stream: no program records from the source " + pulse_.name() +
         "; the stream is discarded");
  } else if (!recording_ && read) {
    recording_ = true;
    note("stream: a program records from the source " + pulse_.name());
  }
  const uint8_t* p = pending_.data();
  size_t n = pending_.size();
  size_t base = level;
  if (!recording_) {
    // Stale stream out, the newest packet in: its going is the sign.
    uint8_t buf[4096];
    while (::read(drainFd_, buf, sizeof buf) > 0) {
    }
    base = pipeLevel();
    size_t keep = std::min(n, kPacketBytes);
    p += n - keep;
    n = keep;
  }
  size_t done = 0;
  while (done < n) {
    // Packet by packet once the FIFO is full: each whole or not at all.
    size_t k = n - done;
    if (k > kGatherBytes) k = kGatherBytes;
    ssize_t w = write(fd_, p + done, k);
    if (w < 0 && errno == EAGAIN && k > kPacketBytes) {
      k = kPacketBytes;
      w = write(fd_, p + done, k);
    }
    if (w < 0 && errno == EAGAIN) break;
    if (w < 0) {
      note("the sound server closed the FIFO of the source " + pulse_.name() +
           "; the stream is discarded from now on");
      ::close(fd_);
      fd_ = -1;
      pending_.clear();
      return;
    }
    done += static_cast<size_t>(w);
  }
  if (recording_) dropped_ += (n - done) / 4;
  // What the FIFO would hold had the server read nothing since: any read,
  // even one right after this write, shows as a lower level next time.
  lastLevel_ = base + done;
  pending_.clear();
}

void AudioSink::readerLeft() {
  ::close(fd_);
  fd_ = -1;
  note("stream: the reader closed " + path_);
}

}  // namespace gbdev
