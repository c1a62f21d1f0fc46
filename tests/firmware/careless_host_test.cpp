// Hosts that send what the device must not act on: an upload header refused
// for its form followed by everything it announced, an upload whose name
// holds a zero byte, and a host that closes the port in the middle of a
// command before another one opens it. Through the serial bytes: the
// replies each host receives and when, the settings, the sequencer and the
// card afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "probe.h"

namespace harness {
namespace {

constexpr Micros kT0 = ms(1000);

// A card with a file the tests must leave alone, and what it held.
class CarelessHost : public FirmwareTest {
 protected:
  void SetUp() override {
    card.write("up.bin", old);
    card.write("greeting.wav", sineWav(400, 8000, 200));
    before = card.list();
  }
  // The settings, the sequencer and the card as the host found them.
  void expectNothingActed(const PassLog& log) {
    EXPECT_STREQ(activeFile, "greeting.wav");
    EXPECT_EQ(activeDigit, '9');
    EXPECT_EQ(greetingVolume, 0.7f);
    EXPECT_TRUE(log.plays.empty());
    EXPECT_EQ(state, IDLE);
    EXPECT_TRUE(card.read("up.bin") == old);
    EXPECT_EQ(card.list(), before);
    EXPECT_EQ(b().openFiles(), 0u);
  }
  // No card operation from `t` on.
  void expectCardUntouchedFrom(Micros t) {
    for (const sim::CardEvent& e : b().cardEvents())
      EXPECT_LT(e.t, t) << sim::cardOpName(e.op) << " " << e.name;
  }

