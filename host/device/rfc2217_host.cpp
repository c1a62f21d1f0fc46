#include "rfc2217_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace device {

namespace {

// Escaped device bytes held for a client that does not read; beyond this
// the board is held back (its transmit buffers fill, as with a host that
// does not read).
constexpr size_t kOutLimit = 16384;

std::string onOff(bool b) { return b ? "on" : "off"; }

}  // namespace

Rfc2217Host::Rfc2217Host(int stopFd, const Pacing& pacing,
                         std::string signature)
    : RealtimeHost(stopFd, pacing), signature_(std::move(signature)) {}

bool Rfc2217Host::listen(uint16_t port, std::string& error) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    int e = errno;
    error =
        "--port rfc2217:" + std::to_string(port) + ": cannot listen on " +
        where + ": " + std::strerror(e) +
        (e == EADDRINUSE ? " (another program has it; pick another port)" : "");
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

void Rfc2217Host::close() {
  if (clientFd_ >= 0) {
    flushOut();
    ::close(clientFd_);
    clientFd_ = -1;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

size_t Rfc2217Host::portFds(pollfd* fds) {
  size_t n = 0;
  // A client that comes while the last one is still leaving waits in the
  // listen queue until the device is let go.
  if (link_ != Link::Closing) fds[n++] = {listenFd_, POLLIN, 0};
  if (clientFd_ >= 0) {
    short ev = 0;
    if (windowLeft() > 0) ev |= POLLIN;
    if (!cmdOut_.empty() || !dataOut_.empty()) ev |= POLLOUT;
    fds[n++] = {clientFd_, ev, 0};
  }
  return n;
}

bool Rfc2217Host::servicePort(const pollfd* fds, size_t n, sim::Micros) {
  // The last client's leaving has reached the board: the next may come.
  if (link_ == Link::Closing && linkSettled()) link_ = Link::Idle;
  for (size_t i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == listenFd_) {
      acceptClients();
    } else if (fds[i].fd == clientFd_) {
      if (fds[i].revents & POLLOUT) flushOut();
      if (clientFd_ >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        readClient();
    }
  }
  return false;
}

void Rfc2217Host::acceptClients() {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&a), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    std::string peer =
        std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    if (link_ != Link::Idle) {
      static const char kBusy[] =
          "greetbox-device: the serial port is in use by another client "
          "(one client at a time)\r\n";
      (void)!send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      warn("port: refused a second client from " + peer + " while " + peer_ +
           " has the port");
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clientFd_ = fd;
    peer_ = peer;
    link_ = Link::Connected;
    suspended_ = false;
    cmdOut_.clear();
    dataOut_.clear();
    session_ = std::make_unique<TelnetComPort>(signature_);
    dtr_ = false;
    note("port: a client connected from " + peer_ +
         " (configured; DTR and RTS off until it sets them)");
    toBoard({{},
             [this](sim::Micros at) { board().configure(onBus(at)); },
             false,
             false});
  }
}

// Takes what the client sent, as far as the board's window allows. Telnet
// never makes data longer than the bytes that carry it, so reading no more
// than the window never hands the board more than it.
void Rfc2217Host::readClient() {
  uint8_t buf[4096];
  for (;;) {
    const size_t room = windowLeft();
    if (room == 0) break;
    ssize_t r = recv(clientFd_, buf, std::min(room, sizeof buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      clientLeft(r == 0 ? "closed the connection"
                        : std::string("was lost: ") + std::strerror(errno));
      break;
    }
    events_.clear();
    session_->receive(buf, static_cast<size_t>(r), events_);
    apply();
  }
}

// Queues the client's requests for the board in the order they came; what
// concerns only the device's bytes for the client happens at once.
void Rfc2217Host::apply() {
  using Kind = TelnetComPort::Event::Kind;
  for (auto& s : session_->notes()) note(s);
  session_->notes().clear();
  for (auto& e : events_) {
    switch (e.kind) {
      case Kind::Data: toBoard(std::move(e.data)); break;
      // Noted from inside the board, so the note has the time at which
      // the board sees the change.
      case Kind::LineRate:
        toBoard({{},
                 [this, v = e.value](sim::Micros at) {
                   const sim::Micros t = onBus(at);
                   board().at(t, [this, v] {
                     note("port: line rate " + std::to_string(v) + " baud");
                   });
                   board().setLineRate(v, t);
                 },
                 false,
                 false});
        break;
      case Kind::ControlLines: {
        // DTR going off ends the host's hold of the port: what the client
        // sends after it (DTR on again, bytes) waits until the firmware
        // has seen it.
        const bool drop = dtr_ && !e.dtr;
        dtr_ = e.dtr;
        toBoard({{},
                 [this, dtr = e.dtr, rts = e.rts](sim::Micros at) {
                   const sim::Micros t = onBus(at);
                   board().at(
                       t, [this, msg = "port: DTR " + onOff(dtr) + ", RTS " +
                                       onOff(rts)] { note(msg); });
                   board().setControlLines(dtr, rts, t);
                 },
                 false,
                 drop});
        break;
      }
      case Kind::PurgeToClient: dataOut_.clear(); break;
      case Kind::Suspend: suspended_ = true; break;
      case Kind::Resume: suspended_ = false; break;
    }
  }
  auto& out = session_->output();
  cmdOut_.insert(cmdOut_.end(), out.begin(), out.end());
  out.clear();
  flushOut();
}

void Rfc2217Host::flushOut() {
  if (clientFd_ < 0) return;
  for (auto* q : {&cmdOut_, &dataOut_}) {
    while (!q->empty()) {
      ssize_t w =
          send(clientFd_, q->data(), q->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (w < 0) {
        clientLeft(std::string("was lost: ") + std::strerror(errno));
        return;
      }
      q->erase(q->begin(), q->begin() + w);
    }
  }
}

void Rfc2217Host::clientLeft(const std::string& why) {
  if (clientFd_ >= 0) ::close(clientFd_);
  clientFd_ = -1;
  cmdOut_.clear();
  dataOut_.clear();
  note("port: the client " + peer_ + " " + why);
  if (link_ != Link::Connected) return;
  link_ = Link::Closing;
  // Once everything the client sent is with the board, the host lets go.
  letGo();
}

size_t Rfc2217Host::takeSerial(const uint8_t* data, size_t n, sim::Micros) {
  // With no client the bytes are lost, as the board's rule has it.
  if (clientFd_ < 0) return n;
  if (suspended_ || dataOut_.size() >= kOutLimit) return 0;
  TelnetComPort::escape(data, n, dataOut_);
  flushOut();
  return n;
}

}  // namespace device
