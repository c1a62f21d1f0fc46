// The serial port's control protocol on a TCP connection: Telnet (option
// negotiation, subnegotiation, 0xFF escaping) with the COM-PORT-OPTION
// (option 44) through which a client sets the line rate, the data format
// and the control lines of a remote serial port.
//
// This is the protocol alone, without sockets: bytes from the client go in,
// events for the board and bytes for the client come out, so every case can
// be checked without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace device {

namespace telnet {
inline constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252,
                         kWill = 251, kSb = 250, kSe = 240;
inline constexpr uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3,
                         kComPort = 44;
// COM-PORT-OPTION commands as the client sends them; the server answers
// with the same command plus 100.
inline constexpr uint8_t kSignature = 0, kSetBaudrate = 1, kSetDatasize = 2,
                         kSetParity = 3, kSetStopsize = 4, kSetControl = 5,
                         kNotifyLinestate = 6, kNotifyModemstate = 7,
                         kFlowSuspend = 8, kFlowResume = 9,
                         kSetLinestateMask = 10, kSetModemstateMask = 11,
                         kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;
}  // namespace telnet

class TelnetComPort {
 public:
  struct Event {
    enum class Kind {
      Data,           // bytes for the device (`data`)
      LineRate,       // the client set the line rate (`value`, baud)
      ControlLines,   // the client set DTR or RTS (`dtr`, `rts`: both lines)
      PurgeToClient,  // drop the device's bytes not yet sent to the client
      Suspend,        // the client takes no more data until Resume
      Resume,
    };
    Kind kind;
    std::vector<uint8_t> data;
    uint32_t value = 0;
    bool dtr = false, rts = false;
  };

  // `signature` answers a client that asks who the server is.
  explicit TelnetComPort(std::string signature);

  // Takes bytes from the client. Appends what they mean for the device to
  // `events`, in order, and the server's answers to output().
  void receive(const uint8_t* p, size_t n, std::vector<Event>& events);

  // Bytes for the client that the protocol has produced (answers,
  // notifications); the caller sends and clears them.
  std::vector<uint8_t>& output() { return out_; }

  // Appends the device's bytes to `out`, 0xFF doubled.
  static void escape(const uint8_t* p, size_t n, std::vector<uint8_t>& out);

  bool dtr() const { return dtr_; }
  // Notes for --verbose: commands that were not understood and the like.
  std::vector<std::string>& notes() { return notes_; }

  // The modem lines the device shows: carrier, DSR and CTS on.
  static constexpr uint8_t kModemState = 0x80 | 0x20 | 0x10;

 private:
  enum class State { Data, Iac, Option, Sb, SbIac };
  void data(uint8_t b, std::vector<Event>& events);
  void negotiate(uint8_t verb, uint8_t option);
  void subnegotiation(std::vector<Event>& events);
  void comPort(uint8_t cmd, const uint8_t* v, size_t n,
               std::vector<Event>& events);
  void signature(const uint8_t* v, size_t n);
  void setBaudrate(const uint8_t* v, std::vector<Event>& events);
  void storeSetting(uint8_t cmd, uint8_t value);
  void setControl(uint8_t v, std::vector<Event>& events);
  void answer(uint8_t cmd, const uint8_t* v, size_t n);
  void answer(uint8_t cmd, uint8_t v) { answer(cmd, &v, 1); }
  void sendVerb(uint8_t verb, uint8_t option);
  void comPortOn();
  void linesChanged(std::vector<Event>& events);

  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sb_;
  bool sbOverflow_ = false;
  // Options in force: ours (we WILL) and the client's (we DO).
  bool us_[256] = {};
  bool him_[256] = {};
  bool comPortSeen_ = false;
  bool comPortAnnounced_ = false;
  bool linesSet_ = false;
  // The port's settings as the client last set them.
  uint32_t baud_ = 9600;
  uint8_t dataSize_ = 8, parity_ = 1, stopSize_ = 1;
  uint8_t outboundFlow_ = 1, inboundFlow_ = 14;
  bool break_ = false, dtr_ = false, rts_ = false;
  uint8_t linestateMask_ = 0, modemstateMask_ = 255;
  std::string signature_;
  std::vector<uint8_t> out_;
  std::vector<std::string> notes_;
};

}  // namespace device
