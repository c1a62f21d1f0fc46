// The USB serial port: receive buffers that hold the host back, replies and
// their timing, the wait when the host does not read, begin's wait rule and
// the loader restart at 134 baud.
#include <cstdint>
#include <vector>

#include "board_contract.h"
#include "stand_in.h"

namespace platformtest {
namespace {

class Serial : public BoardTest {
 protected:
  // A host that configures the device at 100 ms and opens the port at
  // 150 ms.
  void powerUpWithHost() {
    powerUp();
    b().configure(ms(100));
    b().openPort(ms(150));
  }
};

class ArrivalCount : public sim::Observer {
 public:
  void onSerialIn(const uint8_t*, size_t n, Micros) override { bytes += n; }
  size_t bytes = 0;
};

TEST_F(Serial, HostBytesWaitInOrderAndTheHostIsHeldBackMeanwhile) {
  const std::vector<uint8_t> sent = harness::noise(100000, 7);
  std::vector<uint8_t> got;
  StandIn::loop = [&] {
    if (micros() < ms(2000)) return;  // busy elsewhere until 2 s
    while (::Serial.available()) got.push_back(::Serial.read());
  };
  powerUpWithHost();
  ArrivalCount arrived;
  b().addObserver(&arrived);
  b().send(sent, ms(500));
  b().runUntil(ms(1990));
  EXPECT_EQ(arrived.bytes, 8u * 512);
  EXPECT_EQ(b().serialBytesWaiting(), 8u * 512);
  EXPECT_EQ(b().hostBytesPending(), sent.size() - 8 * 512);
  ASSERT_TRUE(
      b().runUntil([&] { return got.size() >= sent.size(); }, ms(3000)));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(b().hostBytesPending(), 0u);
  EXPECT_EQ(::Serial.read(), -1);
}

TEST_F(Serial, RepliesAreDroppedWhileTheDeviceIsNotConfigured) {
  std::vector<std::pair<char, size_t>> writes;
  StandIn::loop = [&] {
    for (auto [at, c] : {std::pair{ms(400), 'x'}, {ms(1010), 'y'}})
      if (micros() >= at && (writes.empty() || writes.back().first < c))
        writes.push_back({c, ::Serial.write(static_cast<uint8_t>(c))});
  };
  powerUp();
  b().configure(ms(1000));
  b().openPort(ms(1001));
  b().runUntil(ms(1200));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].second, 0u) << "not configured: dropped";
  EXPECT_EQ(writes[1].second, 1u);
  EXPECT_EQ(b().replyText(), "y");
}

TEST_F(Serial, AReplyReachesTheHost75MicrosecondsAfterTheLastWrite) {
  Micros pairAt = 0, singleAt = 0;
  StandIn::loop = [&] {
    if (!pairAt && micros() >= ms(1000)) {
      ::Serial.write('a');
      delayMicroseconds(50);
      ::Serial.write('b');  // restarts the timer
      pairAt = micros();
    } else if (!singleAt && micros() >= ms(1100)) {
      ::Serial.write('c');
      singleAt = micros();
    }
  };
  powerUpWithHost();
  b().runUntil(ms(1200));
  ASSERT_EQ(b().replyText(), "abc");
  EXPECT_EQ(b().replies()[0].t, pairAt + 75);
  EXPECT_EQ(b().replies()[1].t, pairAt + 75);
  EXPECT_EQ(b().replies()[2].t, singleAt + 75);
}

