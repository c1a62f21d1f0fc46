// stream_reader: one process that reads many audio FIFOs as they come, as a
// load test's recorder would, and counts what each brought. Commands on
// standard input, one a line:
//   start              counting starts (again) from now
//   record SECONDS DIR the next SECONDS of each stream go to DIR/N.wav
//   stats              one line of JSON: the seconds since start and, per
//                      stream, the bytes since then, the longest wait
//                      between two reads that brought data, and whether its
//                      recording is complete; the reader's own CPU time
// It ends at the end of its input.
//
// Usage: stream_reader FIFO...
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "little_endian.h"
#include "write_all.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrameBytes = 4;

struct Stream {
  std::string path;
  int fd = -1;
  uint64_t bytes = 0;  // since start
  uint64_t total = 0;  // since the FIFO was opened
  int64_t lastData = 0;
  int64_t longestWait = 0;
  // The recording: the frames still to take, into `out`.
  int out = -1;
  uint64_t recordLeft = 0;
  uint32_t recorded = 0;
  bool recordDone = false;
};

std::vector<uint8_t> wavHeader(uint32_t dataBytes) {
  std::vector<uint8_t> h(44);
  std::memcpy(h.data(), "RIFF", 4);
  common::storeLE32(h.data() + 4, 36 + dataBytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  common::storeLE32(h.data() + 16, 16);
  common::storeLE16(h.data() + 20, 1);
  common::storeLE16(h.data() + 22, 2);
  common::storeLE32(h.data() + 24, kRate);
  common::storeLE32(h.data() + 28, kRate * kFrameBytes);
  common::storeLE16(h.data() + 32, kFrameBytes);
  common::storeLE16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  common::storeLE32(h.data() + 40, dataBytes);
  return h;
}

class Reader {
 public:
  bool open(const std::vector<std::string>& paths);
  void run();

 private:
  void readStream(Stream& s);
  void take(Stream& s, const uint8_t* data, size_t n);
  bool command(const std::string& line);
  void startRecording(double seconds, const std::string& dir);
  void finishRecording(Stream& s);
  void stats();

  std::vector<Stream> streams_;
  int epoll_ = -1;
  int64_t start_ = 0;
  std::string input_;
};

bool Reader::open(const std::vector<std::string>& paths) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  streams_.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Stream& s = streams_[i];
    s.path = paths[i];
    // Opened without waiting for a writer: the device opens its end when it
    // sees a reader.
    s.fd = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (s.fd < 0) {
      std::fprintf(stderr, "stream_reader: %s: %s\n", s.path.c_str(),
                   std::strerror(errno));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = paths.size();
  epoll_ctl(epoll_, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
  start_ = common::monotonicUs();
  return true;
}

void Reader::take(Stream& s, const uint8_t* data, size_t n) {
  const int64_t now = common::monotonicUs();
  if (s.lastData != 0 && now - s.lastData > s.longestWait)
    s.longestWait = now - s.lastData;
  s.lastData = now;
  // A recording starts on a frame of the stream.
  const uint64_t before = s.total;
  s.total += n;
  s.bytes += n;
  if (s.out < 0 || s.recordLeft == 0) return;
  uint64_t skip = 0;
  if (s.recorded == 0 && before % kFrameBytes != 0)
    skip = kFrameBytes - before % kFrameBytes;
  if (skip >= n) return;
  const uint64_t k = std::min<uint64_t>(n - skip, s.recordLeft);
  common::writeAll(s.out, data + skip, k);
  s.recordLeft -= k;
  s.recorded += static_cast<uint32_t>(k);
  if (s.recordLeft == 0) finishRecording(s);
}

void Reader::readStream(Stream& s) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = read(s.fd, buf, sizeof buf);
    if (r > 0) {
      take(s, buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) {
      // The writer left; a new one may come.
      epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
      close(s.fd);
      s.fd = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(&s - streams_.data());
      if (s.fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
    }
    return;
  }
}

void Reader::startRecording(double seconds, const std::string& dir) {
  const uint64_t bytes = static_cast<uint64_t>(seconds * kRate) * kFrameBytes;
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (s.out >= 0) close(s.out);
    const std::string path = dir + "/" + std::to_string(i) + ".wav";
    s.out =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.out < 0) {
      std::fprintf(stderr, "stream_reader: %s: %s\n", path.c_str(),
                   std::strerror(errno));
      continue;
    }
    auto h = wavHeader(0);
    common::writeAll(s.out, h.data(), h.size());
    s.recordLeft = bytes;
    s.recorded = 0;
    s.recordDone = false;
  }
}

void Reader::finishRecording(Stream& s) {
  auto h = wavHeader(s.recorded);
  pwrite(s.out, h.data(), h.size(), 0);
  close(s.out);
  s.out = -1;
  s.recordDone = true;
}

void Reader::stats() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu =
      static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::string out =
      "{\"seconds\": " +
      std::to_string(static_cast<double>(common::monotonicUs() - start_) /
                     1e6) +
      ", \"cpu_seconds\": " + std::to_string(cpu) + ", \"streams\": [";
  for (size_t i = 0; i < streams_.size(); ++i) {
    const Stream& s = streams_[i];
    out += (i ? ", " : "") + std::string("{\"bytes\": ") +
           std::to_string(s.bytes) + ", \"longest_wait_ms\": " +
           std::to_string(static_cast<double>(s.longestWait) / 1000.0) +
           ", \"recorded\": " + (s.recordDone ? "true" : "false") + "}";
  }
  out += "]}\n";
  common::writeAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(out.data()),
                   out.size());
}

bool Reader::command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "start") {
    start_ = common::monotonicUs();
    for (Stream& s : streams_) {
      s.bytes = 0;
      s.longestWait = 0;
    }
  } else if (word == "record") {
    double seconds = 0;
    std::string dir;
    in >> seconds >> dir;
    startRecording(seconds, dir);
  } else if (word == "stats") {
    stats();
  } else if (!word.empty()) {
    std::fprintf(stderr, "stream_reader: unknown command '%s'\n", word.c_str());
  }
  return true;
}

void Reader::run() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int k = 0; k < n; ++k) {
      const uint64_t i = events[k].data.u64;
      if (i < streams_.size()) {
        readStream(streams_[i]);
        continue;
      }
      char buf[4096];
      ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      if (r <= 0) {
        // Recordings cut short still end as valid files.
        for (Stream& s : streams_)
          if (s.out >= 0) finishRecording(s);
        return;
      }
      input_.append(buf, static_cast<size_t>(r));
      size_t nl;
      while ((nl = input_.find('\n')) != std::string::npos) {
        command(input_.substr(0, nl));
        input_.erase(0, nl + 1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_reader FIFO...\n");
    return 2;
  }
  Reader r;
  if (!r.open(std::vector<std::string>(argv + 1, argv + argc))) return 1;
  r.run();
  return 0;
}
