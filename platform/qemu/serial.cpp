// The USB serial port, fed from the session's host events at their virtual
// times. Received bytes wait in eight 512-byte buffers; while they are full
// the host is held back and nothing is lost. Replies reach the host 75 us
// after they are written while it holds the port open, and wait in the
// transmit buffers while it does not; nothing is sent before the host has
// configured the device.
#include <Arduino.h>
#include <string.h>
#include <usb_serial.h>

#include "emulated_board.h"
#include "semihost.h"

namespace {

constexpr size_t kRxCapacity =
    board_model::RX_BUFFERS * board_model::RX_BUFFER_BYTES;
constexpr size_t kTxCapacity =
    board_model::TX_BUFFERS * board_model::TX_BUFFER_BYTES;

constexpr size_t kMaxSends = 64;

// Bytes the host has sent that the port has not received yet: where they
// are in the session file.
struct Pending {
  uint32_t offset, length;
};

struct Port {
  int sessionFd = -1;
  uint32_t eventsLeft = 0;
  uint32_t nextEventAt = 0;  // offset of the next event in the session file
  bool haveEvent = false;
  gbq::HostEvent event{};
  Pending sends[kMaxSends] = {};
  size_t sendHead = 0, sendCount = 0;

  bool usbUp = false, configurePending = false, configured = false;
  bool dtr = false;
  uint64_t controlSetUs = 0;

  uint8_t rx[kRxCapacity] = {};
  size_t rxHead = 0, rxCount = 0;
  uint8_t tx[kTxCapacity] = {};
  size_t txCount = 0;
};

Port port;

void deliverReplies() {
  if (!port.configured || !port.dtr) return;
  for (size_t i = 0; i < port.txCount; ++i)
    qb::record(gbq::Record::Reply, &port.tx[i], 1);
  port.txCount = 0;
}

void configure(bool on) {
  if (on && !port.usbUp) {
    port.configurePending = true;
    return;
  }
  port.configurePending = false;
  if (port.configured == on) return;
  port.configured = on;
  if (!on) {
    // A bus reset: nothing in flight survives.
    port.dtr = false;
    port.txCount = 0;
  }
}

void setLines(bool on) {
  if (!port.configured) return;
  port.dtr = on;
  port.controlSetUs = qb::nowUs();
  deliverReplies();
}

// Moves the host's bytes, in the order sent, into the receive buffers while
// they have room.
void receive() {
  while (port.sendCount > 0 && port.configured && port.rxCount < kRxCapacity) {
    Pending& p = port.sends[port.sendHead];
    size_t tail = (port.rxHead + port.rxCount) % kRxCapacity;
    size_t room = kRxCapacity - port.rxCount;
    size_t run = kRxCapacity - tail;
    size_t n = room < run ? room : run;
    if (n > p.length) n = p.length;
    if (!semihost::seek(port.sessionFd, p.offset) ||
        semihost::read(port.sessionFd, &port.rx[tail], n) !=
            static_cast<long>(n))
      qb::halt(gbq::HaltReason::NoSession);
    port.rxCount += n;
    p.offset += static_cast<uint32_t>(n);
    p.length -= static_cast<uint32_t>(n);
    if (p.length == 0) {
      port.sendHead = (port.sendHead + 1) % kMaxSends;
      --port.sendCount;
    }
  }
}

bool nextEvent() {
  if (port.haveEvent) return true;
  if (port.eventsLeft == 0) return false;
  if (!semihost::seek(port.sessionFd, port.nextEventAt) ||
      semihost::read(port.sessionFd, &port.event, sizeof port.event) !=
          static_cast<long>(sizeof port.event))
    qb::halt(gbq::HaltReason::NoSession);
  --port.eventsLeft;
  port.nextEventAt += sizeof port.event;
  if (static_cast<gbq::EventKind>(port.event.kind) == gbq::EventKind::Send)
    port.nextEventAt += port.event.value;  // its bytes follow it
  port.haveEvent = true;
  return true;
}

void queueSend(const gbq::HostEvent& e) {
  if (e.value == 0) return;
  if (port.sendCount == kMaxSends) qb::halt(gbq::HaltReason::NoSession);
  port.sends[(port.sendHead + port.sendCount) % kMaxSends] = {
      port.nextEventAt - e.value, e.value};
  ++port.sendCount;
}

void apply(const gbq::HostEvent& e) {
  using K = gbq::EventKind;
  switch (static_cast<K>(e.kind)) {
    case K::Configure: configure(true); break;
    case K::Unconfigure: configure(false); break;
    case K::Open:
      configure(true);
      setLines(true);
      break;
    case K::Close: setLines(false); break;
    case K::Baud:
      // A USB serial port ignores the line rate, except the one that asks
      // the board to restart into its loader.
      if (port.configured && e.value == board_model::LOADER_BAUD)
        qb::halt(gbq::HaltReason::LoaderRestart);
      break;
    case K::Send: queueSend(e); break;
  }
}

// The host has the port open and has left the control lines alone long
// enough for the device to answer.
bool ready() {
  qb::serviceHost();
  return port.configured && port.dtr &&
         qb::nowUs() - port.controlSetUs >= board_model::CONTROL_SETTLE_US;
}

}  // namespace

namespace qb {

void serialStart() {
  port.sessionFd = semihost::open(gbq::kSessionFile, semihost::kReadBinary);
  if (port.sessionFd < 0) halt(gbq::HaltReason::NoSession);
  port.nextEventAt = sizeof(gbq::SessionHeader);
  port.eventsLeft = session().eventCount;
}

void serviceHost() {
  const uint64_t now = nowUs();
  if (!port.usbUp && now >= board_model::USB_UP_US) {
    port.usbUp = true;
    if (port.configurePending) configure(true);
  }
  while (nextEvent() && port.event.tUs <= now) {
    port.haveEvent = false;
    apply(port.event);
  }
  receive();
}

}  // namespace qb

usb_serial_class Serial;

void usb_serial_class::begin(long) {
  uint32_t t0 = millis();
  for (;;) {
    yield();
    if (ready()) return;
    uint32_t e = millis() - t0;
    if (e > (port.configured ? board_model::BEGIN_WAIT_CONFIGURED_MS
                             : board_model::BEGIN_WAIT_UNCONFIGURED_MS))
      return;
  }
}

int usb_serial_class::available() {
  qb::serviceHost();
  return static_cast<int>(port.rxCount);
}

int usb_serial_class::read() {
  qb::serviceHost();
  if (port.rxCount == 0) return -1;
  int c = port.rx[port.rxHead];
  port.rxHead = (port.rxHead + 1) % kRxCapacity;
  --port.rxCount;
  return c;
}

size_t usb_serial_class::write(uint8_t c) { return write(&c, 1); }

size_t usb_serial_class::write(const uint8_t* buf, size_t size) {
  qb::serviceHost();
  if (!port.configured) return 0;
  size_t room = kTxCapacity - port.txCount;
  size_t n = size < room ? size : room;
  memcpy(&port.tx[port.txCount], buf, n);
  port.txCount += n;
  deliverReplies();
  return n;
}

uint8_t usb_serial_class::dtr() {
  qb::serviceHost();
  return port.dtr;
}
