// The world outside the board in real time: virtual time follows the wall
// clock, the serial link is a pseudo-terminal, and the process sleeps until
// the next event on the board or until a client does something.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "pty_port.h"

namespace gbdev {

class RealtimeHost : public sim::Host {
 public:
  using Log = std::function<void(const std::string&)>;
  // `stopFd` turns readable when the device is asked to stop (a signalfd).
  RealtimeHost(PtyPort& port, int stopFd);
  void attach(sim::Board& board) { board_ = &board; }
  void setLog(Log log) { log_ = std::move(log); }
  // Whether someone takes the audio stream as it comes, and what to do
  // before each sleep (hand the stream's last packets over).
  void setStream(std::function<bool()> live, std::function<void()> flush) {
    streamLive_ = std::move(live);
    flushStream_ = std::move(flush);
  }

  sim::Micros waitUntil(sim::Micros now, sim::Micros due) override;
  size_t takeSerial(const uint8_t* data, size_t n, sim::Micros t) override;

  // The signal that stopped the device, or 0.
  int stopSignal() const { return stopSignal_; }
  // Wall time the board could not keep up with and skipped, in µs.
  int64_t skippedUs() const { return skipped_; }

 private:
  enum class Link {
    Closed,   // no client: the device is not configured
    Open,     // a client has the port: configured, DTR on
    Closing,  // the client left; its last bytes still go to the board
  };
  int64_t wallNow() const;
  bool handleStop(sim::Micros at);
  bool checkPort(sim::Micros at);
  bool readClient(sim::Micros at);
  void clientOpened(sim::Micros at);
  bool lineSettings(sim::Micros at);
  void note(const std::string& s) {
    if (log_) log_(s);
  }
  size_t windowLeft() const;
  int64_t quantum(int64_t wall) const;

  PtyPort& port_;
  int stopFd_;
  sim::Board* board_ = nullptr;
  Log log_;
  std::function<bool()> streamLive_;
  std::function<void()> flushStream_;
  int64_t lastActivity_ = INT64_MIN / 2;  // wall µs of the last serial event
  int64_t base_;                          // wall µs at virtual time 0
  int64_t lastCheck_ = 0, lastPortCheck_ = 0;
  int64_t skipped_ = 0;
  Link link_ = Link::Closed;
  uint32_t lineRate_ = 0;
  int stopSignal_ = 0;
  std::vector<uint8_t> in_;
};

}  // namespace gbdev
