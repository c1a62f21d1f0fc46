#include "realtime_host.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"

namespace device {

namespace {

// Waits shorter than this are not slept: virtual time runs ahead of the wall
// clock by at most this much.
constexpr int64_t kSpinUs = 20;
// While the serial link needs the board's events on time, once the board
// has taken all the client sent, waits up to this long are kept by looking
// at the port without sleeping: what is due is most likely a reply (75 µs
// after it is written), and a timer wake-up comes late by tens of µs,
// which every command's round trip would show. Longer waits (a card
// operation) are slept, and so are all while the client's bytes stream in
// (an upload).
constexpr int64_t kBusyWaitUs = 100;
// While the board is busy and sleeps no more, the outside is still looked
// at this often.
constexpr int64_t kCheckEveryUs = 200;
// Behind the wall clock by more than this (the process was stopped or
// starved), the board skips the time instead of racing to catch up.
constexpr int64_t kMaxLagUs = 100000;
// A reply leaves 75 µs after it is written (the port's flush timer):
// events are kept on time for this long of the board's time after the
// firmware has read a command, and after the pass that dealt with it.
constexpr sim::Micros kReplyHoldUs = 250;
constexpr sim::Micros kLongestSleepUs = 1000000;
// Bytes read from the client and not yet taken by the board's receive
// buffers; beyond this the client is held back by its own link.
constexpr size_t kHostWindow = 16384;

}  // namespace

RealtimeHost::RealtimeHost(int stopFd, const Pacing& pacing)
    : stopFd_(stopFd), pacing_(pacing) {}

void RealtimeHost::attach(sim::Board& board) {
  board_ = &board;
  board.addObserver(this);
  // The board powers up now: what opening the port and the stream took
  // (loading a sound server's module) is not time it fell behind. Its time
  // starts on the grid, so that the stream's 1 ms packets fall due right
  // at wakes and a reader has each as early as the period allows.
  base_ = wallNow() / pacing_.streamPeriodUs * pacing_.streamPeriodUs;
}

int64_t RealtimeHost::wallNow() const { return common::monotonicUs(); }

size_t RealtimeHost::windowLeft() const {
  size_t pending = board_->hostBytesPending() + heldBytes_;
  return pending >= kHostWindow ? 0 : kHostWindow - pending;
}

void RealtimeHost::letGo() {
  toBoard({{},
           [this](sim::Micros at) {
             board().closePort(at);
             board().unconfigure(at);
           },
           true,
           true});
}

void RealtimeHost::toBoard(LinkStep step) {
  heldBytes_ += step.bytes.size();
  steps_.push_back(std::move(step));
}

bool RealtimeHost::handOver(sim::Micros at) {
  bool handed = false;
  while (!steps_.empty() && !dropPending_) {
    LinkStep& s = steps_.front();
    if (s.change) {
      if (s.afterBytes && bytesOnTheirWay()) break;
      s.change(at);
      if (s.drop) {
        dropPending_ = true;
        dropAt_ = at;
      }
    } else if (!s.bytes.empty()) {
      board_->send(s.bytes, at);
      heldBytes_ -= s.bytes.size();
    }
    steps_.pop_front();
    handed = true;
    activity(at);
  }
  return handed;
}

sim::Micros RealtimeHost::placeAt(int64_t wall, sim::Micros now) const {
  // What came from outside reaches the board at the wall time it came,
  // even when the board is behind: it first runs what was due before.
  // Never before what came earlier (a skip moves the wall time back).
  return std::max(static_cast<sim::Micros>(std::max<int64_t>(
                      wall - base_, static_cast<int64_t>(now))),
                  inputAt_);
}

void RealtimeHost::activity(sim::Micros at) {
  commandOpen_ = true;
  readSeen_ = false;
  inputAt_ = std::max(inputAt_, at);
}

void RealtimeHost::onPassEnd(sim::Micros t) {
  // Past a drop: the firmware has read every byte sent before it, and the
  // pass that found the port closed (and abandoned what it was reading)
  // is over.
  if (dropPending_ && t > dropAt_ && board_->hostBytesPending() == 0 &&
      board_->serialBytesWaiting() == 0)
    dropPending_ = false;
  if (!commandOpen_ || t < inputAt_ || board_->hostBytesPending() > 0 ||
      board_->serialBytesWaiting() > 0)
    return;
  commandOpen_ = false;
  replyHoldUntil_ = t + kReplyHoldUs;
}

// While the client's bytes are on their way to the firmware, and for a
// moment after it has read them all and after the pass that dealt with
// them: the reply a command writes at once leaves within it. Not for as
// long as a command works on the card or waits for more bytes: that only
// lets the board's time pass, which the next wake of the grid catches up
// with at once, and a reply at its end (an upload's) leaves at that wake.
bool RealtimeHost::holding(sim::Micros now) {
  if (now <= inputAt_ || board_->hostBytesPending() > 0 ||
      board_->serialBytesWaiting() > 0 || !steps_.empty())
    return true;
  if (commandOpen_ && !readSeen_) {
    readSeen_ = true;
    readAt_ = now;
  }
  return (commandOpen_ && now < readAt_ + kReplyHoldUs) ||
         now < replyHoldUntil_;
}

int64_t RealtimeHost::period() const {
  return streamLive_ && streamLive_() ? pacing_.streamPeriodUs
                                      : pacing_.idlePeriodUs;
}

int64_t RealtimeHost::onGrid(int64_t t) const {
  const int64_t q = period();
  return (t + q - 1) / q * q;
}

// Skips whole periods of the grid, so that the board's time stays on it;
// what is left of the lag, less than a period, it catches up with.
void RealtimeHost::skip(sim::Micros now, int64_t lagUs) {
  const int64_t skipUs =
      lagUs / pacing_.streamPeriodUs * pacing_.streamPeriodUs;
  skipped_ += skipUs;
  base_ += skipUs;
  if (onSkip_) onSkip_(now, skipUs);
}

sim::Micros RealtimeHost::waitUntil(sim::Micros now, sim::Micros due) {
  // Nothing due for ages: wake now and then all the same.
  due = std::min(due, now + kLongestSleepUs);
  // Asked to stop, the board runs to its power-off at once; it no longer
  // follows the wall clock, so nothing is skipped meanwhile.
  if (stopSignal_ != 0) return due;
  for (;;) {
    int64_t wall = wallNow();
    int64_t target = base_ + static_cast<int64_t>(due);
    if (wall - target > kMaxLagUs) {
      skip(now, wall - target);
      target = base_ + static_cast<int64_t>(due);
    }
    // Steps held back behind a drop go once the firmware is past it.
    if (!steps_.empty() && !dropPending_) {
      const sim::Micros at = placeAt(wall, now);
      if (handOver(at)) return std::min(at, due);
    }
    const bool sleep = target - wall > kSpinUs;
    if (!sleep && wall - lastCheck_ < kCheckEveryUs && !portUnsettled() &&
        steps_.empty())
      return due;
    const bool hold = holding(now);
    if (sleep) {
      if (!hold) target = onGrid(target);
      if (flushStream_) flushStream_();
    }

    pollfd fds[1 + kMaxPortFds];
    fds[0] = {stopFd_, POLLIN, 0};
    const size_t nPort = portFds(fds + 1);
    int64_t waitUs = sleep ? target - wall : 0;
    if (waitUs <= kBusyWaitUs && hold && board_->hostBytesPending() == 0)
      waitUs = 0;
    if (int64_t limit = portPollUs(); limit >= 0)
      waitUs =
          std::min(waitUs, (hold ? wall + limit : onGrid(wall + limit)) - wall);
    timespec ts{static_cast<time_t>(waitUs / 1000000),
                static_cast<long>(waitUs % 1000000) * 1000};
    int r = ppoll(fds, 1 + nPort, &ts, nullptr);
    if (r <= 0)
      for (auto& f : fds) f.revents = 0;
    lastCheck_ = wallNow();
    // A stall while the process waited (stopped, starved of CPU) is skipped
    // before what came meanwhile is placed: it reaches the board at once,
    // not as late as the time the board then skips.
    if (const int64_t lag = lastCheck_ - (base_ + static_cast<int64_t>(due));
        lag > kMaxLagUs)
      skip(now, lag);
    const sim::Micros at = placeAt(lastCheck_, now);
    bool scheduled = false;
    if (fds[0].revents) scheduled |= handleStop(at);
    scheduled |= servicePort(fds + 1, nPort, at);
    scheduled |= handOver(at);
    if (scheduled) return std::min(at, due);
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

}  // namespace device
