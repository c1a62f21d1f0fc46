#include "pty_host.h"

#include <algorithm>

namespace device {

namespace {

// Without the kernel's notes, a closed port is looked at this often; with
// them, the notes while a client has the port.
constexpr int64_t kClosedCheckUs = 20000;
// Rounds of reading the bytes and the notes in one look: a client that
// keeps writing keeps the notes coming; the next wake goes on.
constexpr int kRounds = 4;
// What the pseudo-terminal holds is far less: a closing client's last bytes
// are read whole, whatever the board's window.
constexpr size_t kAll = size_t{1} << 20;

}  // namespace

// While a client has the port, the process wakes for its bytes and its
// leaving as the master shows them. The notes come sooner than the bytes
// (a write is noted as it returns; its bytes reach the master through the
// system's worker after it), and a read that finds no bytes waits for that
// worker: woken by a note, the device would wait for the bytes in the
// read, stalled as long as a busy machine keeps the worker from running.
// So the notes wake it only while no client has the port; while one has,
// they are read at every wake.
size_t PtyHost::portFds(pollfd* fds) {
  if (!session_) {
    if (port_.openWatchFd() < 0) return 0;
    fds[0] = {port_.openWatchFd(), POLLIN, 0};
    return 1;
  }
  // The master hangs up while no client has it, and says so on every
  // poll: it is looked at only while a client has the port.
  fds[0] = {port_.fd(),
            static_cast<short>(windowLeft() > 0 ? POLLIN | POLLPRI : POLLPRI),
            0};
  return 1;
}

int64_t PtyHost::portPollUs() const {
  return !session_ && port_.openWatchFd() < 0 ? kClosedCheckUs : -1;
}

bool PtyHost::servicePort(const pollfd* fds, size_t n, sim::Micros) {
  bool event = false;
  for (size_t i = 0; i < n; ++i) event |= fds[i].revents != 0;
  if (port_.openWatchFd() < 0) {
    if (event || session_ || lastCheck() - lastPortCheck_ >= kClosedCheckUs)
      followHangup();
    return false;
  }
  if (!event) {
    // A client that left while the next opened the port at once shows on
    // the master neither as a hang-up nor, until the next one writes, as
    // bytes: the notes are looked at now and then.
    if (session_ && lastCheck() - lastPortCheck_ >= kClosedCheckUs) {
      lastPortCheck_ = lastCheck();
      if (takeNotes()) placeStaged();
      tailUnsure_ = openedAfterTail_ = false;
    }
    return false;
  }
  // Bytes first, then the notes: a note of a write that came after the
  // read means bytes may be left; none means every byte written before the
  // notes were read has been read.
  size_t room = windowLeft();
  bool rest = readClients(room > staged_.size() ? room - staged_.size() : 0);
  for (int round = 0; round < kRounds; ++round) {
    if (!takeNotes()) {
      if (rest) written_ = false;
      break;
    }
    room = windowLeft();
    rest = readClients(room > staged_.size() ? room - staged_.size() : 0);
  }
  reconcile();
  placeStaged();
  tailUnsure_ = openedAfterTail_ = false;
  return false;
}

bool PtyHost::takeNotes() {
  notes_.clear();
  const bool whole = port_.readNotes(notes_);
  if (!whole) {
    // Some were lost: whoever has the port, bytes may be left.
    warn("port: the system's notes of the clients of " + port_.link() +
         " overflowed; a close may be taken late");
    written_ = true;
  }
  for (PtyPort::Note n : notes_) {
    switch (n) {
      case PtyPort::Note::Opened:
        if (clients_++ == 0) opened();
        if (tailUnsure_) openedAfterTail_ = true;
        break;
      case PtyPort::Note::Wrote:
        written_ = true;
        if (openedAfterTail_) {
          note("port: a client of " + port_.link() +
               " wrote at once after the last one left, before the device "
               "had read all of the last one's bytes; its first bytes may "
               "have been taken as the last one's");
          tailUnsure_ = openedAfterTail_ = false;
        }
        break;
      case PtyPort::Note::Closed:
        if (clients_ > 0 && --clients_ == 0) closed();
        break;
    }
  }
  return !notes_.empty() || !whole;
}

// Two notes alike in a row are merged into one (two clients that opened
// the port one after the other): the count is set right by the master,
// once it and the notes agree that nothing came meanwhile.
void PtyHost::reconcile() {
  const PtyPort::Status s = port_.status();
  if ((clients_ > 0) != s.hangup) return;  // they agree
  if (takeNotes()) return;                 // the next look sees it
  if (clients_ > 0 && s.hangup) {
    clients_ = 0;
    written_ = true;
    closed();
  } else if (clients_ == 0 && !s.hangup && (s.readable || !staged_.empty())) {
    clients_ = 1;
    opened();
  }
}

void PtyHost::followHangup() {
  lastPortCheck_ = lastCheck();
  size_t room = windowLeft();
  const bool rest =
      readClients(room > staged_.size() ? room - staged_.size() : 0);
  const PtyPort::Status s = port_.status();
  // A client that came, wrote and left between two looks still counts.
  if (!session_ && (!s.hangup || !staged_.empty())) opened();
  if (session_ && s.hangup && rest) {
    written_ = true;
    closed();
  }
  placeStaged();
}

void PtyHost::opened() {
  session_ = true;
  const uint64_t id = ++sessionId_;
  lineRate_ = port_.lineRate();
  const uint32_t rate = lineRate_;
  note("port: a client opened " + port_.link() + " (configured, DTR on, " +
       std::to_string(rate) + " baud)");
  toBoard({{},
           [this, id, rate](sim::Micros at) {
             const sim::Micros t = onBus(at);
             board().configure(t);
             board().openPort(t);
             board().setLineRate(rate, t);
             boardSession_ = id;
           },
           false,
           false});
}

// The last client left: the bytes it wrote are put before the close. When
// it wrote since the device last had every byte, what is left is its own,
// read now; otherwise what was read since is the next client's.
void PtyHost::closed() {
  if (written_) {
    readClients(kAll);
    placeStaged();
    tailUnsure_ = true;
  }
  session_ = false;
  written_ = false;
  note("port: the client closed " + port_.link());
  letGo();
}

void PtyHost::placeStaged() {
  if (!session_ || staged_.empty()) return;
  toBoard(std::move(staged_));
  staged_.clear();
}

void PtyHost::lineSettings() {
  port_.rearm();
  const uint32_t rate = port_.lineRate();
  if (rate == lineRate_ || !session_) return;
  lineRate_ = rate;
  // In order with the bytes before it.
  placeStaged();
  toBoard({{},
           [this, rate](sim::Micros at) {
             note("port: line rate " + std::to_string(rate) + " baud");
             board().setLineRate(rate, onBus(at));
           },
           false,
           false});
}

bool PtyHost::readClients(size_t max) {
  size_t got = 0;
  while (got < max) {
    const size_t before = staged_.size();
    const PtyPort::Got g = port_.read(staged_, max - got);
    if (g == PtyPort::Got::Control) {
      lineSettings();
      continue;
    }
    if (g != PtyPort::Got::Data) return true;
    got += staged_.size() - before;
  }
  return false;
}

size_t PtyHost::takeSerial(const uint8_t* data, size_t n, sim::Micros) {
  // With no client the bytes would wait in the pty for the next one, and
  // a client that came after the one the board serves must not read its
  // replies: the board's own rule is that they are lost.
  if (!session_ || boardSession_ != sessionId_ || port_.status().hangup)
    return n;
  long w = port_.write(data, n);
  return w < 0 ? n : static_cast<size_t>(w);
}

}  // namespace device
