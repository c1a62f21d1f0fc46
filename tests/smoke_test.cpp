// End to end through the board: a greeting with its digit, from the host's
// bytes to the USB stream.
#include <gtest/gtest.h>

#include <cmath>

#include "dtmf.h"
#include "greetbox.h"
#include "harness.h"

namespace harness {
namespace {

class Smoke : public FirmwareTest {};

TEST_F(Smoke, PingAnswersAfterStartUp) {
  powerUp();
  b().send("P", ms(1000));
  b().runUntil(ms(1100));
  ASSERT_EQ(b().replyText(), "p");
  EXPECT_EQ(state, IDLE);
}

TEST_F(Smoke, EveryPowerUpStartsFromTheDefaults) {
  for (int i = 0; i < 3; ++i) {
    powerUp();
    b().runUntil(ms(400));
    EXPECT_EQ(activeDigit, '9');
    b().send("D#", ms(1000));
    b().runUntil(ms(1100));
    EXPECT_EQ(b().replyText(), "d");
    EXPECT_EQ(activeDigit, '#');
  }
}

TEST_F(Smoke, GreetingThenThreeBurstsOfNine) {
  greetbox::Pcm g;
  g.channels = 1;
  g.samples.resize(44100 / 2);  // half a second of a 440 Hz tone
  for (size_t i = 0; i < g.samples.size(); ++i)
    g.samples[i] =
        static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
  card.write("greeting.wav", greetbox::wavBytes(g));
  powerUp();
  b().send("G", ms(3000));
  b().runUntil(ms(8000));
  EXPECT_EQ(state, IDLE);
  EXPECT_EQ(b().conflicts(), 0u);
  greetbox::Timeline t = greetbox::analyze(toPcm(b().stream()));
  ASSERT_EQ(t.bursts.size(), 3u);
  for (const auto& burst : t.bursts) {
    EXPECT_EQ(burst.digit, '9');
    EXPECT_NEAR(burst.end - burst.start, 0.600, 0.003);
  }
  EXPECT_NEAR(t.bursts[1].start - t.bursts[0].end, 0.120, 0.003);
  ASSERT_GE(t.sounds.size(), 4u);
  EXPECT_NEAR(t.sounds[0].start, 3.0, 0.01);
  EXPECT_NEAR(t.sounds[0].end, 3.5, 0.01);
  EXPECT_NEAR(t.bursts[0].start - t.sounds[0].end, 1.0, 0.01);
}

}  // namespace
}  // namespace harness
