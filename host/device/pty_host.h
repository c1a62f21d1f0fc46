// The serial port as a pseudo-terminal: a client that opens it is a host
// that configured the device and holds DTR; its line rate is the client's
// terminal setting.
//
// Clients come and go one after the other, often at once (a program that
// closes the port and opens it again): each close reaches the board after
// every byte written before it and before every byte written after it.
// The kernel's notes on the slave give the order of opens, writes and
// closes; the bytes come from the master, in the order written but without
// a mark where one client ended. So the device keeps track of whether every
// byte written so far has been read (a note of a write that came after the
// last read to the end says not): at a close, the bytes still unread are
// the closing client's, read then and put before the close; bytes read
// before a close whose client had nothing left unread are the next
// client's. Only when the next client wrote before the device had read the
// last one's final bytes can the split not be known; its first bytes then
// go with the last client's, before the close (--verbose says so).
#pragma once

#include <cstdint>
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

 private:
  // Reads what clients wrote into staged_, at most `max` bytes, in order
  // with their changes of the line settings. True when nothing is left.
  bool readClients(size_t max);
  // Follows the kernel's notes since the last look; false when none came.
  bool takeNotes();
  // Without the kernel's notes: a hang-up on the master means no client.
  void followHangup();
  // Checks the count of clients against the master's hang-up.
  void reconcile();
  void opened();
  void closed();
  void lineSettings();
  // Bytes read go to the board once they are known to be the client's
  // that has the port.
  void placeStaged();

  PtyPort& port_;
  int clients_ = 0;       // clients with the port open, by the notes
  bool session_ = false;  // a client has the port: the board is told so
  // A client wrote since the device last had every byte written.
  bool written_ = false;
  // A client left with bytes unread, read at its close: a client that
  // opened and wrote in this same look may have had its first bytes read
  // with them.
  bool tailUnsure_ = false, openedAfterTail_ = false;
  // Clients come one after the other: the latest and the one the board
  // was last told of.
  uint64_t sessionId_ = 0, boardSession_ = 0;
  uint32_t lineRate_ = 0;
  int64_t lastPortCheck_ = 0;
  std::vector<uint8_t> staged_;
  std::vector<PtyPort::Note> notes_;
};

}  // namespace device
