#include "pulse_sink.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"

namespace device {

namespace {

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

}  // namespace

bool PulseSink::open(const std::string& name, std::string& error) {
  auto log = [this](const std::string& s) { note(s); };
  if (!pulse_.load(name, log, error)) return false;
  // The server holds the FIFO open for reading, so this never waits.
  fd_ = ::open(pulse_.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) {
    fcntl(fd_, F_SETPIPE_SZ, kPulsePipeBytes);
    drainFd_ = ::open(pulse_.fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd_ < 0 || drainFd_ < 0) {
    error = "cannot open the sound server's FIFO " + pulse_.fifo() + ": " +
            std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pulse_.unload();
    return false;
  }
  return true;
}

std::string PulseSink::where() const {
  return "sound server source " + pulse_.name() + " (module " +
         std::to_string(pulse_.module()) + ")";
}

void PulseSink::close() {
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (drainFd_ >= 0) ::close(drainFd_);
  drainFd_ = -1;
  std::string error;
  if (!pulse_.unload(&error)) note(error);
}

size_t PulseSink::pipeLevel() const {
  int n = 0;
  return ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

void PulseSink::followRecorder(size_t level) {
  const int64_t now = common::monotonicUs();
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
}

// While a program records, the server reads the FIFO as the stream comes
// and everything goes in. While none does, the stream is discarded, as on
// the board when the host does not stream.
void PulseSink::deliver() {
  const size_t level = pipeLevel();
  followRecorder(level);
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
    size_t k = std::min(n - done, kGatherBytes);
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
      return;
    }
    done += static_cast<size_t>(w);
  }
  if (recording_) dropped_ += (n - done) / 4;
  // What the FIFO would hold had the server read nothing since: any read,
  // even one right after this write, shows as a lower level next time.
  lastLevel_ = base + done;
}

}  // namespace device
