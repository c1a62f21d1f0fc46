// The world outside the board in real time: virtual time follows the wall
// clock, and the process sleeps until the next event on the board or until
// a client does something on the serial port. What the serial port is (a
// pseudo-terminal, a TCP server) is left to the classes built on this one.
#pragma once

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

namespace device {

// How often the process wakes while nothing needs precise timing. Wakes
// cost far more than the board's work between them, so the board's events
// of a whole period run at once, on a grid of the monotonic clock that
// every device process shares (their wakes coincide instead of spreading
// over the period).
struct Pacing {
  // While someone takes the stream as it comes: each wake hands the stream
  // of one period over in one write.
  int64_t streamPeriodUs = 2000;
  // While no one does.
  int64_t idlePeriodUs = 10000;
};

class RealtimeHost : public sim::Host, public sim::Observer {
 public:
  using Log = std::function<void(const std::string&)>;
  // Told the board's time and the wall time skipped, in µs.
  using SkipReport = std::function<void(sim::Micros at, int64_t skippedUs)>;
  // `stopFd` turns readable when the device is asked to stop (a signalfd).
  RealtimeHost(int stopFd, const Pacing& pacing);
  // The board, powered up now; its passes are followed (as an observer) to
  // know when a command ends.
  void attach(sim::Board& board);
  void setLog(Log log) { log_ = std::move(log); }
  // What a user must hear of even without --verbose (a refused client).
  void setWarn(Log warn) { warn_ = std::move(warn); }
  // Called each time the board fell behind the wall clock and skipped.
  void setSkipReport(SkipReport report) { onSkip_ = std::move(report); }
  // Whether someone takes the audio stream as it comes, and what to do
  // before each sleep (hand the stream's last packets over).
  void setStream(std::function<bool()> live, std::function<void()> flush) {
    streamLive_ = std::move(live);
    flushStream_ = std::move(flush);
  }

  sim::Micros waitUntil(sim::Micros now, sim::Micros due) final;
  void onPassEnd(sim::Micros t) final;

  // The signal that stopped the device, or 0.
  int stopSignal() const { return stopSignal_; }
  // Wall time the board could not keep up with and skipped, in µs.
  int64_t skippedUs() const { return skipped_; }

 protected:
  // What a client did on the link, for the board in the order it came:
  // bytes, or a change of the link (a function of the time it reaches the
  // board at).
  struct LinkStep {
    std::vector<uint8_t> bytes;
    std::function<void(sim::Micros)> change;
    // The change would lose bytes not yet with the board (a bus reset): it
    // waits until they are.
    bool afterBytes = false;
    // The change ends the host's hold of the port (DTR off, the port
    // closed). The firmware must see it before anything that came after
    // it: the command the host was sending is abandoned only when the
    // firmware finds no byte and DTR off, so the next steps wait until it
    // has read every byte before the change and ended a pass of its loop.
    bool drop = false;
  };
  // Queues a step; steps reach the board in order, as soon as they may.
  void toBoard(LinkStep step);
  void toBoard(std::vector<uint8_t> bytes) {
    toBoard(LinkStep{std::move(bytes), {}, false, false});
  }
  // Whether every step queued has reached the board.
  bool linkSettled() const { return steps_.empty(); }
  // Queues the host letting go of the port (its client closed it or left):
  // the port closed and the device unconfigured, after every byte before.
  void letGo();
  // The host can configure the device, and act on the port, only once the
  // device is up on the bus.
  static sim::Micros onBus(sim::Micros at) {
    return std::max(at, sim::kUsbUpAt + 1);
  }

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
  // The client's bytes or a change of the link go to the board at `at`:
  // until the firmware has read them, and for a moment after the pass that
  // dealt with them, the process wakes for each of the board's events, so
  // that a reply goes out at once.
  void activity(sim::Micros at);
  // Bytes of the client have not all reached the board's port yet: handed
  // over for a moment still to come (or for now, when the board has not
  // run that moment's events yet), or held back by its buffers.
  bool bytesOnTheirWay() const {
    return board_->now() <= inputAt_ || board_->hostBytesPending() > 0;
  }
  // Wall µs of the latest wake.
  int64_t lastCheck() const { return lastCheck_; }
  // Bytes the board's side of the link may still be handed now.
  size_t windowLeft() const;

 private:
  // Hands the steps over that may go now; true when one did.
  bool handOver(sim::Micros at);
  // The board's time for what comes from outside at wall µs `wall`.
  sim::Micros placeAt(int64_t wall, sim::Micros now) const;
  int64_t wallNow() const;
  bool handleStop(sim::Micros at);
  // Whether the serial link needs the board's events on time now.
  bool holding(sim::Micros now);
  int64_t period() const;
  // The first wake of the shared grid at or after wall µs `t`.
  int64_t onGrid(int64_t t) const;
  void skip(sim::Micros now, int64_t lagUs);

  int stopFd_;
  Pacing pacing_;
  sim::Board* board_ = nullptr;
  Log log_, warn_;
  SkipReport onSkip_;
  std::function<bool()> streamLive_;
  std::function<void()> flushStream_;
  // The client's last bytes have not all been dealt with by the firmware.
  bool commandOpen_ = false;
  sim::Micros inputAt_ = 0;  // board time the client's last bytes arrive
  // The firmware has read them all, first seen at board time readAt_.
  bool readSeen_ = false;
  sim::Micros readAt_ = 0;
  // Board time until which a reply of the command that just ended may
  // still be on its way out.
  sim::Micros replyHoldUntil_ = 0;
  int64_t base_ = 0;  // wall µs at virtual time 0
  int64_t lastCheck_ = 0;
  int64_t skipped_ = 0;
  int stopSignal_ = 0;
  std::deque<LinkStep> steps_;
  size_t heldBytes_ = 0;  // bytes in steps_
  // A drop reached the board at dropAt_ and the firmware has not yet been
  // seen past it.
  bool dropPending_ = false;
  sim::Micros dropAt_ = 0;
};

}  // namespace device
