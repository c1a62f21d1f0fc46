// The USB serial port, fed from the session's host events at their virtual
// times, as the board model describes it: the host's bytes arrive in
// packets of up to 512 bytes, one every 10 us while one of the eight
// receive buffers is free, and the host is held back while none is; a
// change of the control lines reaches the port behind the bytes sent
// before it. Written bytes fill four transmit buffers; one goes to the host
// 75 us after the last write into it, or at once when full, and waits while
// the host does not hold the port open. Nothing is sent before the host has
// configured the device.
//
// The port's events are taken in time order whenever the program calls the
// port or yields, each at its own time: the program sees nothing of the
// port between two such calls, so it sees the port as though each event
// had happened on time. Replies are recorded at the moment they reach the
// host.
#include <Arduino.h>
#include <string.h>
#include <usb_serial.h>

#include "emulated_board.h"
#include "semihost.h"

namespace {

using board_model::RX_BUFFER_BYTES;
using board_model::RX_BUFFERS;
using board_model::TX_BUFFER_BYTES;
using board_model::TX_BUFFERS;

constexpr uint64_t kNever = ~uint64_t{0};
constexpr size_t kMaxHostItems = 64;

// What the host has sent and the port has not received yet, in order: a
// stretch of bytes (where they are in the session file), or a change of
// the control lines made after them.
struct HostItem {
  bool lines;
  bool dtr;
  uint32_t offset, length;
};

struct RxBuffer {
  uint16_t length, read;
  uint8_t data[RX_BUFFER_BYTES];
};

struct TxBuffer {
  uint16_t length;
  bool busy;  // being filled, or waiting for the host
  uint8_t data[TX_BUFFER_BYTES];
};

struct Port {
  int sessionFd = -1;
  uint32_t eventsLeft = 0;
  uint32_t nextEventAt = 0;  // offset of the next event in the session file
  bool haveEvent = false;
  qemu_session::HostEvent event{};

  bool usbUp = false, configurePending = false, configured = false;
  bool dtr = false;
  uint64_t controlSetUs = 0;

  HostItem host[kMaxHostItems] = {};
  size_t hostHead = 0, hostCount = 0;

  RxBuffer rx[RX_BUFFERS] = {};
  size_t rxHead = 0, rxCount = 0, rxBytes = 0;
  uint64_t rxDue = kNever;

  TxBuffer tx[TX_BUFFERS] = {};
  int txFill = -1;  // the buffer being filled, or -1
  // Buffers handed over for the host, oldest first.
  int submitted[TX_BUFFERS] = {};
  size_t submittedCount = 0;
  bool txDropped = false;
  uint64_t txDue = kNever;