  const std::vector<uint8_t> old = noise(3000, 3);
  std::vector<std::string> before;
};

// ---- A refused header: "E" right after the field, then what it announced
// is dropped while the host goes on sending it ----

struct Send {
  Micros after;  // from kT0
  std::string bytes;
};

struct RefusedCase {
  const char* name;
  std::vector<Send> sends;  // the first one holds the offending field
  size_t fieldEnd;          // bytes of the first send up to that field
  std::string replies;
  Micros pingAnsweredAt;  // the send after kT0 whose "P" gets the "p"
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedHeader : public CarelessHost,
                      public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedHeader, AnswersAtOnceAndDropsWhatItAnnounced) {
  const RefusedCase& c = GetParam();
  powerUp();
  PassLog log(b());
  for (const Send& s : c.sends) b().send(s.bytes, kT0 + s.after);
  b().runUntil(kT0 + c.sends.back().after + ms(100));

  ASSERT_EQ(b().replyText(), c.replies);
  // "E" as soon as the field is in: the bytes reach the port 10 us a packet
  // of 512.
  const Micros fieldIn = kT0 + 10 * ((c.fieldEnd + 511) / 512);
  EXPECT_LT(writtenAt(b().replies()[0]), fieldIn + 100);
  if (c.replies.size() > 1) {
    const Micros p = b().replies().back().t;
    EXPECT_GT(p, kT0 + c.pingAnsweredAt);
    EXPECT_LT(p, kT0 + c.pingAnsweredAt + ms(1));
  }
  expectNothingActed(log);
  expectCardUntouchedFrom(kT0);
  EXPECT_FALSE(card.exists("evil.bin"));
}

const std::string kSizeTooLarge = cmdWHeader("up.bin", 16777217);

INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedHeader,
    ::testing::Values(
        // The name's bytes by the length, then the size, then the contents.
        RefusedCase{"NameLengthZero",
                    {{0, "W" + le16(0) + le32(300) + commandLetters(300)},
                     {ms(10), "P"}},
                    3,
                    "Ep",
                    ms(10)},
        RefusedCase{"NameLength64",
                    {{0, "W" + le16(64) + commandLetters(64) + le32(700) +
                             commandLetters(700)},
                     {ms(10), "P"}},
                    3,
                    "Ep",
                    ms(10)},
        RefusedCase{"NameLength65535AndSizeZero",
                    {{0, "W" + le16(65535) + commandLetters(65535) + le32(0)},
                     {ms(10), "P"}},
                    3,
                    "Ep",
                    ms(10)},
        // A size of 0 announces no contents: what follows is commands.
        RefusedCase{
            "SizeZero", {{0, cmdWHeader("up.bin", 0) + "PP"}}, 11, "Epp", 0},
        // A 17.6 MB file sent by a plain serial program: all of what comes
        // is dropped; the host stops, and once it has been quiet for the
        // quiet time its next "P" is a command.
        RefusedCase{
            "SizeAboveTheLargestFromAPlainProgram",
            {{0, cmdWHeader("big.wav", 17600000) + commandLetters(300000)},
             {ms(2500), "P"}},
            14,
            "Ep",
            ms(2500)},
        // Pauses shorter than the quiet time keep the drain going...
        RefusedCase{"PausesBelowTheQuietTime",
                    {{0, kSizeTooLarge + "xx"},
                     {ms(1900), "PG"},
                     {ms(3800), "PG"},
                     {ms(6000), "P"}},
                    11,
                    "Ep",
                    ms(6000)},
        // ...and one longer ends it.
        RefusedCase{"PauseAboveTheQuietTime",
                    {{0, kSizeTooLarge + "xx"}, {ms(2100), "P"}},
                    11,
                    "Ep",
                    ms(2100)},
        // A host that stops before the size: the drain ends all the same.
        RefusedCase{
            "NameLength70AndNothingMore",
            {{0, "W" + le16(70) + std::string(70, 'P')}, {ms(2100), "P"}},
            3,
            "Ep",
            ms(2100)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A name with a zero byte inside: the size is taken, the contents
// dropped, then "E"; the card is never touched ----

class ZeroInName : public CarelessHost,
                   public ::testing::WithParamInterface<std::string> {};

TEST_P(ZeroInName, DropsTheContentsAndRefusesTheUpload) {
  const std::string name = GetParam();
  const std::string contents = commandLetters(1300);
  const std::string all = cmdW(name, contents);
  powerUp();
  PassLog log(b());
  b().send(all, kT0);
  b().send("P", kT0 + ms(10));
  b().runUntil(kT0 + ms(100));

  ASSERT_EQ(b().replyText(), "Ep");
  // Answered once the last content byte was read, not before.
  const Micros lastIn = kT0 + 10 * ((all.size() + 511) / 512);
  EXPECT_GE(writtenAt(b().replies()[0]), lastIn);
  EXPECT_EQ(log.passes.back().consumed, all.size() + 1);
  expectNothingActed(log);
  expectCardUntouchedFrom(kT0);
}

INSTANTIATE_TEST_SUITE_P(Names, ZeroInName,
                         ::testing::Values(std::string("up.bin\0.bak", 11),
                                           std::string("greeting.wav\0", 13),
                                           std::string("\0", 1),
                                           std::string("sub/\0up.bin", 11)),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : info.param)
                             n += std::isalnum(static_cast<unsigned char>(ch))
                                      ? ch
                                      : '_';
                           return "Name_" + n;
                         });

// ---- A host that closes the port in the middle of a command, then another
// that opens it: the command is abandoned at once, and nothing the next host
// sends is taken for the old command's ----

struct LeaveCase {
  const char* name;
  std::string first;    // sent at kT0
  Micros closesAt;      // from kT0: the first host closes the port
  std::string second;   // sent once the next host has opened the port
  std::string replies;  // all the hosts receive
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class HostLeaves : public CarelessHost,
                   public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(HostLeaves, AbandonsTheCommandAndServesTheNextHost) {
  const LeaveCase& c = GetParam();
  powerUp();
  PassLog log(b());
  b().send(c.first, kT0);
  // As a client closing a pseudo-terminal: DTR off, and once the board has
  // every byte it sent, the device deconfigured; the next one configures it
  // and opens the port.
  b().closePort(kT0 + c.closesAt);
  b().unconfigure(kT0 + c.closesAt + ms(5));
  const Micros next = kT0 + ms(50);
  b().configure(next);
  b().openPort(next);
  b().send(c.second, next + ms(10));
  b().runUntil(next + ms(100));

  EXPECT_EQ(b().replyText(), c.replies);
  // The next host is answered at once: nothing waits for a time-out.
  ASSERT_FALSE(b().replies().empty());
  EXPECT_LT(b().replies().back().t, next + ms(11));
  expectNothingActed(log);
  for (const std::string& f : card.list()) EXPECT_FALSE(isUploadFile(f)) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HostLeaves,
    ::testing::Values(
        // The rest of the contents would complete the upload with "D".
        LeaveCase{"UploadInItsContents",
                  cmdWHeader("up.bin", 2048) + std::string(1000, 'x'), ms(5),
                  std::string(1048, 'x') + "P", "p"},
        // A client that writes and closes at once (printf > PORT): its
        // bytes are read first, then the close is seen.
        LeaveCase{"UploadClosedRightAfterWriting",
                  cmdWHeader("up.bin", 2048) + std::string(1000, 'x'), 0,
                  std::string(1048, 'x') + "P", "p"},
        // Would complete the name "abcdef", size 3, contents "xyz".
        LeaveCase{"UploadInItsName", "W" + le16(6) + "ab", ms(5),
                  "cdef" + le32(3) + "xyzP", "p"},
        LeaveCase{"UploadInItsSize", "W" + le16(2) + "ab\x03", ms(5),
                  std::string("\0\0\0xyzP", 7), "p"},
        LeaveCase{"SelectInItsName", "F" + le16(5) + "ab", ms(5), "xyzP", "p"},
        LeaveCase{"DigitNeverSent", "D", ms(5), "5P", "p"},
        LeaveCase{"VolumeNeverSent", "V", ms(5), "\x10P", "p"},
        // The drain after a refused header ends with the host: the next
        // one's "P" is answered at once, not after the quiet time.
        LeaveCase{"DrainAfterARefusedSize", kSizeTooLarge + "xx", ms(5), "P",
                  "Ep"},
        LeaveCase{
            "DrainOfANameWithAZeroByte",
            cmdWHeader(std::string("a\0b", 3), 2048) + std::string(100, 'x'),
            ms(5), "xyzP", "p"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that never raised DTR (it configured the device but never opened
// the port) is no host that left: its reads wait for their time-outs.
TEST_F(CarelessHost, ReadsOfAHostThatNeverOpenedThePortStillWait) {
  Options o;
  o.hostOpens = false;
  powerUp(o);
  b().configure(ms(100));
  b().send("D", kT0);
  b().send("5", kT0 + ms(500));
  b().openPort(kT0 + ms(2000));
  b().runUntil(kT0 + ms(2100));
  EXPECT_EQ(b().replyText(), "d");
  EXPECT_EQ(activeDigit, '5');
}

}  // namespace
}  // namespace harness
