#include "telnet_com_port.h"

#include <cstdio>

namespace device {

using namespace telnet;

namespace {

// Longest subnegotiation kept; a longer one is read to its end and ignored.
constexpr size_t kMaxSb = 512;

// The options the server speaks, in either direction.
bool supported(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

}  // namespace

TelnetComPort::TelnetComPort(std::string signature)
    : signature_(std::move(signature)) {}

void TelnetComPort::escape(const uint8_t* p, size_t n,
                           std::vector<uint8_t>& out) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(p[i]);
    if (p[i] == kIac) out.push_back(kIac);
  }
}

void TelnetComPort::receive(const uint8_t* p, size_t n,
                            std::vector<Event>& events) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Iac;
        else
          data(b, events);
        break;
      case State::Iac:
        state_ = State::Data;
        if (b == kIac) {
          data(b, events);
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::Option;
        } else if (b == kSb) {
          sb_.clear();
          sbOverflow_ = false;
          state_ = State::Sb;
        }
        // Any other command (NOP, data mark, break, go ahead, a stray SE,
        // are you there ...) means nothing for the serial port.
        break;
      case State::Option:
        state_ = State::Data;
        negotiate(verb_, b);
        break;
      case State::Sb:
        if (b == kIac) {
          state_ = State::SbIac;
        } else if (sb_.size() < kMaxSb) {
          sb_.push_back(b);
        } else {
          sbOverflow_ = true;
        }
        break;
      case State::SbIac:
        if (b == kIac) {
          state_ = State::Sb;
          if (sb_.size() < kMaxSb)
            sb_.push_back(b);
          else
            sbOverflow_ = true;
        } else if (b == kSe) {
          state_ = State::Data;
          if (sbOverflow_)
            notes_.push_back("telnet: an overlong subnegotiation, ignored");
          else
            subnegotiation(events);
        } else {
          // IAC followed by anything but IAC or SE inside a subnegotiation
          // ends it unfinished; the command is taken as one outside it.
          notes_.push_back("telnet: a subnegotiation cut short, ignored");
          state_ = State::Iac;
          receive(&b, 1, events);
        }
        break;
    }
  }
}

void TelnetComPort::data(uint8_t b, std::vector<Event>& events) {
  // A client that sends data without ever speaking COM-PORT-OPTION (a
  // plain Telnet or TCP client) has no way to raise DTR: its port opens
  // with its first byte, as a terminal program's would.
  if (!comPortSeen_ && !linesSet_) {
    dtr_ = rts_ = true;
    linesChanged(events);
  }
  if (events.empty() || events.back().kind != Event::Kind::Data)
    events.push_back({Event::Kind::Data, {}, 0, false, false});
  events.back().data.push_back(b);
}

void TelnetComPort::sendVerb(uint8_t verb, uint8_t option) {
  out_.insert(out_.end(), {kIac, verb, option});
}

// Each side answers a request only when it changes the option's state, so
// that two sides that both ask never loop.
void TelnetComPort::negotiate(uint8_t verb, uint8_t option) {
  switch (verb) {
    case kDo:
      if (!supported(option)) {
        sendVerb(kWont, option);
      } else if (!us_[option]) {
        us_[option] = true;
        sendVerb(kWill, option);
      }
      break;
    case kDont:
      if (us_[option]) {
        us_[option] = false;
        sendVerb(kWont, option);
      }
      break;
    case kWill:
      if (!supported(option)) {
        sendVerb(kDont, option);
      } else if (!him_[option]) {
        him_[option] = true;
        sendVerb(kDo, option);
      }
      break;
    case kWont:
      if (him_[option]) {
        him_[option] = false;
        sendVerb(kDont, option);
      }
      break;
  }
  if (option == kComPort && (us_[kComPort] || him_[kComPort])) comPortOn();
}

// The client now knows the option: it gets the modem lines once, as it
// would get them from a real port when it opens.
void TelnetComPort::comPortOn() {
  comPortSeen_ = true;
  if (comPortAnnounced_) return;
  comPortAnnounced_ = true;
  if (modemstateMask_ & kModemState)
    answer(kNotifyModemstate, kModemState & modemstateMask_);
}

void TelnetComPort::answer(uint8_t cmd, const uint8_t* v, size_t n) {
  out_.insert(out_.end(),
              {kIac, kSb, kComPort, static_cast<uint8_t>(cmd + kServerOffset)});
  escape(v, n, out_);
  out_.insert(out_.end(), {kIac, kSe});
}

void TelnetComPort::subnegotiation(std::vector<Event>& events) {
  if (sb_.empty()) return;
  if (sb_[0] != kComPort) {
    notes_.push_back("telnet: subnegotiation of option " +
                     std::to_string(sb_[0]) + ", ignored");
    return;
  }
  if (sb_.size() < 2) {
    notes_.push_back("telnet: an empty COM-PORT-OPTION command, ignored");
    return;
  }
  comPortSeen_ = true;
  comPort(sb_[1], sb_.data() + 2, sb_.size() - 2, events);
}

