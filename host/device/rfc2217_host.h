// The serial port as an RFC 2217 server on loopback: a Telnet client with
// COM-PORT-OPTION (pyserial's rfc2217://, a terminal program) sets what a
// pseudo-terminal cannot carry. Connecting is the host configuring the
// device; DTR on is the host opening the port (the board's begin-wait rule
// and delivery of replies follow it); disconnecting is the host letting the
// device go. One client at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "realtime_host.h"
#include "telnet_com_port.h"

namespace device {

class Rfc2217Host : public RealtimeHost {
 public:
  Rfc2217Host(int stopFd, const Pacing& pacing, std::string signature);
  ~Rfc2217Host() override { close(); }

  // Listens on 127.0.0.1:port (0: a free port the system picks). False with
  // a message on failure.
  bool listen(uint16_t port, std::string& error);
  uint16_t port() const { return port_; }
  // Sends what is still due to the client and closes everything.
  void close();

  size_t takeSerial(const uint8_t* data, size_t n, sim::Micros t) override;

 protected:
  size_t portFds(pollfd* fds) override;
  bool servicePort(const pollfd* fds, size_t n, sim::Micros at) override;
  bool portUnsettled() const override { return link_ == Link::Closing; }

 private:
  enum class Link {
    Idle,       // no client: the device is not configured
    Connected,  // configured; DTR and RTS as the client set them
    Closing,    // the client left; its last bytes still go to the board
  };
  bool acceptClients(sim::Micros at);
  bool readClient(sim::Micros at);
  bool apply(sim::Micros at);
  void flushOut();
  void clientLeft(const std::string& why);

  int listenFd_ = -1, clientFd_ = -1;
  uint16_t port_ = 0;
  Link link_ = Link::Idle;
  std::string signature_, peer_;
  std::unique_ptr<TelnetComPort> session_;
  std::vector<TelnetComPort::Event> events_;
  // Protocol answers go out before device data still waiting for the
  // socket; either may be held while the client's window is full.
  std::vector<uint8_t> cmdOut_, dataOut_;
  bool suspended_ = false;
};

}  // namespace device
