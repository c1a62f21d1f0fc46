// The upload's fault matrix: every way the device can fail once it has taken
// the size, each over an existing greeting, with contents made of command
// letters. For each: the single reply and when, the card afterwards (the old
// file byte-identical, nothing of the upload's own left), and that no content
// byte acted as a command (settings, sequencer, tones, no other reply).
#include <gtest/gtest.h>

#include <algorithm>

#include "probe.h"

namespace harness {
namespace {

// The job's record: "greeting.wav", a zero byte and the size.
constexpr int64_t kJobBytes = 12 + 1 + 4;

// Write calls into the temporary file.
size_t contentWrites(const sim::Board& b) {
  size_t n = 0;
  std::string opened;
  for (const sim::CardEvent& e : b.cardEvents()) {
    if (e.op == sim::CardOp::Open) opened = e.name;
    if (e.op == sim::CardOp::Write && isUploadFile(opened) &&
        opened.ends_with(protocol::UPLOAD_TMP_EXT))
      ++n;
  }
  return n;
}

struct FaultCase {
  const char* name;
  std::string target;
  size_t chunks;  // contents: this many chunks of command letters
  int gapMs;      // between the chunks' sends; 0: all in one write
  size_t writes;  // write calls into the temporary file, the failing one too
  bool card = true;
  sim::CardFaults faults = {};
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class UploadFault : public FirmwareTest,
                    public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UploadFault, DrainsTheContentsAnswersOnceAndKeepsTheOldFile) {
  const FaultCase& c = GetParam();
  const std::vector<uint8_t> old = sineWav(400, 8000, 300);
  card.write("greeting.wav", old);
  card.mkdir("sub");
  card.write("sub/a.bin", "in the folder");
  const std::vector<std::string> before = card.list();
  Options o;
  o.card = c.card;
  o.faults = c.faults;
  powerUp(o);
  PassLog log(b());
  ToneLog tones(b());
  const std::string contents = commandLetters(c.chunks * 512);
  const std::string all =
      cmdWHeader(c.target, static_cast<uint32_t>(contents.size())) + contents;
  const Micros t0 = ms(1000);
  if (c.gapMs == 0) {
    b().send(all, t0);
  } else {
    size_t head = all.size() - contents.size() + 512;
    b().send(all.substr(0, head), t0);
    for (size_t k = 1; k < c.chunks; ++k)
      b().send(all.substr(head + (k - 1) * 512, 512), t0 + ms(c.gapMs) * k);
  }
  const Micros lastSent = t0 + ms(c.gapMs) * (c.chunks - 1);
  ASSERT_TRUE(b().runUntil([&] { return !b().replies().empty(); },
                           lastSent + ms(20000)));
  EXPECT_EQ(b().replyText(), "E");
  EXPECT_GE(writtenAt(b().replies()[0]), lastSent);
  EXPECT_EQ(log.passes.back().consumed, all.size());
  EXPECT_EQ(contentWrites(b()), c.writes);

  EXPECT_TRUE(card.read("greeting.wav") == old);
  EXPECT_EQ(card.list(), before);
  EXPECT_EQ(b().openFiles(), 0u);
  EXPECT_STREQ(activeFile, "greeting.wav");
  EXPECT_EQ(activeDigit, '9');
  EXPECT_EQ(greetingVolume, 0.7f);
  EXPECT_TRUE(log.plays.empty());
  EXPECT_TRUE(tones.changes.empty());
  for (const PassRecord& p : log.passes) ASSERT_EQ(p.state, IDLE);

  b().send("P", now() + ms(5));
  b().runFor(ms(20));
  EXPECT_EQ(b().replyText(), "Ep");
}

// Write call 0 is the job's; write-open 0 is the job's, 1 the try of the
// old file's name aside, 2 the temporary file's.
INSTANTIATE_TEST_SUITE_P(
    Matrix, UploadFault,
    ::testing::Values(
        FaultCase{"FullBeforeTheJobFile", "greeting.wav", 4, 0, 0, true,
                  sim::CardFaults{.fullAfterBytes = 0}},
        FaultCase{"FullBeforeTheFirstChunk", "greeting.wav", 4, 0, 1, true,
                  sim::CardFaults{.fullAfterBytes = kJobBytes}},
        FaultCase{"FullInsideTheFirstChunk", "greeting.wav", 4, 0, 1, true,
                  sim::CardFaults{.fullAfterBytes = kJobBytes + 100}},
        FaultCase{"FullAfterTheFirstChunk", "greeting.wav", 4, 0, 2, true,
                  sim::CardFaults{.fullAfterBytes = kJobBytes + 512}},
        FaultCase{"FullInsideTheSecondChunk", "greeting.wav", 4, 0, 2, true,
                  sim::CardFaults{.fullAfterBytes = kJobBytes + 700}},
        FaultCase{"FullAtTheLastChunk", "greeting.wav", 4, 0, 4, true,
                  sim::CardFaults{.fullAfterBytes = kJobBytes + 3 * 512}},
        FaultCase{"FullOneByteShortOfTheEnd", "greeting.wav", 4, 0, 4, true,
                  sim::CardFaults{.fullAfterBytes = kJobBytes + 4 * 512 - 1}},
        FaultCase{"JobFileWriteFails", "greeting.wav", 4, 0, 0, true,
                  sim::CardFaults{.failWritesFrom = 0}},
        FaultCase{"FirstChunkWriteFails", "greeting.wav", 4, 0, 1, true,
                  sim::CardFaults{.failWritesFrom = 1}},
        FaultCase{"SecondChunkWriteFails", "greeting.wav", 4, 0, 2, true,
                  sim::CardFaults{.failWritesFrom = 2}},
        FaultCase{"JobFileCreateRefused", "greeting.wav", 4, 0, 0, true,
                  sim::CardFaults{.refuseOpensFrom = 0}},
        FaultCase{"NameAsideRefused", "greeting.wav", 4, 0, 0, true,
                  sim::CardFaults{.refuseOpensFrom = 1}},
        FaultCase{"CreateRefused", "greeting.wav", 4, 0, 0, true,
                  sim::CardFaults{.refuseOpensFrom = 2}},
        // The contents are complete; the step to the commit is refused.
        FaultCase{"RenameRefused", "greeting.wav", 4, 0, 4, true,
                  sim::CardFaults{.failRename = true}},
        FaultCase{"NoCard", "greeting.wav", 4, 0, 0, false},
        FaultCase{"FolderMissing", "nodir/greeting.wav", 4, 0, 0},
        // The temporary file takes the contents; the name fails at the end.
        FaultCase{"NameTheCardRefuses", "bad:name.wav", 4, 0, 4},
        FaultCase{"TargetIsAFolder", "sub", 4, 0, 4},
        FaultCase{"ReservedTemporaryName", "sub/~GreetBox-Upload0.TMP", 4, 0,
                  0},
        FaultCase{"ReservedJobName", uploadFile(protocol::UPLOAD_JOB_EXT, 3), 4,
                  0, 0},
        FaultCase{"ReservedMarkerName",
                  uploadFile(protocol::UPLOAD_CMT_EXT) + ". ", 4, 0, 0},
        FaultCase{"ReservedPrefixAlone", "~greetbox-UPLOAD", 4, 0, 0},
        // A slow host keeps every chunk under its limit; the overall limit
        // passes with the sixth chunk.
        FaultCase{"LimitBeforeTheLastChunk", "greeting.wav", 8, 14000, 6},
        FaultCase{"LimitWithTheLastChunk", "greeting.wav", 6, 14000, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harness
