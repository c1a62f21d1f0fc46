// The protocol library against a fake device on a pseudo-terminal: what
// goes out on the wire, how replies, silence and stale bytes are taken.
#include "protocol.h"

#include <gtest/gtest.h>

#include <functional>

#include "client_support.h"

namespace client_test {
namespace {

using greetbox::Client;
using greetbox::Error;
using greetbox::Failure;
using greetbox::Port;

// Short waits, so that silence shows quickly.
greetbox::Timeouts quick() {
  greetbox::Timeouts t;
  t.ping = 300ms;
  t.shortParam = 300ms;
  t.name = 300ms;
  t.upload = 3000ms;
  t.stall = 300ms;
  return t;
}

std::optional<Failure> failureOf(const std::function<void()>& f,
                                 std::string* what = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (what) *what = e.what();
    return e.kind();
  }
  return std::nullopt;
}

struct WireCase {
  const char* label;
  std::function<void(Client&)> request;
  std::string wire;   // what the device must receive
  std::string reply;  // what it answers
  std::optional<Failure> failure;
};

TEST(Protocol, RequestsGoOutInWireFormatAndRepliesDecide) {
  using greetbox::Action;
  const std::string name63(63, 'n');
  const WireCase cases[] = {
      {"ping", [](Client& c) { c.ping(); }, "P", "p", {}},
      {"play", [](Client& c) { c.act(Action::kPlay); }, "GP", "p", {}},
      {"play no dtmf",
       [](Client& c) { c.act(Action::kPlayNoDtmf); },
       "AP",
       "p",
       {}},
      {"tones", [](Client& c) { c.act(Action::kTones); }, "MP", "p", {}},
      {"stop", [](Client& c) { c.act(Action::kStop); }, "SP", "p", {}},
      {"select",
       [](Client& c) { c.setActive("greeting.wav"); },
       std::string("F\x0c\x00greeting.wav", 15),
       "f",
       {}},
      {"select 63 bytes",
       [&](Client& c) { c.setActive(name63); },
       std::string("F\x3f\x00", 3) + name63,
       "f",
       {}},
      {"select refused", [](Client& c) { c.setActive("a"); },
       std::string("F\x01\x00"
                   "a",
                   4),
       "e", Failure::kDeviceError},
      {"digit", [](Client& c) { c.setDigit('#'); }, "D#", "d", {}},
      {"digit refused", [](Client& c) { c.setDigit('7'); }, "D7", "e",
       Failure::kDeviceError},
      {"volume", [](Client& c) { c.setVolume(179); }, "V\xb3", "v", {}},
      {"volume refused", [](Client& c) { c.setVolume(0); },
       std::string("V\0", 2), "e", Failure::kDeviceError},
      {"ping answered wrongly", [](Client& c) { c.ping(); }, "P", "x",
       Failure::kDeviceError},
      {"digit answered with a ping reply", [](Client& c) { c.setDigit('1'); },
       "D1", "p", Failure::kDeviceError},
  };
  for (const WireCase& k : cases) {
    SCOPED_TRACE(k.label);
    FakePeer peer;
    peer.replyAfter(k.wire.size(), k.reply);
    Client c(Port::open(peer.path()), quick());
    EXPECT_EQ(failureOf([&] { k.request(c); }), k.failure);
    EXPECT_EQ(peer.received(), k.wire);
  }
}

TEST(Protocol, StaleBytesBeforeARequestAreNotTakenAsItsReply) {
  FakePeer peer;
  // Leftovers of an earlier exchange: a success reply that nobody read.
  peer.inject("pf");
  peer.replyAfter(4, "e");
  Client c(Port::open(peer.path()), quick());
  EXPECT_EQ(failureOf([&] { c.setActive("x"); }), Failure::kDeviceError);
}

TEST(Protocol, SilenceIsNoAnswerAfterTheTimeout) {
  const std::pair<const char*, std::function<void(Client&)>> requests[] = {
      {"ping", [](Client& c) { c.ping(); }},
      {"play", [](Client& c) { c.act(greetbox::Action::kPlay); }},
      {"digit", [](Client& c) { c.setDigit('5'); }},
      {"select", [](Client& c) { c.setActive("a.wav"); }},
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req.first);
    const auto& request = req.second;
    FakePeer peer;
    Client c(Port::open(peer.path()), quick());
    auto start = std::chrono::steady_clock::now();
    std::string what;
    EXPECT_EQ(failureOf([&] { request(c); }, &what), Failure::kNoDevice);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    EXPECT_NE(what.find("no answer"), std::string::npos) << what;
  }
}