void TelnetComPort::comPort(uint8_t cmd, const uint8_t* v, size_t n,
                            std::vector<Event>& events) {
  // The commands that carry one byte, and those that carry none.
  const bool oneByte = cmd == kSetDatasize || cmd == kSetParity ||
                       cmd == kSetStopsize || cmd == kSetControl ||
                       cmd == kSetLinestateMask || cmd == kSetModemstateMask ||
                       cmd == kPurgeData;
  if ((oneByte && n != 1) || (cmd == kSetBaudrate && n != 4) ||
      (cmd == kPurgeData && (v[0] < 1 || v[0] > 3))) {
    notes_.push_back("port: COM-PORT-OPTION command " + std::to_string(cmd) +
                     " with a value of " + std::to_string(n) +
                     " bytes, ignored");
    return;
  }
  switch (cmd) {
    case kSignature: signature(v, n); break;
    case kSetBaudrate: setBaudrate(v, events); break;
    case kSetDatasize:
    case kSetParity:
    case kSetStopsize: storeSetting(cmd, v[0]); break;
    case kSetControl: setControl(v[0], events); break;
    case kFlowSuspend:
      // The client cannot take more; nothing is answered (an answer would
      // be the server asking the client to stop).
      events.push_back({Event::Kind::Suspend, {}, 0, false, false});
      break;
    case kFlowResume:
      events.push_back({Event::Kind::Resume, {}, 0, false, false});
      break;
    case kSetLinestateMask:
      linestateMask_ = v[0];
      answer(kSetLinestateMask, linestateMask_);
      break;
    case kSetModemstateMask:
      modemstateMask_ = v[0];
      answer(kSetModemstateMask, modemstateMask_);
      // The lines under the new mask, so the client knows where they stand.
      if (modemstateMask_ & kModemState)
        answer(kNotifyModemstate, kModemState & modemstateMask_);
      break;
    case kPurgeData:
      // 1: the server's buffer of data from the device, 2: its buffer of
      // data for the device (which the device has taken already), 3: both.
      if (v[0] & 1)
        events.push_back({Event::Kind::PurgeToClient, {}, 0, false, false});
      answer(kPurgeData, v[0]);
      break;
    case kNotifyLinestate:
    case kNotifyModemstate:
      // Notifications go from the server to the client; a client's own
      // mean nothing here.
      break;
    default:
      notes_.push_back("port: unknown COM-PORT-OPTION command " +
                       std::to_string(cmd) + ", ignored");
      break;
  }
}

void TelnetComPort::signature(const uint8_t* v, size_t n) {
  // An empty signature asks for ours; a text is the client's own.
  if (n == 0)
    answer(kSignature, reinterpret_cast<const uint8_t*>(signature_.data()),
           signature_.size());
  else
    notes_.push_back("port: the client is " +
                     std::string(reinterpret_cast<const char*>(v), n));
}

void TelnetComPort::setBaudrate(const uint8_t* v, std::vector<Event>& events) {
  // In network byte order, as every number of the option.
  uint32_t baud =
      uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
  // 0 asks for the rate in force. Answer before the device acts on it: a
  // rate of 134 ends the connection.
  if (baud != 0) baud_ = baud;
  const uint8_t now[4] = {
      static_cast<uint8_t>(baud_ >> 24), static_cast<uint8_t>(baud_ >> 16),
      static_cast<uint8_t>(baud_ >> 8), static_cast<uint8_t>(baud_)};
  answer(kSetBaudrate, now, 4);
  if (baud != 0)
    events.push_back({Event::Kind::LineRate, {}, baud, false, false});
}

// Settings a USB serial port stores and reports but does not use; values
// outside their range leave the setting as it was.
void TelnetComPort::storeSetting(uint8_t cmd, uint8_t value) {
  static constexpr struct {
    uint8_t cmd;
    uint8_t TelnetComPort::*setting;
    uint8_t lowest, highest;
  } kSettings[] = {
      {kSetDatasize, &TelnetComPort::dataSize_, 5, 8},
      {kSetParity, &TelnetComPort::parity_, 1, 5},
      {kSetStopsize, &TelnetComPort::stopSize_, 1, 3},
  };
  for (const auto& s : kSettings) {
    if (s.cmd != cmd) continue;
    if (value >= s.lowest && value <= s.highest) this->*s.setting = value;
    answer(cmd, this->*s.setting);
  }
}

void TelnetComPort::setControl(uint8_t v, std::vector<Event>& events) {
  switch (v) {
    case 0: answer(kSetControl, outboundFlow_); break;
    case 1:
    case 2:
    case 3:
    case 17:
    case 19:
      // Flow control is the USB link's own; the setting is kept and
      // reported as a USB serial port's driver would.
      outboundFlow_ = v;
      answer(kSetControl, v);
      break;
    case 4: answer(kSetControl, break_ ? 5 : 6); break;
    case 5:
    case 6:
      break_ = v == 5;
      answer(kSetControl, v);
      break;
    case 7: answer(kSetControl, dtr_ ? 8 : 9); break;
    case 8:
    case 9:
      dtr_ = v == 8;
      answer(kSetControl, v);
      linesChanged(events);
      break;
    case 10: answer(kSetControl, rts_ ? 11 : 12); break;
    case 11:
    case 12:
      rts_ = v == 11;
      answer(kSetControl, v);
      linesChanged(events);
      break;
    case 13: answer(kSetControl, inboundFlow_); break;
    case 14:
    case 15:
    case 16:
    case 18:
      inboundFlow_ = v;
      answer(kSetControl, v);
      break;
    default:
      notes_.push_back("port: SET-CONTROL " + std::to_string(v) +
                       " unknown, ignored");
      break;
  }
}

void TelnetComPort::linesChanged(std::vector<Event>& events) {
  linesSet_ = true;
  events.push_back({Event::Kind::ControlLines, {}, 0, dtr_, rts_});
}

}  // namespace device
