#include <gtest/gtest.h>

#include "board.h"
#include "firmware_image.h"
#include "greetbox.h"

TEST(Smoke, PingAnswersAfterStartUp) {
  sim::Board b(sim::firmwareProgram());
  b.configure(sim::ms(100));
  b.openPort(sim::ms(150));
  b.send("P", sim::ms(1000));
  b.runUntil(sim::ms(1100));
  ASSERT_EQ(b.replyText(), "p");
  EXPECT_EQ(state, IDLE);
}

TEST(Smoke, FreshBoardEachTime) {
  for (int i = 0; i < 3; ++i) {
    sim::Board b(sim::firmwareProgram());
    b.configure(sim::ms(100));
    b.openPort(sim::ms(150));
    b.runUntil(sim::ms(400));
    EXPECT_EQ(activeDigit, '9');
    b.send("D#", sim::ms(1000));
    b.runUntil(sim::ms(1100));
    EXPECT_EQ(b.replyText(), "d");
    EXPECT_EQ(activeDigit, '#');
  }
}