  // No event of the port falls due before this tick of the board's clock:
  // the port's calls, one or two for each byte the program reads, look no
  // further until then.
  uint64_t quietUntilTick = 0;
};

Port port;

// ---- The host's side ----

bool hostReads() { return port.configured && port.dtr; }

// Hands the submitted buffers to a host that holds the port open.
void deliver(uint64_t t) {
  while (port.submittedCount > 0 && hostReads()) {
    TxBuffer& b = port.tx[port.submitted[0]];
    for (size_t i = 0; i < b.length; ++i)
      emulated_board::recordAt(t, qemu_session::Record::Reply, &b.data[i], 1);
    b.busy = false;
    b.length = 0;
    memmove(port.submitted, port.submitted + 1,
            (--port.submittedCount) * sizeof port.submitted[0]);
    port.txDropped = false;
  }
}

void submitFill(uint64_t t) {
  port.submitted[port.submittedCount++] = port.txFill;
  port.txFill = -1;
  port.txDue = kNever;
  deliver(t);
}

void startRx(uint64_t t) {
  if (port.rxDue != kNever || port.hostCount == 0 || !port.configured ||
      port.rxCount == RX_BUFFERS)
    return;
  port.rxDue = t + board_model::RX_PACKET_US;
  port.quietUntilTick = 0;
}

void configure(bool on, uint64_t t) {
  if (on && !port.usbUp) {
    port.configurePending = true;  // once the device is on the bus
    return;
  }
  port.configurePending = false;
  if (port.configured == on) return;
  port.configured = on;
  if (!on) {
    // A bus reset: nothing in flight survives, either way.
    port.dtr = false;
    for (TxBuffer& b : port.tx) b.busy = false, b.length = 0;
    port.txFill = -1;
    port.submittedCount = 0;
    port.txDue = kNever;
    port.txDropped = false;
    port.hostCount = 0;
  }
  startRx(t);
}

void applyLines(bool dtr, uint64_t t) {
  if (!port.configured) return;
  port.dtr = dtr;
  port.controlSetUs = t;
  deliver(t);
}

void pushHost(const HostItem& item) {
  if (port.hostCount == kMaxHostItems)
    emulated_board::halt(qemu_session::HaltReason::NoSession);
  port.host[(port.hostHead + port.hostCount++) % kMaxHostItems] = item;
}

// The host's driver sends what was written before a change of the lines
// first (closing a port waits until its bytes have gone).
void setLines(bool dtr, uint64_t t) {
  if (port.hostCount == 0)
    applyLines(dtr, t);
  else
    pushHost({true, dtr, 0, 0});
}

void applyQueuedLines(uint64_t t) {
  while (port.hostCount > 0 && port.host[port.hostHead].lines) {
    const bool dtr = port.host[port.hostHead].dtr;
    port.hostHead = (port.hostHead + 1) % kMaxHostItems;
    --port.hostCount;
    applyLines(dtr, t);
  }
}

// The next packet of the host's bytes reaches a free receive buffer.
void arrive(uint64_t t) {
  port.rxDue = kNever;
  if (!port.configured || port.rxCount == RX_BUFFERS || port.hostCount == 0) {
    startRx(t);
    return;
  }
  HostItem& item = port.host[port.hostHead];
  RxBuffer& b = port.rx[(port.rxHead + port.rxCount) % RX_BUFFERS];
  const uint32_t n =
      item.length < RX_BUFFER_BYTES ? item.length : RX_BUFFER_BYTES;
  if (!semihost::seek(port.sessionFd, item.offset) ||
      semihost::read(port.sessionFd, b.data, n) != static_cast<long>(n))
    emulated_board::halt(qemu_session::HaltReason::NoSession);
  b.length = static_cast<uint16_t>(n);
  b.read = 0;
  ++port.rxCount;
  port.rxBytes += n;
  item.offset += n;
  item.length -= n;
  if (item.length == 0) {
    port.hostHead = (port.hostHead + 1) % kMaxHostItems;
    --port.hostCount;
  }
  applyQueuedLines(t);
  startRx(t);
}

bool nextEvent() {
  if (port.haveEvent) return true;
  if (port.eventsLeft == 0) return false;
  if (!semihost::seek(port.sessionFd, port.nextEventAt) ||
      semihost::read(port.sessionFd, &port.event, sizeof port.event) !=
          static_cast<long>(sizeof port.event))
    emulated_board::halt(qemu_session::HaltReason::NoSession);
  --port.eventsLeft;
  port.nextEventAt += sizeof port.event;
  if (static_cast<qemu_session::EventKind>(port.event.kind) ==
      qemu_session::EventKind::Send)
    port.nextEventAt += port.event.value;  // its bytes follow it
  port.haveEvent = true;
  return true;
}

void apply(const qemu_session::HostEvent& e) {
  using K = qemu_session::EventKind;
  const uint64_t t = e.tUs;
  switch (static_cast<K>(e.kind)) {
    case K::Configure: configure(true, t); break;
    case K::Unconfigure: configure(false, t); break;
    case K::Open:
      configure(true, t);
      setLines(true, t);
      break;
    case K::Close: setLines(false, t); break;
    case K::Baud:
      // A USB serial port ignores the line rate, except the one that asks
      // the board to restart into its loader.
      if (port.configured && e.value == board_model::LOADER_BAUD)
        emulated_board::halt(qemu_session::HaltReason::LoaderRestart);
      break;
    case K::Send:
      if (e.value > 0) {
        pushHost({false, false, port.nextEventAt - e.value, e.value});
        startRx(t);
      }
      break;
  }
}

// When the port's next event falls due: the device coming onto the bus,
// the host's next event, the reply timer or the next packet's arrival.
uint64_t nextDue() {
  uint64_t due = port.usbUp ? kNever : board_model::USB_UP_US;
  if (nextEvent() && port.event.tUs < due) due = port.event.tUs;
  if (port.txDue < due) due = port.txDue;
  if (port.rxDue < due) due = port.rxDue;
  return due;
}

// The host has the port open and has left the control lines alone long
// enough for the device to answer.
bool ready() {
  emulated_board::serviceHost();
  return port.configured && port.dtr &&
         emulated_board::nowUs() - port.controlSetUs >=
             board_model::CONTROL_SETTLE_US;
}

// No transmit buffer free: the host does not read. Waits for one, once.
int waitForTxBuffer() {
  auto freeBuffer = [] {
    for (size_t i = 0; i < TX_BUFFERS; ++i)
      if (!port.tx[i].busy) return static_cast<int>(i);
    return -1;
  };
  int i = freeBuffer();
  if (i >= 0 || port.txDropped) return i;
  const uint64_t start = emulated_board::nowUs();
  while ((i = freeBuffer()) < 0 && port.configured &&
         emulated_board::nowUs() - start < board_model::TX_WAIT_US)
    yield();
  if (i < 0 && port.configured) port.txDropped = true;
  return i;
}

}  // namespace

