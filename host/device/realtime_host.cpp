#include "realtime_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace gbdev {

namespace {

// Waits shorter than this are not slept: virtual time runs ahead of the wall
// clock by at most this much.
constexpr int64_t kSpinUs = 20;
// While the board is busy and sleeps no more, the outside is still looked
// at this often.
constexpr int64_t kCheckEveryUs = 200;
// Without an open watch, a closed port is looked at this often.
constexpr int64_t kClosedCheckUs = 20000;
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
// buffers; beyond this the client is held back by the pty itself.
constexpr size_t kHostWindow = 16384;

}  // namespace

RealtimeHost::RealtimeHost(PtyPort& port, int stopFd)
    : port_(port), stopFd_(stopFd), base_(wallNow()) {}

int64_t RealtimeHost::wallNow() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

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
    if (!sleep && wall - lastCheck_ < kCheckEveryUs && link_ != Link::Closing)
      return due;
    if (sleep) {
      if (int64_t q = quantum(wall)) {
        int64_t step = (static_cast<int64_t>(due) + q - 1) / q * q;
        target = base_ + step;
      }
      if (flushStream_) flushStream_();
    }

    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {stopFd_, POLLIN, 0};
    if (link_ == Link::Open) {
      fds[n++] = {
          port_.fd(),
          static_cast<short>(windowLeft() > 0 ? POLLIN | POLLPRI : POLLPRI), 0};
    } else if (link_ == Link::Closed && port_.openWatchFd() >= 0) {
      fds[n++] = {port_.openWatchFd(), POLLIN, 0};
    }
    int64_t waitUs = sleep ? target - wall : 0;
    if (link_ == Link::Closed && port_.openWatchFd() < 0)
      waitUs = std::min(waitUs, kClosedCheckUs);
    timespec ts{static_cast<time_t>(waitUs / 1000000),
                static_cast<long>(waitUs % 1000000) * 1000};
    int r = ppoll(fds, n, &ts, nullptr);
    lastCheck_ = wallNow();
    sim::Micros at = static_cast<sim::Micros>(
        std::clamp<int64_t>(lastCheck_ - base_, static_cast<int64_t>(now),
                            static_cast<int64_t>(due)));
    bool scheduled = false;
    if (r > 0 && fds[0].revents) scheduled |= handleStop(at);
    bool portEvent = r > 0 && n > 1 && fds[1].revents;
    if (portEvent && link_ == Link::Closed) port_.drainOpenWatch();
    if (portEvent || link_ == Link::Closing ||
        (link_ == Link::Closed &&
         lastCheck_ - lastPortCheck_ >= kClosedCheckUs))
      scheduled |= checkPort(at);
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

// Follows the client: a hang-up on the master means no client has the port.
bool RealtimeHost::checkPort(sim::Micros at) {
  lastPortCheck_ = lastCheck_;
  PtyPort::Status s = port_.status();
  bool scheduled = false;
  switch (link_) {
    case Link::Closed:
      // A client that came, wrote and left between two looks still counts.
      if (s.hangup && !s.readable) return false;
      clientOpened(at);
      scheduled = true;
      [[fallthrough]];
    case Link::Open:
      scheduled |= readClient(at);
      if (s.hangup) {
        link_ = Link::Closing;
        note("port: the client closed " + port_.link());
      }
      break;
    case Link::Closing:
      if (!s.hangup) {
        link_ = Link::Open;
        note("port: a client opened " + port_.link());
        return readClient(at);
      }
      if (s.readable) return readClient(at);
      // Everything the client sent is with the board: the host lets go.
      if (board_->hostBytesPending() > 0) return false;
      lastActivity_ = lastCheck_;
      board_->closePort(at);
      board_->unconfigure(at);
      link_ = Link::Closed;
      scheduled = true;
      break;
  }
  return scheduled;
}

void RealtimeHost::clientOpened(sim::Micros at) {
  lastActivity_ = lastCheck_;
  // The host can configure the device only once it is up on the bus.
  sim::Micros t = std::max(at, sim::kUsbUpAt + 1);
  board_->configure(t);
  board_->openPort(t);
  link_ = Link::Open;
  lineRate_ = port_.lineRate();
  board_->setLineRate(lineRate_, t);
  note("port: a client opened " + port_.link() + " (configured, DTR on, " +
       std::to_string(lineRate_) + " baud)");
}

bool RealtimeHost::lineSettings(sim::Micros at) {
  port_.rearm();
  uint32_t rate = port_.lineRate();
  if (rate == lineRate_) return false;
  lineRate_ = rate;
  note("port: line rate " + std::to_string(rate) + " baud");
  board_->setLineRate(rate, std::max(at, sim::kUsbUpAt + 1));
  return true;
}

// Takes what the client wrote, as far as the window allows, in order with
// its changes of the line settings.
bool RealtimeHost::readClient(sim::Micros at) {
  bool scheduled = false;
  size_t taken = 0;  // sent to the board in this call, not yet arrived
  in_.clear();
  for (;;) {
    size_t room = windowLeft();
    room = room > taken + in_.size() ? room - taken - in_.size() : 0;
    if (room == 0) break;
    PtyPort::Got g = port_.read(in_, room);
    if (g == PtyPort::Got::Control) {
      if (!in_.empty()) {
        board_->send(in_, at);
        taken += in_.size();
        in_.clear();
        scheduled = true;
      }
      scheduled |= lineSettings(at);
      continue;
    }
    if (g != PtyPort::Got::Data) break;
  }
  if (!in_.empty()) {
    board_->send(in_, at);
    scheduled = true;
  }
  if (scheduled) lastActivity_ = lastCheck_;
  return scheduled;
}

size_t RealtimeHost::takeSerial(const uint8_t* data, size_t n, sim::Micros) {
  // With no client the bytes would wait in the pty for the next one; the
  // board's own rule is that they are lost.
  lastActivity_ = wallNow();
  if (link_ != Link::Open || port_.status().hangup) return n;
  long w = port_.write(data, n);
  return w < 0 ? n : static_cast<size_t>(w);
}

}  // namespace gbdev
