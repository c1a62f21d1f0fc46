// The command link from the host's side: which pass handles which byte,
// what each command answers and when, and what the settings commands leave
// in the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "probe.h"

namespace harness {
namespace {

// Bytes with zeros inside, as written.
template <size_t N>
std::string raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// ---- Dispatch: what each pass of loop does with the bytes that wait ----

// A command byte is read only to be handled at once, so the bytes each
// pass has read show what it handled.
struct PassExpect {
  size_t consumed;  // bytes read by the end of this pass
  State state;      // after it
  std::optional<bool> trailing = std::nullopt;
};

struct DispatchCase {
  const char* name;
  std::string bytes;               // sent in one write
  std::vector<PassExpect> passes;  // from the first pass that reads them
  std::string replies;
  size_t plays;  // starts of the player
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatch : public FirmwareTest,
                 public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, HandlesPingsAndOneCommandPerPass) {
  const DispatchCase& c = GetParam();
  card.write("greeting.wav", sineWav(400, 8000, 500));
  powerUp();
  PassLog log(b());
  const Micros t0 = ms(1000);
  b().send(c.bytes, t0);
  b().runUntil(t0 + ms(50));

  const size_t first = log.passReading(1);
  ASSERT_LT(first + c.passes.size(), log.passes.size());
  for (size_t k = 0; k < c.passes.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "pass " << k);
    const PassRecord& p = log.passes[first + k];
    EXPECT_EQ(p.consumed, c.passes[k].consumed);
    EXPECT_EQ(p.state, c.passes[k].state);
    if (c.passes[k].trailing) {
      EXPECT_EQ(p.trailing, *c.passes[k].trailing);
    }
  }
  EXPECT_EQ(b().replyText(), c.replies);
  EXPECT_EQ(log.plays.size(), c.plays);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Dispatch,
    ::testing::Values(
        DispatchCase{"ThreePingsInOneCall", "PPP", {{3, IDLE}}, "ppp", 0},
        DispatchCase{"PingThenGreeting", "PG", {{2, PLAYING_GREETING}}, "p", 1},
        DispatchCase{"GreetingThenPingInTheNextPass",
                     "GP",
                     {{1, PLAYING_GREETING}, {2, PLAYING_GREETING}},
                     "p",
                     1},
        DispatchCase{
            "GreetingThenGreetingWithoutDigit",
            "GA",
            {{1, PLAYING_GREETING, true}, {2, PLAYING_GREETING, false}},
            "",
            2},
        DispatchCase{"NoiseBeforeAPingIsDropped",
                     raw("g\r\nX\0\xffP"),
                     {{7, IDLE}},
                     "p",
                     0},
        DispatchCase{"NoiseBeforeACommandIsDropped",
                     raw("g\r\nX\0\xffM"),
                     {{7, DTMF_ON}},
                     "",
                     0},
        DispatchCase{"SequenceCommandsAreNotAnswered",
                     "MSP",
                     {{1, DTMF_ON}, {2, IDLE}, {3, IDLE}},
                     "p",
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Timed reads: one reply each, at the moment the limit is passed ----

struct TimedCase {
  const char* name;
  std::string first;  // at t0
  Micros laterAt;     // after t0; 0: nothing more
  std::string later;
  std::string replies;
  double replyMs;  // when the first reply is written, after t0
  const char* file = "greeting.wav";  // activeFile afterwards
};

void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }

class TimedRead : public FirmwareTest,
                  public ::testing::WithParamInterface<TimedCase> {};

TEST_P(TimedRead, AnswersOnceWhenTheBytesOrTheTimeRunOut) {
  const TimedCase& c = GetParam();
  powerUp();
  const Micros t0 = ms(1000);
  b().send(c.first, t0);
  if (c.laterAt) b().send(c.later, t0 + c.laterAt);
  b().runUntil(t0 + ms(20000));
  ASSERT_EQ(b().replyText(), c.replies);
  // Bytes arrive 10 us after they are sent; each read starts in the pass
  // that takes the command byte, so its limit ends on a millisecond tick.
  const Micros at = writtenAt(b().replies()[0]);
  const Micros want = t0 + static_cast<Micros>(c.replyMs * 1000);
  EXPECT_GE(at, want);
  EXPECT_LE(at, want + 100);
  EXPECT_STREQ(activeFile, c.file);
  EXPECT_TRUE(std::none_of(b().cardEvents().begin(), b().cardEvents().end(),
                           [&](const sim::CardEvent& e) { return e.t >= t0; }));
}

// Each limit is passed at the first poll after limit + 1 ms on the clock.
INSTANTIATE_TEST_SUITE_P(
    Limits, TimedRead,
    ::testing::Values(
        TimedCase{"DigitNeverComes", "D", 0, "", "e", 1001},
        TimedCase{"VolumeNeverComes", "V", 0, "", "e", 1001},
        TimedCase{"DigitAtTheLimitIsTaken", "D", 1000500, "5", "d", 1000.51},
        TimedCase{"ByteAfterTheLimitIsACommand", "D", 1001500, "P", "ep", 1001},
        TimedCase{"NameLengthNeverComes", "F\x05", 0, "", "e", 8001},
        // The name's limit counts from the start of its read, not from the
        // last byte that came.
        TimedCase{"NameStopsPartWay", raw("F\x05\0ab"), 5000000, "c", "e",
                  8001},
        TimedCase{"NameAtItsLimitIsTaken", raw("F\x03\0ab"), 8000500, "c", "f",
                  8000.51, "abc"},
        TimedCase{"UploadNameLengthNeverComes", "W", 0, "", "E", 8001},
        TimedCase{"UploadNameStopsPartWay", raw("W\x06\0up"), 0, "", "E", 8001},
        TimedCase{"UploadSizeStopsPartWay", raw("W\x06\0up.bin\x10\0"), 0, "",
                  "E", 8001}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "F": the active greeting's name ----

struct NameCase {
  const char* name;
  std::string bytes;
  std::string replies;
  std::string file;    // activeFile up to and with its terminator
  const char* played;  // what a start then plays; nullptr: nothing
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class SetName : public FirmwareTest,
                public ::testing::WithParamInterface<NameCase> {};

TEST_P(SetName, StoresTheNameOrRefusesItsLength) {
  const NameCase& c = GetParam();
  for (const char* f : {"greeting.wav", "x", "ab"})
    card.write(f, sineWav(400, 8000, 200));
  powerUp();
  PassLog log(b());
  const Micros t0 = ms(1000);
  b().send(c.bytes, t0);
  b().runUntil(t0 + ms(100));
  ASSERT_EQ(b().replyText(), c.replies);
  EXPECT_LT(writtenAt(b().replies()[0]), t0 + ms(1));  // at once
  EXPECT_EQ(std::memcmp(activeFile, c.file.data(), c.file.size()), 0);
  if (c.replies[0] == 'e') {
    char unchanged[64] = "greeting.wav";
    EXPECT_EQ(std::memcmp(activeFile, unchanged, sizeof(unchanged)), 0);
  }
  b().send("S", now());  // the name bytes may have started something
  b().send("G", now() + ms(10));
  b().runFor(ms(50));
  if (c.played) {
    ASSERT_FALSE(log.plays.empty());
    EXPECT_EQ(log.plays.back().name, c.played);
  } else {
    EXPECT_TRUE(log.plays.empty());
    EXPECT_EQ(state, GAP);
  }
}

const std::string k63(63, 'n');

INSTANTIATE_TEST_SUITE_P(
    Lengths, SetName,
    ::testing::Values(
        // A refused length leaves the name bytes to be read as commands.
        NameCase{"LengthZero", "F" + le16(0) + "PP", "epp",
                 raw("greeting.wav\0"), "greeting.wav"},
        NameCase{"Length64", "F" + le16(64) + std::string(64, 'P'),
                 "e" + std::string(64, 'p'), raw("greeting.wav\0"),
                 "greeting.wav"},
        NameCase{"Length65535", "F" + le16(65535) + "PP", "epp",
                 raw("greeting.wav\0"), "greeting.wav"},
        NameCase{"LengthOne", cmdF("x"), "f", raw("x\0"), "x"},
        NameCase{"Length63", cmdF(k63), "f", k63 + '\0', nullptr},
        NameCase{"ZeroByteInside", cmdF(raw("ab\0cd")), "f", raw("ab\0cd\0"),
                 "ab"},
        NameCase{"OneZeroByte", cmdF(raw("\0")), "f", raw("\0\0"), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "D": the digit ----

struct DigitCase {
  char digit;
  bool accepted;
  uint32_t rowStep, colStep;  // the oscillators afterwards
};

class SetDigit : public FirmwareTest {};

TEST_F(SetDigit, TakesTheTwelveKeypadCharactersOnly) {
  const DigitCase cases[] = {
      {'1', true, kStep697, kStep1209},  {'2', true, kStep697, kStep1336},
      {'3', true, kStep697, kStep1477},  {'4', true, kStep770, kStep1209},
      {'5', true, kStep770, kStep1336},  {'6', true, kStep770, kStep1477},
      {'7', true, kStep852, kStep1209},  {'8', true, kStep852, kStep1336},
      {'9', true, kStep852, kStep1477},  {'0', true, kStep941, kStep1336},
      {'*', true, kStep941, kStep1209},  {'#', true, kStep941, kStep1477},
      {'A', false, kStep852, kStep1477}, {'a', false, kStep852, kStep1477},
      {'+', false, kStep852, kStep1477},
  };
  for (const DigitCase& c : cases) {
    SCOPED_TRACE(c.digit);
    powerUp();
    b().send(cmdD(c.digit), ms(1000));
    b().runUntil(ms(1010));
    EXPECT_EQ(b().replyText(), c.accepted ? "d" : "e");
    EXPECT_EQ(activeDigit, c.accepted ? c.digit : '9');
    EXPECT_EQ(phaseStepOf(b(), dtmfRow), c.rowStep);
    EXPECT_EQ(phaseStepOf(b(), dtmfCol), c.colStep);
    EXPECT_EQ(magnitudeOf(b(), dtmfRow), 0);  // tuning alone sounds nothing
  }
}

// ---- "V": the greeting's volume, applied to a greeting as it plays ----

struct VolumeCase {
  uint8_t level;
  float volume;
  int32_t gain;  // as the mixers store it
};
void PrintTo(const VolumeCase& c, std::ostream* os) {
  *os << "level " << int{c.level};
}

class SetVolume : public FirmwareTest,
                  public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(SetVolume, ChangesBothChannelsAtTheNextBlock) {
  const VolumeCase& c = GetParam();
  const size_t n = 44100;
  const std::vector<int16_t> x = rampSamples(n, 3);
  card.write("greeting.wav", monoWav(x));
  powerUp();
  const Micros t0 = ms(1000);
  b().send("A", t0);
  b().send(cmdV(c.level), t0 + ms(300));
  b().runUntil(t0 + ms(1200));
  ASSERT_EQ(b().replyText(), "v");
  EXPECT_EQ(greetingVolume, c.volume);

  // The greeting's samples, scaled by the gain the mixers store before and
  // after the change.
  const auto& s = b().stream();
  const size_t start = firstSound(s, sim::frameAt(t0));
  ASSERT_GE(s.size(), start + n);
  size_t change = n;
  for (size_t i = 0; i < n && change == n; ++i)
    if (s[start + i].l != scaled(x[i], kGain07)) change = i;
  ASSERT_LT(change, n);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t want = scaled(x[i], i < change ? kGain07 : c.gain);
    wrong += s[start + i].l != want || s[start + i].r != want;
  }
  EXPECT_EQ(wrong, 0u);
  // The first block the board made after the gains were stored.
  const size_t at = start + change;
  EXPECT_EQ((at - blockGrid(b())) % kBlockFrames, 0u);
  const Micros applied = writtenAt(b().replies()[0]);
  const size_t made = at - streamDelay(b());
  EXPECT_GE(sim::timeOfFrame(made) + 1, applied);
  EXPECT_LT(sim::timeOfFrame(made - kBlockFrames), applied);
}

INSTANTIATE_TEST_SUITE_P(Levels, SetVolume,
                         ::testing::Values(VolumeCase{0, 0.0f, 0},
                                           VolumeCase{128, 128 / 255.0f, 32896},
                                           VolumeCase{255, 1.0f, 65536}),
                         [](const auto& info) {
                           return "Level" + std::to_string(info.param.level);
                         });

}  // namespace
}  // namespace harness