// With every transmit buffer full and the host not reading, a write waits
// up to 120 ms for one to free; after a drop, writes return at once until a
// buffer frees.
TEST_F(Serial, WhenTheHostDoesNotReadAWriteWaits120MsThenDrops) {
  struct Write {
    size_t result;
    uint32_t took;
  };
  std::vector<Write> writes;
  auto timedWrite = [&](const uint8_t* p, size_t n) {
    uint32_t t0 = micros();
    size_t r = ::Serial.write(p, n);
    writes.push_back({r, micros() - t0});
  };
  const std::vector<uint8_t> fill(4 * 2048, 'f');
  StandIn::loop = [&] {
    const uint32_t now = micros();
    const uint8_t d = 'd', z = 'z', w = 'w';
    if (writes.empty() && now >= ms(1000)) {
      timedWrite(fill.data(), fill.size());  // all four buffers
      timedWrite(&d, 1);                     // waits, then dropped
      timedWrite(&d, 1);                     // at once, dropped
    } else if (writes.size() == 3 && now >= ms(1500)) {
      timedWrite(&z, 1);  // the host reads again: goes through
      timedWrite(fill.data(), fill.size() - 1);
    } else if (writes.size() == 5 && now >= ms(2000)) {
      timedWrite(&w, 1);  // waits until the host reads again at 2050 ms
    }
  };
  powerUpWithHost();
  b().setHostReading(false, ms(900));
  b().setHostReading(true, ms(1400));
  b().setHostReading(false, ms(1450));
  b().setHostReading(true, ms(2050));
  b().runUntil(ms(2200));
  ASSERT_EQ(writes.size(), 6u);
  EXPECT_EQ(writes[0].result, fill.size());
  EXPECT_LT(writes[0].took, 1000u);
  EXPECT_EQ(writes[1].result, 0u);
  EXPECT_GE(writes[1].took, 120000u);
  EXPECT_LT(writes[1].took, 121000u);
  EXPECT_EQ(writes[2].result, 0u);
  EXPECT_EQ(writes[2].took, 0u);
  EXPECT_EQ(writes[3].result, 1u);
  EXPECT_EQ(writes[4].result, fill.size() - 1);
  EXPECT_EQ(writes[5].result, 1u);
  EXPECT_GE(writes[5].took, 49000u);
  EXPECT_LE(writes[5].took, 51000u);

  const std::string text = b().replyText();
  EXPECT_EQ(text, std::string(fill.begin(), fill.end()) + "z" +
                      std::string(fill.size() - 1, 'f') + "w");
  EXPECT_EQ(b().replies()[0].t, ms(1400)) << "held until the host read";
}

// The board contract's table of begin's waits.
using contract::BeginCase;

class Begin : public Serial, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(Begin, WaitsForTheHostAsLongAsTheRuleSays) {
  const BeginCase& c = GetParam();
  uint32_t began = 0, ended = 0;
  StandIn::setup = [&] {
    began = micros();
    ::Serial.begin(115200);
    ended = micros();
  };
  powerUp();
  if (c.configureAt) b().configure(*c.configureAt);
  if (c.openAt) b().openPort(*c.openAt);
  if (c.linesAgainAt) b().setControlLines(true, false, *c.linesAgainAt);
  b().runUntil([&] { return b().setupDone(); }, ms(5000));
  ASSERT_TRUE(b().setupDone());
  EXPECT_EQ(began, ms(300));
  const double waited = (ended - began) / 1000.0;
  EXPECT_GE(waited, c.minMs);
  EXPECT_LE(waited, c.maxMs);
}

INSTANTIATE_TEST_SUITE_P(Hosts, Begin, ::testing::ValuesIn(contract::kBegins),
                         [](const auto& info) { return info.param.label; });

TEST_F(Serial, SettingTheLineRateTo134RestartsIntoTheLoader) {
  uint64_t passesAt1200 = 0;
  StandIn::loop = [&] {};
  powerUpWithHost();
  b().setLineRate(9600, ms(500));
  b().setLineRate(134, ms(1000));
  b().runUntil(ms(900));
  EXPECT_FALSE(b().halted());
  EXPECT_EQ(b().lineRate(), 9600u);
  b().runUntil(ms(1200));
  ASSERT_TRUE(b().halted());
  EXPECT_EQ(b().haltReason(), sim::HaltReason::LoaderRestart);
  EXPECT_EQ(b().now(), ms(1000));
  passesAt1200 = b().passes();
  b().runUntil(ms(2000));
  EXPECT_EQ(b().passes(), passesAt1200) << "the program no longer runs";
  EXPECT_EQ(b().now(), ms(1000));
}

}  // namespace
}  // namespace platformtest
