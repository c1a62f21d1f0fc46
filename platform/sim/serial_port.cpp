// The USB serial port: eight 512-byte receive buffers that hold the host back
// when full, four 2048-byte transmit buffers flushed by a 75 us timer, and
// the control lines and line rate the host sets.
#include <algorithm>
#include <cstring>

#include "Arduino.h"
#include "machine.h"

namespace sim {

SerialPort::SerialPort(Machine& m) : m_(m) {
  m.kernel.addSource(&txTimer_);
  m.kernel.addSource(&rxArrival_);
}

void SerialPort::usbUp() {
  usbUp_ = true;
  if (configurePending_) configure(true);
}

void SerialPort::configure(bool on) {
  if (on && !usbUp_) {
    configurePending_ = true;  // the host configures once the device is up
    return;
  }
  configurePending_ = false;
  if (configured_ == on) return;
  configured_ = on;
  if (!on) {
    // A bus reset: nothing in flight survives, either way.
    dtr_ = rts_ = false;
    for (auto& b : tx_) b.len = b.sent = 0;
    txBusy_.fill(false);
    txSubmitted_.clear();
    txFill_ = -1;
    txDue_ = kNever;
    txDropped_ = false;
    hostQueue_.clear();
  }
  startRx();
}

// The host's driver sends what was written before a change of the lines
// first (closing a port waits until its bytes have gone), so the change
// reaches the device once the bytes before it have.
void SerialPort::setControlLines(bool dtr, bool rts) {
  if (hostQueue_.empty()) {
    applyLines(dtr, rts);
    return;
  }
  HostItem change;
  change.lines = true;
  change.dtr = dtr;
  change.rts = rts;
  hostQueue_.push_back(std::move(change));
}

void SerialPort::applyLines(bool dtr, bool rts) {
  if (!configured_) return;
  dtr_ = dtr;
  rts_ = rts;
  lastControlSet_ = m_.kernel.now();
  deliver();
}

void SerialPort::applyQueuedLines() {
  while (!hostQueue_.empty() && hostQueue_.front().lines) {
    HostItem change = std::move(hostQueue_.front());
    hostQueue_.pop_front();
    applyLines(change.dtr, change.rts);
  }
}

void SerialPort::setLineRate(uint32_t baud) {
  if (!configured_) return;
  lineRate_ = baud;
  // The host asks the board to restart into its firmware loader.
  if (baud == board_model::LOADER_BAUD)
    m_.kernel.halt(HaltReason::LoaderRestart);
}

void SerialPort::hostSend(const uint8_t* data, size_t n) {
  while (n > 0) {
    size_t k = std::min(n, kRxSize);
    HostItem packet;
    packet.data.assign(data, data + k);
    hostQueue_.push_back(std::move(packet));
    data += k;
    n -= k;
  }
  startRx();
}

void SerialPort::setHostReading(bool r) {
  hostReading_ = r;
  deliver();
}

size_t SerialPort::hostPending() const {
  size_t n = 0;
  for (const HostItem& p : hostQueue_) n += p.data.size();
  return n;
}

void SerialPort::startRx() {
  if (rxDue_ != kNever || hostQueue_.empty() || !configured_ ||
      rxCount_ == kRxBuffers)
    return;
  // Due later than now: the kernel looks again once time passes.
  rxDue_ = m_.kernel.now() + board_model::RX_PACKET_US;
}

void SerialPort::RxArrival::fire(Micros now) {
  SerialPort& p = p_;
  p.rxDue_ = kNever;
  if (!p.configured_ || p.rxCount_ == kRxBuffers || p.hostQueue_.empty()) {
    p.startRx();
    return;
  }
  std::vector<uint8_t> pkt = std::move(p.hostQueue_.front().data);
  p.hostQueue_.pop_front();
  RxBuf& b = p.rx_[(p.rxHead_ + p.rxCount_) % kRxBuffers];
  std::memcpy(b.data, pkt.data(), pkt.size());
  b.len = static_cast<uint16_t>(pkt.size());
  b.pos = 0;
  ++p.rxCount_;
  p.rxBytes_ += pkt.size();
  p.m_.notify([&](Observer& o) { o.onSerialIn(pkt.data(), pkt.size(), now); });
  p.applyQueuedLines();
  p.startRx();
}

int SerialPort::available() const { return static_cast<int>(rxBytes_); }

int SerialPort::read() {
  if (rxCount_ == 0) return -1;
  RxBuf& b = rx_[rxHead_];
  int c = b.data[b.pos++];
  --rxBytes_;
  if (b.pos == b.len) {
    rxHead_ = (rxHead_ + 1) % kRxBuffers;
    --rxCount_;
    startRx();
  }
  return c;
}

bool SerialPort::ready() const {
  return configured_ && dtr_ &&
         m_.kernel.now() - lastControlSet_ >= board_model::CONTROL_SETTLE_US;
}

int SerialPort::freeTx() const {
  for (size_t i = 0; i < kTxBuffers; ++i)
    if (!txBusy_[i]) return static_cast<int>(i);
  return -1;
}

size_t SerialPort::write(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (!configured_) return done;
    if (txFill_ < 0) {
      int i = freeTx();
      if (i < 0) {
        // No buffer free: the host is not reading. Wait for one, once.
        if (txDropped_) return done;
        Micros start = m_.kernel.now();
        while ((i = freeTx()) < 0 && configured_ &&
               m_.kernel.now() - start < board_model::TX_WAIT_US)
          m_.kernel.yieldCall(false);
        if (!configured_) return done;
        if (i < 0) {
          txDropped_ = true;
          return done;
        }
      }
      txFill_ = i;
      txBusy_[i] = true;
      tx_[i].len = tx_[i].sent = 0;
    }
    TxBuf& b = tx_[txFill_];
    size_t k = std::min(n - done, kTxSize - b.len);
    std::memcpy(b.data + b.len, data + done, k);
    b.len = static_cast<uint16_t>(b.len + k);
    done += k;
    if (b.len == kTxSize) {
      submitFill();
    } else {
      txDue_ = m_.kernel.now() + board_model::REPLY_FLUSH_US;
    }
  }
  return done;
}

