// The sample card's greeting is the project's own: the generator makes it,
// and it plays as a greeting without being taken for a digit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dtmf.h"
#include "sample_greeting.h"
#include "sound_file.h"

namespace {

TEST(SampleCard, GreetingIsTheGeneratorsOutput) {
  greetbox::Pcm card;
  std::string error;
  ASSERT_TRUE(greetbox::readWav(
      std::string(GREETBOX_SAMPLE_CARD) + "/greeting.wav", card, error))
      << error;
  greetbox::Pcm made = device::sampleGreeting();
  EXPECT_EQ(card.channels, 1);
  EXPECT_EQ(card.rate, 44100);
  ASSERT_EQ(card.samples.size(), made.samples.size());
  // Another maths library may round a sample the other way.
  for (size_t i = 0; i < made.samples.size(); ++i)
    ASSERT_LE(std::abs(card.samples[i] - made.samples[i]), 1) << "sample " << i;
}

TEST(SampleCard, GreetingSoundsAndIsNoDigit) {
  greetbox::Pcm made = device::sampleGreeting();
  greetbox::Timeline t = greetbox::analyze(made);
  EXPECT_TRUE(t.bursts.empty());
  ASSERT_EQ(t.sounds.size(), 1u);
  EXPECT_NEAR(t.sounds[0].end - t.sounds[0].start, 1.5, 0.05);
  EXPECT_GT(t.peakLeft, 8000);   // well audible
  EXPECT_LT(t.peakLeft, 32767);  // and never clipped
}

}  // namespace