TEST(Protocol, UploadSendsHeaderAndContentsThenTakesTheReply) {
  std::vector<uint8_t> contents(1300);
  for (size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string header = std::string(
                                 "W\x05\x00"
                                 "a.wav",
                                 8) +
                             std::string("\x14\x05\x00\x00", 4);
  for (char reply : {'D', 'E'}) {
    SCOPED_TRACE(reply);
    FakePeer peer;
    peer.replyAfter(header.size() + contents.size(), std::string(1, reply));
    Client c(Port::open(peer.path()), quick());
    greetbox::UploadProgress last;
    auto result = failureOf([&] {
      c.upload("a.wav", contents,
               [&](const greetbox::UploadProgress& p) { last = p; });
    });
    EXPECT_EQ(result, reply == 'D' ? std::nullopt
                                   : std::optional(Failure::kDeviceError));
    EXPECT_EQ(peer.received(),
              header + std::string(contents.begin(), contents.end()));
    EXPECT_EQ(last.sent, contents.size());
    EXPECT_EQ(last.total, contents.size());
  }
}

TEST(Protocol, UploadGivesUpWhenTheDeviceStopsTakingBytes) {
  FakePeer peer;
  peer.setReading(false);
  Client c(Port::open(peer.path()), quick());
  std::vector<uint8_t> contents(1 << 20, 0x55);
  std::string what;
  EXPECT_EQ(failureOf([&] { c.upload("big.bin", contents); }, &what),
            Failure::kNoDevice);
  EXPECT_NE(what.find("stopped taking bytes"), std::string::npos) << what;
}

TEST(Protocol, UploadRefusesNamesAndSizesTheDeviceWouldRefuse) {
  FakePeer peer;
  Client c(Port::open(peer.path()), quick());
  const std::vector<uint8_t> one(1), tooBig(greetbox::kMaxFileSize + 1);
  EXPECT_EQ(failureOf([&] { c.upload("x", {}); }), Failure::kUsage);
  EXPECT_EQ(failureOf([&] { c.upload("x", tooBig); }), Failure::kUsage);
  EXPECT_EQ(failureOf([&] { c.upload("", one); }), Failure::kUsage);
  EXPECT_EQ(failureOf([&] { c.upload(std::string(64, 'n'), one); }),
            Failure::kUsage);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.received(), "");
}

TEST(Protocol, ASecondClientFindsThePortBusy) {
  FakePeer peer;
  std::optional<Port> first(Port::open(peer.path()));
  std::string what;
  EXPECT_EQ(failureOf([&] { Port::open(peer.path()); }, &what),
            Failure::kNoDevice);
  EXPECT_NE(what.find("port busy"), std::string::npos) << what;
  first.reset();
  EXPECT_EQ(failureOf([&] { Port::open(peer.path()); }), std::nullopt);
}

TEST(Protocol, ADeviceThatGoesAwayIsNoDevice) {
  FakePeer peer;
  Client c(Port::open(peer.path()), quick());
  peer.vanish();
  std::string what;
  EXPECT_EQ(failureOf([&] { c.ping(); }, &what), Failure::kNoDevice);
}

TEST(Protocol, ArgumentChecksSayWhatIsAllowed) {
  struct VolumeCase {
    const char* text;
    int level;  // -1: refused
  };
  const VolumeCase volumes[] = {
      {"0", 0},      {"255", 255}, {"179", 179},  {"256", -1},  {"-1", -1},
      {"0.0", 0},    {"1.0", 255}, {"0.5", 128},  {"1.01", -1}, {"0%", 0},
      {"100%", 255}, {"50%", 128}, {"70%", 179},  {"101%", -1}, {"-5%", -1},
      {"", -1},      {"loud", -1}, {"12abc", -1}, {"%", -1},    {"0.7.1", -1},
  };
  for (const VolumeCase& v : volumes) {
    SCOPED_TRACE(v.text);
    std::string what;
    int got = -1;
    auto f = failureOf([&] { got = greetbox::parseVolume(v.text); }, &what);
    if (v.level < 0) {
      EXPECT_EQ(f, Failure::kUsage);
      EXPECT_NE(what.find("0 to 255"), std::string::npos) << what;
    } else {
      EXPECT_EQ(f, std::nullopt) << what;
      EXPECT_EQ(got, v.level);
    }
  }
  for (const char* d : {"0", "9", "*", "#"})
    EXPECT_EQ(failureOf([&] { greetbox::checkDigit(d); }), std::nullopt) << d;
  for (const char* d : {"A", "a", "+", "10", "", " "}) {
    std::string what;
    EXPECT_EQ(failureOf([&] { greetbox::checkDigit(d); }, &what),
              Failure::kUsage)
        << d;
    EXPECT_NE(what.find("0-9, * or #"), std::string::npos) << what;
  }
  EXPECT_EQ(failureOf([] { greetbox::checkName("a"); }), std::nullopt);
  EXPECT_EQ(failureOf([] { greetbox::checkName(std::string(63, 'a')); }),
            std::nullopt);
  std::string what;
  EXPECT_EQ(failureOf([] { greetbox::checkName(std::string(64, 'a')); }, &what),
            Failure::kUsage);
  EXPECT_NE(what.find("1 to 63 bytes"), std::string::npos) << what;
  EXPECT_EQ(failureOf([] { greetbox::checkFileSize(1); }), std::nullopt);
  EXPECT_EQ(failureOf([] { greetbox::checkFileSize(16777216); }), std::nullopt);
  EXPECT_EQ(failureOf([] { greetbox::checkFileSize(16777217); }, &what),
            Failure::kUsage);
  EXPECT_NE(what.find("1 to 16777216 bytes"), std::string::npos) << what;
}

}  // namespace
}  // namespace client_test
