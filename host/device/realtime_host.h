// The world outside the board in real time: virtual time follows the wall
// clock, and the process sleeps until the next event on the board or until
// a client does something on the serial port. What the serial port is (a
// pseudo-terminal, a TCP server) is left to the classes built on this one.
#pragma once

#include <poll.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "board.h"

namespace gbdev {

class RealtimeHost : public sim::Host {
 public:
  using Log = std::function<void(const std::string&)>;
  // `stopFd` turns readable when the device is asked to stop (a signalfd).
  explicit RealtimeHost(int stopFd);
  void attach(sim::Board& board) { board_ = &board; }
  void setLog(Log log) { log_ = std::move(log); }
  // What a user must hear of even without --verbose (a refused client).
  void setWarn(Log warn) { warn_ = std::move(warn); }
  // Whether someone takes the audio stream as it comes, and what to do
  // before each sleep (hand the stream's last packets over).
  void setStream(std::function<bool()> live, std::function<void()> flush) {
    streamLive_ = std::move(live);
    flushStream_ = std::move(flush);
  }

  sim::Micros waitUntil(sim::Micros now, sim::Micros due) final;

  // The signal that stopped the device, or 0.
  int stopSignal() const { return stopSignal_; }
  // Wall time the board could not keep up with and skipped, in µs.
  int64_t skippedUs() const { return skipped_; }

 protected:
  static constexpr size_t kMaxPortFds = 2;
  // The port's descriptors to wait on, at most kMaxPortFds, with revents 0.
  virtual size_t portFds(pollfd* fds) = 0;
  // Called at every wake with those descriptors and what they showed (all
  // zero when the wake was not theirs). True when it scheduled something on
  // the board at `at`.
  virtual bool servicePort(const pollfd* fds, size_t n, sim::Micros at) = 0;
  // The longest sleep the port allows without an event, or -1 for any.
  virtual int64_t portPollUs() const { return -1; }
  // While true, the port is looked at on every wake, however short.
  virtual bool portUnsettled() const { return false; }

  sim::Board& board() { return *board_; }
  void note(const std::string& s) {
    if (log_) log_(s);
  }
  void warn(const std::string& s) {
    if (warn_)
      warn_(s);
    else
      note(s);
  }
  // Something happened on the serial link: wake for each event for a
  // while, so replies go out at once.
  void activity() { lastActivity_ = lastCheck_; }
  void activityNow() { lastActivity_ = wallNow(); }
  // Wall µs of the latest wake.
  int64_t lastCheck() const { return lastCheck_; }
  // Bytes the board's side of the link may still be handed now.
  size_t windowLeft() const;

 private:
  int64_t wallNow() const;
  bool handleStop(sim::Micros at);
  int64_t quantum(int64_t wall) const;

  int stopFd_;
  sim::Board* board_ = nullptr;
  Log log_, warn_;
  std::function<bool()> streamLive_;
  std::function<void()> flushStream_;
  int64_t lastActivity_ = INT64_MIN / 2;  // wall µs of the last serial event
  int64_t base_;                          // wall µs at virtual time 0
  int64_t lastCheck_ = 0;
  int64_t skipped_ = 0;
  int stopSignal_ = 0;
};

}  // namespace gbdev
