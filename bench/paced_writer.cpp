// paced_writer: the least a process can do to keep N audio FIFOs fed in
// real time: silence into every one, on one timer, every PERIOD ms, each
// write as long as the wall clock says. The baseline of the many-devices
// benchmark: what its devices cost beyond this is the simulation and their
// serial ports.
//
// Usage: paced_writer PERIOD_MS FIFO...
// Runs until SIGINT or SIGTERM, then prints one line of JSON: the frames
// written and dropped (a FIFO that was full), and its own CPU time.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"

namespace {

constexpr uint64_t kRate = 44100;
constexpr size_t kFrameBytes = 4;
volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: paced_writer PERIOD_MS FIFO...\n");
    return 2;
  }
  const int64_t periodUs = std::atoll(argv[1]) * 1000;
  if (periodUs <= 0) {
    std::fprintf(stderr, "paced_writer: PERIOD_MS must be at least 1\n");
    return 2;
  }
  std::vector<int> fds;
  for (int i = 2; i < argc; ++i) {
    // The reader has the FIFO open already.
    int fd = open(argv[i], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "paced_writer: %s: %s\n", argv[i],
                   std::strerror(errno));
      return 1;
    }
    fcntl(fd, F_SETPIPE_SZ, 16384);
    fds.push_back(fd);
  }
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::vector<uint8_t> silence(kRate * kFrameBytes / 10);
  const int64_t start = common::monotonicUs();
  uint64_t sent = 0, written = 0, dropped = 0;
  int64_t next = (start / periodUs + 1) * periodUs;
  while (!stopRequested) {
    timespec ts{static_cast<time_t>(next / 1000000),
                static_cast<long>(next % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    next += periodUs;
    const uint64_t due =
        static_cast<uint64_t>(common::monotonicUs() - start) * kRate / 1000000;
    const size_t frames = std::min<size_t>(due - sent, silence.size() / 4);
    sent = due;
    for (int fd : fds) {
      ssize_t w = write(fd, silence.data(), frames * kFrameBytes);
      if (w == static_cast<ssize_t>(frames * kFrameBytes))
        written += frames;
      else
        dropped += frames;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu =
      static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf(
      "{\"seconds\": %.3f, \"cpu_seconds\": %.3f, \"frames_written\": %llu, "
      "\"frames_dropped\": %llu}\n",
      static_cast<double>(common::monotonicUs() - start) / 1e6, cpu,
      static_cast<unsigned long long>(written),
      static_cast<unsigned long long>(dropped));
  return 0;
}
