// The serial port as a pseudo-terminal: a client that opens it is a host
// that configured the device and holds DTR; its line rate is the client's
// terminal setting.
#pragma once

#include <vector>

#include "pty_port.h"
#include "realtime_host.h"

namespace device {

class PtyHost : public RealtimeHost {
 public:
  PtyHost(PtyPort& port, int stopFd, const Pacing& pacing)
      : RealtimeHost(stopFd, pacing), port_(port) {}

  size_t takeSerial(const uint8_t* data, size_t n, sim::Micros t) override;

 protected:
  size_t portFds(pollfd* fds) override;
  bool servicePort(const pollfd* fds, size_t n, sim::Micros at) override;
  int64_t portPollUs() const override;
  bool portUnsettled() const override { return link_ == Link::Closing; }

 private:
  enum class Link {
    Closed,   // no client: the device is not configured
    Open,     // a client has the port: configured, DTR on
    Closing,  // the client left; its last bytes still go to the board
  };
  bool checkPort(sim::Micros at);
  bool readClient(sim::Micros at);
  void clientOpened(sim::Micros at);
  bool lineSettings(sim::Micros at);

  PtyPort& port_;
  Link link_ = Link::Closed;
  uint32_t lineRate_ = 0;
  int64_t lastPortCheck_ = 0;
  std::vector<uint8_t> in_;
};

}  // namespace device
