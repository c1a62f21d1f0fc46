// The program driver's start-up and the millisecond clock, across the
// counter's wrap.
#include <cstdint>
#include <vector>

#include "stand_in.h"

namespace platformtest {
namespace {

class Clock : public BoardTest {};

TEST_F(Clock, DriverBringsUsbUpThenRunsStaticInitSetupAndLoop) {
  std::vector<std::pair<char, uint32_t>> calls;
  StandIn::staticInit = [&] { calls.push_back({'i', millis()}); };
  StandIn::setup = [&] { calls.push_back({'s', millis()}); };
  StandIn::loop = [&] {
    if (calls.back().first != 'l') calls.push_back({'l', millis()});
  };
  powerUp();
  b().configure(ms(5));  // the host can only configure once USB is up
  b().runUntil(ms(19));
  EXPECT_FALSE(b().serialConfigured());
  b().runUntil(ms(20));
  EXPECT_TRUE(b().serialConfigured());
  EXPECT_TRUE(calls.empty());
  b().runUntil(ms(1000));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair('i', uint32_t{300}));
  EXPECT_EQ(calls[1], std::make_pair('s', uint32_t{300}));
  EXPECT_EQ(calls[2].first, 'l');
  EXPECT_GE(b().passes(), 700u) << "loop runs over and over";
}

TEST_F(Clock, DelayLetsVirtualTimePass) {
  uint32_t before = 0, after = 0;
  StandIn::setup = [&] {
    before = micros();
    delay(25);
    after = micros();
  };
  powerUp();
  b().runPasses(1);
  EXPECT_EQ(after - before, 25000u);
}

// Something that runs like an interrupt (a host event here) may itself let
// time pass; what falls due meanwhile runs after it.
TEST_F(Clock, TimeCanPassInsideAnEvent) {
  uint32_t inside = 0;
  powerUp();
  b().at(ms(500), [&] {
    const uint32_t t0 = micros();
    delay(3);
    yield();
    inside = micros() - t0;
  });
  b().runUntil(ms(600));
  EXPECT_GE(inside, 3000u);
  EXPECT_LE(inside, 3001u);
  EXPECT_GE(b().now(), ms(600));
  EXPECT_FALSE(b().halted());
}

// The counter starts 1000 ms before its wrap, so it wraps 1 s after reset.
TEST_F(Clock, MillisWrapsAt2To32AndElapsedMillisStaysRight) {
  constexpr uint32_t kStart = 0xFFFFFFFFu - 999;
  uint32_t atInit = 0, last = 0, biggestStep = 0, steps = 0;
  bool wrapped = false;
  std::optional<elapsedMillis> sinceSetup, sinceRestart;
  std::vector<std::pair<uint32_t, uint32_t>> readings;  // (millis, elapsed)
  StandIn::staticInit = [&] { atInit = millis(); };
  StandIn::setup = [&] {
    sinceSetup.emplace();
    sinceRestart.emplace();
    last = millis();
  };
  StandIn::loop = [&] {
    const uint32_t now = millis();
    biggestStep = std::max(biggestStep, now - last);
    wrapped |= now < last;
    last = now;
    ++steps;
    if (*sinceRestart >= 400 && readings.empty()) {
      *sinceRestart = 0;  // restarted at 700 ms after reset, before the wrap
      readings.push_back({now, *sinceSetup});
    }
    if (readings.size() == 1 && *sinceRestart >= 600)  // 1300 ms after reset
      readings.push_back({now, *sinceRestart});
  };
  sim::BoardConfig cfg;
  cfg.clockStartMs = kStart;
  powerUp(cfg);
  b().runUntil(ms(1500));
  EXPECT_EQ(atInit, kStart + 300);
  EXPECT_TRUE(wrapped);
  EXPECT_LE(biggestStep, 1u) << "no jump across the wrap";
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].first, kStart + 700);
  EXPECT_EQ(readings[0].second, 400u);
  EXPECT_EQ(readings[1].first, 300u);  // wrapped: 1300 ms after reset
  EXPECT_EQ(readings[1].second, 600u);
  EXPECT_EQ(b().millis(), 500u);
  EXPECT_EQ(static_cast<uint32_t>(*sinceSetup), 1200u);
}

}  // namespace
}  // namespace platformtest
