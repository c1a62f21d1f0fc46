// The serial port's Telnet COM-PORT-OPTION protocol without a network:
// negotiation that never loops, escaping both ways, every port command with
// its answer and what it asks of the device, and bytes split anywhere.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "telnet_com_port.h"

namespace {

using device::TelnetComPort;
using Kind = TelnetComPort::Event::Kind;
using Bytes = std::vector<uint8_t>;
namespace t = device::telnet;

constexpr uint8_t IAC = t::kIac, SB = t::kSb, SE = t::kSe, WILL = t::kWill,
                  WONT = t::kWont, DO = t::kDo, DONT = t::kDont,
                  COM = t::kComPort;

Bytes sb(std::initializer_list<uint8_t> body) {
  Bytes b = {IAC, SB, COM};
  b.insert(b.end(), body);
  b.insert(b.end(), {IAC, SE});
  return b;
}

// What the session made of `in`: the events and the bytes for the client.
struct Result {
  std::vector<TelnetComPort::Event> events;
  Bytes out;
};

Result feed(TelnetComPort& s, const Bytes& in) {
  Result r;
  s.receive(in.data(), in.size(), r.events);
  r.out = s.output();
  s.output().clear();
  return r;
}

// A session whose client already negotiated the option (the modem-state
// notification that follows is consumed).
TelnetComPort comPortSession() {
  TelnetComPort s("greetbox test");
  feed(s, {IAC, WILL, COM});
  return s;
}

TEST(Telnet, NegotiationAnswersOnlyChangesAndRefusesWhatItLacks) {
  const struct {
    const char* what;
    std::vector<Bytes> steps;  // fed one after the other
    std::vector<Bytes> answers;
  } cases[] = {
      {"suppress go-ahead, asked twice",
       {{IAC, DO, t::kSuppressGoAhead}, {IAC, DO, t::kSuppressGoAhead}},
       {{IAC, WILL, t::kSuppressGoAhead}, {}}},
      {"binary both ways, then off",
       {{IAC, WILL, t::kBinary},
        {IAC, DO, t::kBinary},
        {IAC, WONT, t::kBinary},
        {IAC, WONT, t::kBinary},
        {IAC, DONT, t::kBinary}},
       {{IAC, DO, t::kBinary},
        {IAC, WILL, t::kBinary},
        {IAC, DONT, t::kBinary},
        {},
        {IAC, WONT, t::kBinary}}},
      {"echo is not offered", {{IAC, DO, t::kEcho}}, {{IAC, WONT, t::kEcho}}},
      {"terminal type is not wanted",
       {{IAC, WILL, 24}, {IAC, WONT, 24}},
       {{IAC, DONT, 24}, {}}},
      {"a client that refuses what was never on hears nothing",
       {{IAC, DONT, t::kSuppressGoAhead}, {IAC, WONT, COM}},
       {{}, {}}},
      {"the port option: the modem lines once, whichever side comes first",
       {{IAC, DO, COM}, {IAC, WILL, COM}},
       {{IAC, WILL, COM, IAC, SB, COM, 107, 0xB0, IAC, SE}, {IAC, DO, COM}}},
      {"other commands mean nothing: NOP, break, are-you-there, stray SE",
       {{IAC, 241, IAC, 243, IAC, 246, IAC, SE}},
       {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetComPort s("x");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Result r = feed(s, c.steps[i]);
      EXPECT_EQ(r.out, c.answers[i]) << "step " << i;
      EXPECT_TRUE(r.events.empty());
    }
  }
}

TEST(Telnet, PortCommandsAreAnsweredAndReachTheDevice) {
  struct Ev {
    Kind kind;
    uint32_t value;
    bool dtr, rts;
  };
  const struct {
    const char* what;
    Bytes in;
    Bytes out;
    std::vector<Ev> events;
  } cases[] = {
      {"line rate",
       sb({1, 0, 1, 0xC2, 0}),
       sb({101, 0, 1, 0xC2, 0}),
       {{Kind::LineRate, 115200, false, false}}},
      {"134 baud: the answer first, then the device",
       sb({1, 0, 0, 0, 134}),
       sb({101, 0, 0, 0, 134}),
       {{Kind::LineRate, 134, false, false}}},
      {"0xFF inside a value, escaped both ways",
       sb({1, 0, 0, 0xFF, 0xFF, 0}),
       sb({101, 0, 0, 0xFF, 0xFF, 0}),
       {{Kind::LineRate, 0xFF00, false, false}}},
      {"asking the line rate",
       sb({1, 0, 0, 0, 0}),
       sb({101, 0, 0, 0x25, 0x80}),
       {}},
      {"data size, and one out of range keeps it",
       [] {
         Bytes b = sb({2, 7});
         Bytes c = sb({2, 9});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       [] {
         Bytes b = sb({102, 7});
         Bytes c = sb({102, 7});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       {}},
      {"parity even", sb({3, 3}), sb({103, 3}), {}},
      {"asking the parity", sb({3, 0}), sb({103, 1}), {}},
      {"two stop bits", sb({4, 2}), sb({104, 2}), {}},
      {"DTR on",
       sb({5, 8}),
       sb({105, 8}),
       {{Kind::ControlLines, 0, true, false}}},
      {"RTS on",
       sb({5, 11}),
       sb({105, 11}),
       {{Kind::ControlLines, 0, false, true}}},
      {"asking DTR and RTS", sb({5, 7}), sb({105, 9}), {}},
      {"asking RTS", sb({5, 10}), sb({105, 12}), {}},
      {"flow control: XON/XOFF kept and reported",
       sb({5, 2}),
       sb({105, 2}),
       {}},
      {"asking outbound and inbound flow control, and break",
       [] {
         Bytes b = sb({5, 0});
         for (uint8_t v : {13, 4}) {
           Bytes c = sb({5, v});
           b.insert(b.end(), c.begin(), c.end());
         }
         return b;
       }(),
       [] {
         Bytes b = sb({105, 1});
         for (uint8_t v : {14, 6}) {
           Bytes c = sb({105, v});
           b.insert(b.end(), c.begin(), c.end());
         }
         return b;
       }(),
       {}},
      {"line-state mask", sb({10, 0x0F}), sb({110, 0x0F}), {}},
      {"modem-state mask: answered, then the lines under it",
       sb({11, 0x30}),
       [] {
         Bytes b = sb({111, 0x30});
         Bytes c = sb({107, 0x30});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       {}},
      {"purge what waits for the client",
       sb({12, 1}),
       sb({112, 1}),
       {{Kind::PurgeToClient, 0, false, false}}},
      {"purge what waits for the device: already with it",
       sb({12, 2}),
       sb({112, 2}),
       {}},
      {"purge both",
       sb({12, 3}),
       sb({112, 3}),
       {{Kind::PurgeToClient, 0, false, false}}},
      {"flow suspend and resume: no answer, which would be a suspend",
       [] {
         Bytes b = sb({8});
         Bytes c = sb({9});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       {},
       {{Kind::Suspend, 0, false, false}, {Kind::Resume, 0, false, false}}},
      {"asking the signature",
       sb({0}),
       [] {
         Bytes b = {IAC, SB, COM, 100};
         for (char ch : std::string("greetbox test")) b.push_back(ch);
         b.insert(b.end(), {IAC, SE});
         return b;
       }(),
       {}},
      {"the client's own signature is not answered", sb({0, 'p', 'y'}), {}, {}},
      {"unknown commands, bad lengths and the client's notifications",
       [] {
         Bytes b = sb({42, 1});
         for (Bytes c :
              {sb({1, 0, 1}), sb({5}), sb({12, 4}), sb({6, 1}), sb({7, 0x10})})
           b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetComPort s = comPortSession();
    Result r = feed(s, c.in);
    EXPECT_EQ(r.out, c.out);
    ASSERT_EQ(r.events.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(r.events[i].kind, c.events[i].kind) << i;
      EXPECT_EQ(r.events[i].value, c.events[i].value) << i;
      if (c.events[i].kind == Kind::ControlLines) {
        EXPECT_EQ(r.events[i].dtr, c.events[i].dtr) << i;
        EXPECT_EQ(r.events[i].rts, c.events[i].rts) << i;
      }
    }
  }
}

TEST(Telnet, ControlLinesKeepEachOther) {
  TelnetComPort s = comPortSession();
  feed(s, sb({5, 8}));
  Result r = feed(s, sb({5, 11}));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0].dtr);
  EXPECT_TRUE(r.events[0].rts);
  r = feed(s, sb({5, 9}));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_FALSE(r.events[0].dtr);
  EXPECT_TRUE(r.events[0].rts);
  EXPECT_EQ(feed(s, sb({5, 7})).out, sb({105, 9}));
  EXPECT_EQ(feed(s, sb({5, 10})).out, sb({105, 11}));
}

// Everything a client may send in one go, split at every byte: the device
// gets the same bytes and requests in the same order, the client the same
// answers.
TEST(Telnet, BytesSplitAnywhereMeanTheSame) {
  Bytes in = {IAC, WILL, COM, 'P', IAC, IAC, 0, '\r', 0, '\r', '\n'};
  for (Bytes c :
       {sb({5, 8}), Bytes{'G', IAC, IAC}, sb({1, 0, 0, 0xFF, 0xFF, 0}),
        Bytes{IAC, 241, 'x'}, sb({12, 3}), Bytes{IAC, IAC}})
    in.insert(in.end(), c.begin(), c.end());

  auto flatten = [](const std::vector<TelnetComPort::Event>& events) {
    std::string s;
    for (const auto& e : events) {
      if (e.kind == Kind::Data) {
        s += "data:" + std::string(e.data.begin(), e.data.end()) + ";";
      } else {
        s += std::to_string(static_cast<int>(e.kind)) + ":" +
             std::to_string(e.value) + (e.dtr ? "D" : "") + (e.rts ? "R" : "") +
             ";";
      }
    }
    return s;
  };
  TelnetComPort whole("x");
  Result all = feed(whole, in);
  const std::string expected = flatten(all.events);
  // The device sees: P 0xFF NUL CR NUL CR LF (no Telnet end-of-line rules:
  // the link is binary), DTR on, G 0xFF, the rate, x, a purge, 0xFF.
  EXPECT_EQ(expected, std::string("data:P\xFF") + std::string(1, '\0') + "\r" +
                          std::string(1, '\0') + "\r\n;" + "2:0D;" +
                          "data:G\xFF;1:65280;data:x;3:0;data:\xFF;");
  for (size_t cut = 1; cut < in.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TelnetComPort split("x");
    Result a = feed(split, Bytes(in.begin(), in.begin() + cut));
    Result b = feed(split, Bytes(in.begin() + cut, in.end()));
    a.events.insert(a.events.end(), b.events.begin(), b.events.end());
    a.out.insert(a.out.end(), b.out.begin(), b.out.end());
    // Data split in two events is the same data.
    std::vector<TelnetComPort::Event> merged;
    for (auto& e : a.events) {
      if (e.kind == Kind::Data && !merged.empty() &&
          merged.back().kind == Kind::Data)
        merged.back().data.insert(merged.back().data.end(), e.data.begin(),
                                  e.data.end());
      else
        merged.push_back(e);
    }
    EXPECT_EQ(flatten(merged), expected);
    EXPECT_EQ(a.out, all.out);
  }
}

TEST(Telnet, APlainClientOpensThePortWithItsFirstByte) {
  // No COM-PORT-OPTION: the first byte raises DTR and RTS, once.
  TelnetComPort plain("x");
  Result r = feed(plain, {'P', 'P'});
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].kind, Kind::ControlLines);
  EXPECT_TRUE(r.events[0].dtr && r.events[0].rts);
  EXPECT_EQ(r.events[1].kind, Kind::Data);
  EXPECT_EQ(feed(plain, {'P'}).events.size(), 1u);
  // A client that speaks the option keeps DTR where it put it.
  TelnetComPort com = comPortSession();
  r = feed(com, {'P'});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, Kind::Data);
  EXPECT_FALSE(com.dtr());
}

TEST(Telnet, BrokenSubnegotiationsAreDroppedAndTheStreamGoesOn) {
  TelnetComPort s = comPortSession();
  // Cut short by another command: that command still counts.
  Result r = feed(s, {IAC, SB, COM, 1, 0, IAC, DO, t::kSuppressGoAhead, 'a'});
  EXPECT_EQ(r.out, (Bytes{IAC, WILL, t::kSuppressGoAhead}));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].data, Bytes{'a'});
  // Overlong: read to its end, ignored.
  Bytes longSb = {IAC, SB, COM, 1};
  longSb.resize(longSb.size() + 2000, 7);
  longSb.insert(longSb.end(), {IAC, SE, 'b'});
  r = feed(s, longSb);
  EXPECT_TRUE(r.out.empty());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].data, Bytes{'b'});
  // Another option's subnegotiation: nothing.
  r = feed(s, {IAC, SB, 24, 1, IAC, SE});
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.events.empty());
}

TEST(Telnet, DeviceBytesDoubleTheirIacs) {
  const Bytes in = {'p', 0xFF, 0, 0xFF, 0xFF, '\r'};
  Bytes out;
  TelnetComPort::escape(in.data(), in.size(), out);
  EXPECT_EQ(out, (Bytes{'p', 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, '\r'}));
}

}  // namespace