namespace emulated_board {

void serialStart() {
  port.sessionFd =
      semihost::open(qemu_session::kSessionFile, semihost::kReadBinary);
  if (port.sessionFd < 0) halt(qemu_session::HaltReason::NoSession);
  port.nextEventAt = sizeof(qemu_session::SessionHeader);
  port.eventsLeft = session().eventCount;
}

void serviceHost() {
  const uint64_t tick = ticks();
  if (tick < port.quietUntilTick) return;
  const uint64_t now = tick / kTicksPerUs;
  uint64_t t;
  while ((t = nextDue()) <= now) {
    // Ties in this order: the bus, the host, the reply timer, the bytes.
    if (!port.usbUp && t == board_model::USB_UP_US) {
      port.usbUp = true;
      if (port.configurePending) configure(true, t);
    } else if (port.haveEvent && port.event.tUs == t) {
      port.haveEvent = false;
      apply(port.event);
    } else if (port.txDue == t) {
      port.txDue = kNever;
      if (port.txFill >= 0) submitFill(t);
    } else {
      arrive(t);
    }
  }
  port.quietUntilTick = t == kNever ? kNever : t * kTicksPerUs;
}

uint64_t serialNextDue() { return nextDue(); }

bool serialBytesWaiting() { return port.rxBytes > 0; }

}  // namespace emulated_board

usb_serial_class Serial;

void usb_serial_class::begin(long) {
  const uint32_t t0 = millis();
  for (;;) {
    yield();
    if (ready()) return;
    const uint32_t e = millis() - t0;
    if (e > (port.configured ? board_model::BEGIN_WAIT_CONFIGURED_MS
                             : board_model::BEGIN_WAIT_UNCONFIGURED_MS))
      return;
    yield();
  }
}

int usb_serial_class::available() {
  emulated_board::serviceHost();
  const int n = static_cast<int>(port.rxBytes);
  if (n == 0) yield();
  return n;
}

int usb_serial_class::read() {
  emulated_board::serviceHost();
  if (port.rxCount == 0) return -1;
  RxBuffer& b = port.rx[port.rxHead];
  const int c = b.data[b.read++];
  --port.rxBytes;
  if (b.read == b.length) {
    port.rxHead = (port.rxHead + 1) % RX_BUFFERS;
    --port.rxCount;
    startRx(emulated_board::nowUs());
  }
  return c;
}

size_t usb_serial_class::write(uint8_t c) { return write(&c, 1); }

size_t usb_serial_class::write(const uint8_t* buf, size_t size) {
  emulated_board::serviceHost();
  size_t done = 0;
  while (done < size) {
    if (!port.configured) return done;
    if (port.txFill < 0) {
      const int i = waitForTxBuffer();
      if (i < 0 || !port.configured) return done;
      port.txFill = i;
      port.tx[i].busy = true;
      port.tx[i].length = 0;
    }
    TxBuffer& b = port.tx[port.txFill];
    size_t k = size - done;
    if (k > TX_BUFFER_BYTES - b.length) k = TX_BUFFER_BYTES - b.length;
    memcpy(b.data + b.length, buf + done, k);
    b.length = static_cast<uint16_t>(b.length + k);
    done += k;
    const uint64_t now = emulated_board::nowUs();
    if (b.length == TX_BUFFER_BYTES)
      submitFill(now);
    else
      port.txDue = now + board_model::REPLY_FLUSH_US;
    port.quietUntilTick = 0;
  }
  return done;
}

uint8_t usb_serial_class::dtr() {
  emulated_board::serviceHost();
  return port.dtr;
}