void SerialPort::submitFill() {
  txSubmitted_.push_back(txFill_);
  txFill_ = -1;
  txDue_ = kNever;
  deliver();
}

void SerialPort::TxTimer::fire(Micros) {
  p_.txDue_ = kNever;
  if (p_.txFill_ >= 0) p_.submitFill();
}

void SerialPort::deliver() {
  while (!txSubmitted_.empty() && hostReads()) {
    int i = txSubmitted_.front();
    TxBuf& b = tx_[i];
    Micros t = m_.kernel.now();
    size_t took = m_.host.takeSerial(b.data + b.sent, b.len - b.sent, t);
    for (size_t k = 0; k < took; ++k) {
      uint8_t c = b.data[b.sent + k];
      m_.notify([&](Observer& o) { o.onReply(c, t); });
    }
    b.sent = static_cast<uint16_t>(b.sent + took);
    if (b.sent < b.len) return;  // the host is full; try again later
    txSubmitted_.pop_front();
    txBusy_[i] = false;
    txDropped_ = false;
  }
}

}  // namespace sim

// ---- The platform's Serial object. ----

usb_serial_class Serial;

void usb_serial_class::begin(long) {
  sim::Machine& m = sim::machine();
  uint32_t t0 = m.kernel.millis();
  // Each yield here is an idle step: the wait does not read the port, so
  // bytes that arrive meanwhile do not make it spin.
  for (;;) {
    m.kernel.yieldCall(false);
    if (m.serial.ready()) return;
    uint32_t e = m.kernel.millis() - t0;
    if (e > (m.serial.configured() ? board_model::BEGIN_WAIT_CONFIGURED_MS
                                   : board_model::BEGIN_WAIT_UNCONFIGURED_MS))
      return;
    m.kernel.yieldCall(false);
  }
}

int usb_serial_class::available() {
  sim::Machine& m = sim::machine();
  m.kernel.noteCall();
  int n = m.serial.available();
  if (n == 0) yield();
  return n;
}

int usb_serial_class::read() {
  sim::Machine& m = sim::machine();
  m.kernel.noteCall();
  m.kernel.runDue();
  return m.serial.read();
}

size_t usb_serial_class::write(uint8_t c) { return write(&c, 1); }

size_t usb_serial_class::write(const uint8_t* buf, size_t size) {
  sim::Machine& m = sim::machine();
  m.kernel.runDue();
  return m.serial.write(buf, size);
}

uint8_t usb_serial_class::dtr() { return sim::machine().serial.dtr(); }
