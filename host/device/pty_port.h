// The serial port as a pseudo-terminal: the device holds the master, a
// client opens the slave through a link. What the master shows of the
// client (measured on Linux):
// - with the device's own copy of the slave closed, the master polls POLLHUP
//   and reads fail with EIO while no client has the slave open;
// - in packet mode with EXTPROC set, each tcsetattr of the client arrives
//   as a TIOCPKT_IOCTL packet, after which the termios read on the master
//   are the client's (its line rate among them); a client may clear
//   EXTPROC, so it is set again after each packet;
// - without raw mode the device's own output would echo back as input;
// - bytes written while no client has the slave open wait in the slave for
//   the next client, so the device must not write then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace device {

class PtyPort {
 public:
  PtyPort() = default;
  ~PtyPort() { close(); }
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Makes the pseudo-terminal and links its slave at `link`, replacing a
  // link left there before. False with a message on bad use.
  bool open(const std::string& link, std::string& error);
  // Removes the link (if it is still ours) and closes the master.
  void close();

  int fd() const { return master_; }
  // An inotify descriptor that turns readable when someone opens the slave,
  // or -1 when the system offers none.
  int openWatchFd() const { return watch_; }
  void drainOpenWatch();
  const std::string& slave() const { return slave_; }
  const std::string& link() const { return link_; }

  enum class Got {
    Nothing,  // nothing waits (EAGAIN)
    Data,     // bytes the client wrote, appended to `data`
    Control,  // a status packet: the client changed the line settings
    Hangup,   // no client has the port open and nothing waits
  };
  Got read(std::vector<uint8_t>& data, size_t max);
  // Whether a client has the slave open, and whether anything waits.
  struct Status {
    bool hangup = false;
    bool readable = false;
  };
  Status status() const;
  // The client's output line rate, in baud.
  uint32_t lineRate() const;
  // Sets EXTPROC again if the client's settings cleared it.
  void rearm();
  // Bytes written (0 when the client does not take more now), or -1 on an
  // error. A pty takes bytes also while no client has it open.
  long write(const uint8_t* data, size_t n);

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string slave_, link_;
  bool linked_ = false;
};

// The output line rate of the terminal behind `fd` (for a pty master: the
// slave's settings), in baud; 0 when it cannot be read.
uint32_t terminalLineRate(int fd);

}  // namespace device
