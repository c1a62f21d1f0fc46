// The board halts the firmware wherever it is: a power loss or the loader's
// restart stops it inside the platform call it is in (a read that waits for
// the host, a card operation of an upload, the player opening its file),
// unwinding through the firmware's and the audio library's frames. The
// board reports why and when, the firmware does nothing more, and the next
// board in the same process starts it afresh.
#include <gtest/gtest.h>

#include "probe.h"

namespace harness {
namespace {

// When the command's bytes have reached the firmware: sent at 1000 ms.
constexpr Micros kArrived = ms(1000) + 10;
const sim::CardLatency kLatency;

struct HaltCase {
  const char* name;
  std::string send;  // at 1000 ms
  Micros haltAt;
  bool loader = false;  // the host sets 134 baud; else the power goes
  State state = IDLE;   // the firmware's when it halts
  size_t cardOps = 0;   // card operations done by then (after start-up's)
};

// The name's bytes never come: the firmware waits in its read.
const std::string kNameCut = cmdF("abcde").substr(0, 5);

void PrintTo(const HaltCase& c, std::ostream* os) { *os << c.name; }

class Halt : public FirmwareTest,
             public ::testing::WithParamInterface<HaltCase> {};

TEST_P(Halt, StopsTheFirmwareInsideAPlatformCallAndTheNextBoardStartsAfresh) {
  const HaltCase& c = GetParam();
  card.write("greeting.wav", sineWav(400, 8000, 500));
  powerUp();
  PassLog log(b());
  b().send(c.send, ms(1000));
  if (c.loader)
    b().setLineRate(134, c.haltAt);
  else
    b().powerOffAt(c.haltAt);
  boot();
  const size_t startUpOps = b().cardEvents().size();
  b().runUntil(ms(3000));

  ASSERT_TRUE(b().halted());
  EXPECT_EQ(b().haltReason(), c.loader ? sim::HaltReason::LoaderRestart
                                       : sim::HaltReason::PowerOff);
  EXPECT_EQ(b().now(), c.haltAt);
  EXPECT_EQ(b().cardEvents().size() - startUpOps, c.cardOps);
  EXPECT_EQ(state, c.state);
  EXPECT_TRUE(b().replies().empty());
  // Nothing of the firmware runs on a halted board.
  const size_t passes = log.passes.size();
  b().runUntil(ms(4000));
  EXPECT_EQ(log.passes.size(), passes);

  powerUp();
  b().send("P", ms(1000));
  b().runUntil(ms(1100));
  EXPECT_EQ(b().replyText(), "p");
  EXPECT_STREQ(activeFile, "greeting.wav");
  EXPECT_EQ(state, IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Halt,
    ::testing::Values(
        HaltCase{.name = "PowerLostInAReadThatWaits",
                 .send = kNameCut,
                 .haltAt = ms(1500)},
        HaltCase{.name = "LoaderRestartInAReadThatWaits",
                 .send = kNameCut,
                 .haltAt = ms(1500),
                 .loader = true},
        // Half way through the open of the upload's job, after the look for
        // an unfinished upload (two existence tests a slot), the test for
        // an old file and two for the slot's journal.
        HaltCase{.name = "PowerLostInACardOperationOfAnUpload",
                 .send = cmdW("up.bin", std::string(2000, 'x')),
                 .haltAt = kArrived +
                           (2 * protocol::UPLOAD_SLOTS + 3) * kLatency.exists +
                           kLatency.open / 2,
                 .cardOps = 2 * protocol::UPLOAD_SLOTS + 3},
        // Half way through the player's open of the greeting, after the
        // firmware's existence test: inside the audio library.
        HaltCase{.name = "PowerLostWhileThePlayerOpensItsFile",
                 .send = "G",
                 .haltAt = kArrived + kLatency.exists + kLatency.open / 2,
                 .cardOps = 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harness
