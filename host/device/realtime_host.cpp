#include "realtime_host.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"

namespace gbdev {

namespace {

// Waits shorter than this are not slept: virtual time runs ahead of the wall
// clock by at most this much.
constexpr int64_t kSpinUs = 20;
// Shortly after serial activity, once the board has taken all the client
// sent, waits up to this long are kept by looking at the port without
// sleeping: what is due is most likely a reply, and a timer wake-up comes
// late by tens of µs, which every command's round trip would show. While
// the client's bytes stream in (an upload) the process sleeps as before.
constexpr int64_t kBusyWaitUs = 150;
// While the board is busy and sleeps no more, the outside is still looked
// at this often.
constexpr int64_t kCheckEveryUs = 200;
// Behind the wall clock by more than this (the process was stopped or
// starved), the board skips the time instead of racing to catch up.
constexpr int64_t kMaxLagUs = 100000;
// Wakes cost far more than the board's work between them, so while nothing
// needs precise timing the process wakes on a grid and runs the board's
// events of a whole step at once: every 2 ms while someone takes the stream
// as it comes, every 10 ms when no one does. For a while after anything
// happens on the serial link it wakes for each event, so replies go out at
// once.
constexpr int64_t kStreamQuantumUs = 2000;
constexpr int64_t kIdleQuantumUs = 10000;
constexpr int64_t kActiveHoldUs = 100000;
constexpr sim::Micros kLongestSleepUs = 1000000;
// Bytes read from the client and not yet taken by the board's receive
// buffers; beyond this the client is held back by its own link.
constexpr size_t kHostWindow = 16384;

}  // namespace

RealtimeHost::RealtimeHost(int stopFd) : stopFd_(stopFd), base_(wallNow()) {}

int64_t RealtimeHost::wallNow() const { return gbcommon::monotonicUs(); }

size_t RealtimeHost::windowLeft() const {
  size_t pending = board_->hostBytesPending();
  return pending >= kHostWindow ? 0 : kHostWindow - pending;
}

int64_t RealtimeHost::quantum(int64_t wall) const {
  if (wall - lastActivity_ < kActiveHoldUs) return 0;
  return streamLive_ && streamLive_() ? kStreamQuantumUs : kIdleQuantumUs;
}

sim::Micros RealtimeHost::waitUntil(sim::Micros now, sim::Micros due) {
  // Nothing due for ages: wake now and then all the same.
  due = std::min(due, now + kLongestSleepUs);
  for (;;) {
    int64_t wall = wallNow();
    int64_t target = base_ + static_cast<int64_t>(due);
    if (wall - target > kMaxLagUs) {
      skipped_ += wall - target;
      base_ += wall - target;
      target = wall;
    }
    const bool sleep = target - wall > kSpinUs;
    if (!sleep && wall - lastCheck_ < kCheckEveryUs && !portUnsettled())
      return due;
    if (sleep) {
      if (int64_t q = quantum(wall)) {
        int64_t step = (static_cast<int64_t>(due) + q - 1) / q * q;
        target = base_ + step;
      }
      if (flushStream_) flushStream_();
    }

    pollfd fds[1 + kMaxPortFds];
    fds[0] = {stopFd_, POLLIN, 0};
    const size_t nPort = portFds(fds + 1);
    int64_t waitUs = sleep ? target - wall : 0;
    if (waitUs <= kBusyWaitUs && wall - lastActivity_ < kActiveHoldUs &&
        board_->hostBytesPending() == 0)
      waitUs = 0;
    if (int64_t limit = portPollUs(); limit >= 0)
      waitUs = std::min(waitUs, limit);
    timespec ts{static_cast<time_t>(waitUs / 1000000),
                static_cast<long>(waitUs % 1000000) * 1000};
    int r = ppoll(fds, 1 + nPort, &ts, nullptr);
    if (r <= 0)
      for (auto& f : fds) f.revents = 0;
    lastCheck_ = wallNow();
    sim::Micros at = static_cast<sim::Micros>(
        std::clamp<int64_t>(lastCheck_ - base_, static_cast<int64_t>(now),
                            static_cast<int64_t>(due)));
    bool scheduled = false;
    if (fds[0].revents) scheduled |= handleStop(at);
    scheduled |= servicePort(fds + 1, nPort, at);
    if (scheduled) return at;
    if (!sleep || lastCheck_ >= target) return due;
  }
}

bool RealtimeHost::handleStop(sim::Micros at) {
  signalfd_siginfo si{};
  if (read(stopFd_, &si, sizeof si) != sizeof si) return false;
  stopSignal_ = static_cast<int>(si.ssi_signo);
  board_->powerOffAt(at);
  return true;
}

}  // namespace gbdev
