#include "record.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "board_model.h"
#include "little_endian.h"
#include "port.h"

namespace greetbox {

namespace {

constexpr int kChannels = 2, kFrameBytes = 4;
constexpr int kRate = board_model::SAMPLE_RATE;

class Fd {
 public:
  explicit Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Fd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// The stream's descriptor (0 for standard input), and whether it is a
// capture file, which ends where it ends.
int openStream(const std::string& path, bool& regular) {
  regular = false;
  if (path == "-") return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    throw Error(Failure::kNoDevice, fmt::format("no audio stream at {}: {}",
                                                path, std::strerror(err)));
  }
  regular = S_ISREG(st.st_mode);
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw Error(Failure::kNoDevice,
                fmt::format("cannot open the audio stream {}: {}", path,
                            std::strerror(err)));
  }
  return fd;
}

}  // namespace

Pcm recordStream(const std::string& path, const RecordOptions& opt) {
  const size_t wanted =
      static_cast<size_t>(std::llround(opt.seconds * kRate)) * kFrameBytes;
  bool regular = false;
  const int fd = openStream(path, regular);
  Fd guard(fd, path != "-");

  std::vector<uint8_t> bytes;
  bytes.reserve(wanted);
  bool started = false;
  auto lastData = Clock::now();
  std::vector<uint8_t> buf(1 << 16);
  while (bytes.size() < wanted) {
    ssize_t r =
        ::read(fd, buf.data(), std::min(buf.size(), wanted - bytes.size()));
    if (r > 0) {
      bytes.insert(bytes.end(), buf.begin(), buf.begin() + r);
      lastData = Clock::now();
      if (!started) {
        started = true;
        if (opt.onStream) opt.onStream();
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      throw Error(Failure::kNoDevice,
                  fmt::format("reading {}: {}", path, std::strerror(err)));
    }
    if (r == 0 && (regular || path == "-" || started)) {
      // A capture file or standard input that holds no audio at all is the
      // caller's input, not a device that went away.
      if (bytes.size() < kFrameBytes && (regular || path == "-"))
        throw Error(Failure::kUsage,
                    fmt::format("{} holds no audio",
                                path == "-" ? "standard input" : path));
      if (regular) break;  // a capture file ends where it ends
      throw Error(
          Failure::kNoDevice,
          fmt::format(
              "the audio stream at {} ended after {:.2f} s", path,
              static_cast<double>(bytes.size()) / (kRate * kFrameBytes)));
    }
    if (Clock::now() - lastData > opt.noData)
      throw Error(Failure::kNoDevice,
                  started ? fmt::format("the audio stream at {} stopped", path)
                          : fmt::format("no audio from {} (is the device "
                                        "running?)",
                                        path));
    if (r == 0) {
      // A FIFO whose writer has not opened it yet reads as end of file.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  Pcm pcm;
  pcm.channels = kChannels;
  pcm.rate = kRate;
  pcm.samples.resize(bytes.size() / kFrameBytes * kChannels);
  common::loadSamplesLE(bytes.data(), pcm.samples.size(), pcm.samples.data());
  return pcm;
}

}  // namespace greetbox
