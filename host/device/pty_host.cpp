#include "pty_host.h"

#include <algorithm>

namespace device {

namespace {

// Without an open watch, a closed port is looked at this often.
constexpr int64_t kClosedCheckUs = 20000;

}  // namespace

size_t PtyHost::portFds(pollfd* fds) {
  if (link_ == Link::Open) {
    fds[0] = {port_.fd(),
              static_cast<short>(windowLeft() > 0 ? POLLIN | POLLPRI : POLLPRI),
              0};
    return 1;
  }
  if (link_ == Link::Closed && port_.openWatchFd() >= 0) {
    fds[0] = {port_.openWatchFd(), POLLIN, 0};
    return 1;
  }
  return 0;
}

int64_t PtyHost::portPollUs() const {
  return link_ == Link::Closed && port_.openWatchFd() < 0 ? kClosedCheckUs : -1;
}

bool PtyHost::servicePort(const pollfd* fds, size_t n, sim::Micros at) {
  const bool portEvent = n > 0 && fds[0].revents;
  if (portEvent && link_ == Link::Closed) port_.drainOpenWatch();
  if (portEvent || link_ == Link::Closing ||
      (link_ == Link::Closed && lastCheck() - lastPortCheck_ >= kClosedCheckUs))
    return checkPort(at);
  return false;
}

// Follows the client: a hang-up on the master means no client has the port.
bool PtyHost::checkPort(sim::Micros at) {
  lastPortCheck_ = lastCheck();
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
      if (bytesOnTheirWay()) return false;
      activity(at);
      board().closePort(at);
      board().unconfigure(at);
      link_ = Link::Closed;
      scheduled = true;
      break;
  }
  return scheduled;
}

void PtyHost::clientOpened(sim::Micros at) {
  activity(at);
  // The host can configure the device only once it is up on the bus.
  sim::Micros t = std::max(at, sim::kUsbUpAt + 1);
  board().configure(t);
  board().openPort(t);
  link_ = Link::Open;
  lineRate_ = port_.lineRate();
  board().setLineRate(lineRate_, t);
  note("port: a client opened " + port_.link() + " (configured, DTR on, " +
       std::to_string(lineRate_) + " baud)");
}

bool PtyHost::lineSettings(sim::Micros at) {
  port_.rearm();
  uint32_t rate = port_.lineRate();
  if (rate == lineRate_) return false;
  lineRate_ = rate;
  note("port: line rate " + std::to_string(rate) + " baud");
  board().setLineRate(rate, std::max(at, sim::kUsbUpAt + 1));
  return true;
}

// Takes what the client wrote, as far as the window allows, in order with
// its changes of the line settings.
bool PtyHost::readClient(sim::Micros at) {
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
        board().send(in_, at);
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
    board().send(in_, at);
    scheduled = true;
  }
  if (scheduled) activity(at);
  return scheduled;
}

size_t PtyHost::takeSerial(const uint8_t* data, size_t n, sim::Micros) {
  // With no client the bytes would wait in the pty for the next one; the
  // board's own rule is that they are lost.
  if (link_ != Link::Open || port_.status().hangup) return n;
  long w = port_.write(data, n);
  return w < 0 ? n : static_cast<size_t>(w);
}

}  // namespace device
