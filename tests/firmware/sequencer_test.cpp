// The greeting sequencer as the host hears it: start-up, the greeting's
// samples, the pause and the three bursts, every way a sequence can start,
// stop or be replaced, and the levels of what the mixers add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "board_model.h"
#include "internal.h"
#include "probe.h"

namespace harness {
namespace {

constexpr int32_t kGain1 = 65536;

// ---- Start-up ----

// Setup hands the audio library the pool every board is described with.
static_assert(AUDIO_POOL_BLOCKS == board_model::POOL_BLOCKS);

class StartUp : public FirmwareTest {};

TEST_F(StartUp, LeavesTheIdleLevelsAndASilentStream) {
  // Setup ends with the card's mount and the look for an unfinished upload
  // (two existence tests a slot).
  const Micros card = 2 * protocol::UPLOAD_SLOTS * sim::CardLatency{}.exists;
  struct {
    bool hostOpens;
    Micros setupEndsBy;  // waiting for the port: none, or a little over 750 ms
  } const cases[] = {{true, ms(302) + card}, {false, ms(300 + 752) + card}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostOpens ? "host opens the port" : "no host");
    Options o;
    o.hostOpens = c.hostOpens;
    powerUp(o);
    boot();
    const Micros setupEnd = now();
    EXPECT_LE(setupEnd, c.setupEndsBy);
    EXPECT_GT(setupEnd, c.setupEndsBy - ms(2));
    // Levels that no sound shows yet.
    for (AudioMixer4* m : {&mixL, &mixR}) {
      EXPECT_EQ(gainOf(b(), *m, 0), kGain07);
      EXPECT_EQ(gainOf(b(), *m, 1), 0);
      EXPECT_EQ(gainOf(b(), *m, 2), 0);
      EXPECT_EQ(gainOf(b(), *m, 3), 0);
    }
    EXPECT_EQ(magnitudeOf(b(), dtmfRow), 0);
    EXPECT_EQ(magnitudeOf(b(), dtmfCol), 0);
    EXPECT_EQ(phaseStepOf(b(), dtmfRow), kStep852);
    EXPECT_EQ(phaseStepOf(b(), dtmfCol), kStep1477);

    char file[64] = "greeting.wav";
    EXPECT_EQ(std::memcmp(activeFile, file, sizeof(file)), 0);
    EXPECT_EQ(activeDigit, '9');
    EXPECT_EQ(greetingVolume, 0.7f);
    EXPECT_EQ(state, IDLE);
    EXPECT_EQ(dtmfBurst, 0);
    EXPECT_TRUE(dtmfTrailing);

    // From reset through start-up and on while nothing is asked.
    b().runUntil(setupEnd + ms(1000));
    ASSERT_GE(b().stream().size(), sim::frameAt(setupEnd + ms(999)));
    EXPECT_EQ(nonZeroFrames(b().stream()), 0u);
    EXPECT_GT(b().audioUpdates(), 300u);  // the graph runs, silently
  }
}

// ---- A greeting with its digit: exact samples, then pause and bursts ----

struct GreetingCase {
  const char* name;
  int channels;
  int volumeByte;  // -1: the power-up volume
  int32_t gain;    // as the mixers store it
};

void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

class GreetingThenDigit : public FirmwareTest,
                          public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingThenDigit, PlaysTheSamplesThenPausesThenSendsThreeBursts) {
  const GreetingCase& c = GetParam();
  const size_t n = 22050;  // half a second
  const std::vector<int16_t> left = rampSamples(n, 0),
                             right = rampSamples(n, 7);
  std::vector<int16_t> samples;
  for (size_t i = 0; i < n; ++i) {
    samples.push_back(left[i]);
    if (c.channels == 2) samples.push_back(right[i]);
  }
  WavSpec w;
  w.channels = static_cast<uint16_t>(c.channels);
  w.data = pcm16(samples);
  card.write("greeting.wav", makeWav(w));
  powerUp();
  PassLog log(b());
  const Micros t0 = ms(1000);
  if (c.volumeByte >= 0)
    b().send(cmdV(static_cast<uint8_t>(c.volumeByte)), t0 - ms(100));
  b().send("G", t0);
  b().runUntil(t0 + ms(4200));

  // Every sample of the greeting, scaled by the gain the mixers store.
  const auto& s = b().stream();
  const size_t start = firstSound(s, sim::frameAt(t0));
  ASSERT_LE(start, sim::frameAt(t0) + streamDelay(b()) + 2 * kBlockFrames);
  ASSERT_GE(s.size(), start + n);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t l = scaled(left[i], c.gain);
    int16_t r = scaled(c.channels == 2 ? right[i] : left[i], c.gain);
    if (s[start + i].l != l || s[start + i].r != r) {
      if (wrong++ == 0)
        ADD_FAILURE() << "greeting sample " << i << ": got " << s[start + i].l
                      << "/" << s[start + i].r << ", want " << l << "/" << r;
    }
  }
  EXPECT_EQ(wrong, 0u);

  // Silence from the greeting's end until the first burst, a second later.
  const size_t end = start + n;
  const double e = static_cast<double>(end) / 44100.0;
  EXPECT_NEAR(static_cast<double>(firstSound(s, end)) / 44100.0, e + 1.0,
              kBlockSec);
  const auto bursts = burstsOn(b(), end);
  ASSERT_EQ(bursts.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bursts[k].digit, '9');
    EXPECT_EQ(bursts[k].rowHz, 852);
    EXPECT_EQ(bursts[k].colHz, 1477);
    EXPECT_NEAR(bursts[k].start, e + 1.0 + 0.72 * k, kBlockSec);
    EXPECT_NEAR(bursts[k].end, e + 1.6 + 0.72 * k, kBlockSec);
  }

  // Each state ends on the first pass whose clock reaches its length: on
  // the millisecond tick, as every tick wakes the loop.
  const size_t started = log.firstPassIn(PLAYING_GREETING, t0);
  EXPECT_EQ(started, log.passReading(c.volumeByte >= 0 ? 3 : 1));  // the "G"
  std::vector<std::pair<State, Micros>> changes;
  for (size_t i = started; i < log.passes.size(); ++i) {
    const PassRecord& p = log.passes[i];
    if (changes.empty() || changes.back().first != p.state)
      changes.push_back({p.state, p.t});
  }
  const std::vector<std::pair<State, int>> lengths = {
      {PLAYING_GREETING, -1}, {GAP, 1000},    {DTMF_ON, 600},
      {DTMF_OFF, 120},        {DTMF_ON, 600}, {DTMF_OFF, 120},
      {DTMF_ON, 600},         {DONE, 0},      {IDLE, -1}};
  ASSERT_EQ(changes.size(), lengths.size());
  for (size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(changes[k].first, lengths[k].first);
    if (lengths[k].second <= 0) continue;
    const Micros tick = changes[k].second / 1000 * 1000;
    EXPECT_EQ(changes[k + 1].second, tick + ms(lengths[k].second));
  }

  // DONE for exactly one pass, as the third burst ends, then IDLE.
  const size_t done = log.firstPassIn(DONE, t0);
  ASSERT_LT(done + 1, log.passes.size());
  EXPECT_NEAR(static_cast<double>(log.passes[done].t) / 1e6,
              bursts[2].end - streamDelaySec(b()), kBlockSec);
  EXPECT_EQ(log.passes[done + 1].state, IDLE);
  EXPECT_EQ(log.firstPassIn(DONE, log.passes[done + 1].t), log.passes.size());
  EXPECT_EQ(b().conflicts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Greetings, GreetingThenDigit,
    ::testing::Values(GreetingCase{"MonoAtPowerUpVolume", 1, -1, kGain07},
                      GreetingCase{"MonoAtFullVolume", 1, 255, kGain1},
                      GreetingCase{"StereoAtPowerUpVolume", 2, -1, kGain07}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Every way a sequence starts, runs on or is replaced ----

enum class Greeting { None, Sine, Refused, BigChunkFirst };

struct Step {
  int ms;  // after t0
  std::string bytes;
};
struct Burst {
  char digit;
  int startMs, endMs;
};
struct Heard {
  int ms;
  bool greeting;
};
struct At {
  int ms;
  State state;
};

struct SequenceCase {
  const char* name;
  Greeting file = Greeting::None;
  int fileMs = 0;  // sound in the greeting file
  std::vector<Step> steps;
  State afterFirstPass;  // at the end of the pass that read the first step
  // Burst times count from the end of the greeting on the stream when set,
  // else from t0.
  bool afterGreeting = false;
  std::vector<Burst> bursts = {};
  std::vector<Heard> heard = {};  // the greeting (400 Hz) heard around t0 + ms
  std::vector<At> states = {};    // after the last pass by t0 + ms
  uint32_t clockStartMs = 0;
};

constexpr double kGreetingHz = 400;
constexpr uint32_t wrapAt(int ms) { return 0u - static_cast<uint32_t>(ms); }

std::vector<uint8_t> greetingFile(Greeting g, int ms) {
  WavSpec w;
  std::vector<uint8_t> sine = sineWav(kGreetingHz, 8000, ms);
  w.data.assign(sine.begin() + 44, sine.end());  // the data chunk's body
  switch (g) {
    case Greeting::Refused: w.formatTag = 3; break;
    case Greeting::BigChunkFirst: w.chunksBefore = {{"LIST", 40960}}; break;
    default: break;
  }
  return makeWav(w);
}

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class Sequence : public FirmwareTest,
                 public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequence, RunsAsItsStartsAndStopsSay) {
  const SequenceCase& c = GetParam();
  if (c.file != Greeting::None)
    card.write("greeting.wav", greetingFile(c.file, c.fileMs));
  Options o;
  o.clockStartMs = c.clockStartMs;
  powerUp(o);
  PassLog log(b());
  const Micros t0 = ms(1000);
  for (const Step& st : c.steps) b().send(st.bytes, t0 + ms(st.ms));
  int last = 0;
  for (const Burst& x : c.bursts) last = std::max(last, x.endMs);
  for (const At& x : c.states) last = std::max(last, x.ms);
  b().runUntil(t0 + ms(last + c.fileMs + 1000));

  size_t first = log.passReading(1);
  ASSERT_LT(first, log.passes.size());
  EXPECT_EQ(log.passes[first].state, c.afterFirstPass);
  for (const At& x : c.states) {
    SCOPED_TRACE(testing::Message() << "state at " << x.ms << " ms");
    const PassRecord* p = log.at(t0 + ms(x.ms));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, x.state);
  }

  const auto& s = b().stream();
  for (const Heard& h : c.heard) {
    SCOPED_TRACE(testing::Message() << "greeting at " << h.ms << " ms");
    double level = levelAt(s, kGreetingHz, t0 + ms(h.ms));
    if (h.greeting)
      EXPECT_GT(level, 0.1);
    else
      EXPECT_LT(level, 0.01);
  }

  const auto bursts = burstsOn(b(), sim::frameAt(t0 - ms(100)));
  double anchor = static_cast<double>(t0) / 1e6 + streamDelaySec(b());
  if (c.afterGreeting && !c.bursts.empty()) {
    size_t tones =
        sim::frameAt(t0 + ms(c.bursts[0].startMs + c.fileMs) - ms(500));
    anchor = static_cast<double>(soundEnd(s, sim::frameAt(t0), tones)) / 44100;
  }
  ASSERT_EQ(bursts.size(), c.bursts.size());
  for (size_t k = 0; k < bursts.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "burst " << k);
    EXPECT_EQ(bursts[k].digit, c.bursts[k].digit);
    EXPECT_NEAR(bursts[k].start, anchor + c.bursts[k].startMs / 1e3, kBlockSec);
    EXPECT_NEAR(bursts[k].end, anchor + c.bursts[k].endMs / 1e3, kBlockSec);
  }
  EXPECT_EQ(b().conflicts(), 0u);
}

const std::vector<Burst> kThreeNines = {
    {'9', 1000, 1600}, {'9', 1720, 2320}, {'9', 2440, 3040}};
const std::vector<Burst> kThreeNinesAfterRefusal = {
    {'9', 1101, 1701}, {'9', 1821, 2421}, {'9', 2541, 3141}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Sequence,
    ::testing::Values(
        SequenceCase{.name = "GreetingWithoutDigit",
                     .file = Greeting::Sine,
                     .fileMs = 500,
                     .steps = {{0, "A"}},
                     .afterFirstPass = PLAYING_GREETING,
                     .heard = {{250, true}, {600, false}},
                     .states = {{250, PLAYING_GREETING}, {600, IDLE}}},
        SequenceCase{.name = "MissingFileStillSendsTheDigit",
                     .steps = {{0, "G"}},
                     .afterFirstPass = GAP,
                     .bursts = kThreeNines,
                     .states = {{999, GAP}, {1300, DTMF_ON}, {3100, IDLE}}},
        SequenceCase{.name = "MissingFileWithoutDigitEndsInItsOwnPass",
                     .steps = {{0, "A"}},
                     .afterFirstPass = IDLE,
                     .states = {{1000, IDLE}}},
        SequenceCase{.name = "RefusedFileEndsTheGreetingJustOver100ms",
                     .file = Greeting::Refused,
                     .fileMs = 500,
                     .steps = {{0, "G"}},
                     .afterFirstPass = PLAYING_GREETING,
                     .bursts = kThreeNinesAfterRefusal,
                     .heard = {{250, false}},
                     .states = {{100, PLAYING_GREETING}, {101, GAP}}},
        SequenceCase{.name = "GreetingShorterThan100msStillLasts101ms",
                     .file = Greeting::Sine,
                     .fileMs = 40,
                     .steps = {{0, "G"}},
                     .afterFirstPass = PLAYING_GREETING,
                     .bursts = kThreeNinesAfterRefusal,
                     .heard = {{20, true}, {80, false}},
                     .states = {{100, PLAYING_GREETING}, {101, GAP}}},
        // The player skips 40 KB at one piece per block: the greeting is
        // heard in the pause.
        SequenceCase{
            .name = "BigChunkBeforeTheDataPlaysInThePause",
            .file = Greeting::BigChunkFirst,
            .fileMs = 300,
            .steps = {{0, "G"}},
            .afterFirstPass = PLAYING_GREETING,
            .bursts = kThreeNinesAfterRefusal,
            .heard = {{150, false}, {300, true}, {500, true}, {600, false}},
            .states = {{100, PLAYING_GREETING}, {101, GAP}, {300, GAP}}},
        SequenceCase{.name = "SecondStartRestartsTheGreeting",
                     .file = Greeting::Sine,
                     .fileMs = 800,
                     .steps = {{0, "G"}, {400, "G"}},
                     .afterFirstPass = PLAYING_GREETING,
                     .afterGreeting = true,
                     .bursts = kThreeNines,
                     .heard = {{1100, true}, {1230, false}},
                     .states = {{1100, PLAYING_GREETING}, {1300, GAP}}},
        SequenceCase{
            .name = "StartWithTheFileGoneLetsTheGreetingPlayOn",
            .file = Greeting::Sine,
            .fileMs = 1500,
            .steps = {{0, "G"}, {200, cmdF("gone.wav")}, {400, "G"}},
            .afterFirstPass = PLAYING_GREETING,
            .bursts = {{'9', 1400, 2000}, {'9', 2120, 2720}, {'9', 2840, 3440}},
            .heard = {{1300, true}, {1450, true}, {2060, false}},
            .states = {{500, GAP}, {1500, DTMF_ON}}},
        SequenceCase{
            .name = "BurstsDuringAGreetingMixWithIt",
            .file = Greeting::Sine,
            .fileMs = 1500,
            .steps = {{0, "G"}, {300, "M"}},
            .afterFirstPass = PLAYING_GREETING,
            .bursts = {{'9', 300, 900}, {'9', 1020, 1620}, {'9', 1740, 2340}},
            .heard = {{950, true}, {1400, true}, {1700, false}},
            .states = {{950, DTMF_OFF}, {2400, IDLE}}},
        SequenceCase{
            .name = "BurstsDuringABurstCountItAsTheFirst",
            .steps = {{0, "M"}, {300, "M"}},
            .afterFirstPass = DTMF_ON,
            .bursts = {{'9', 0, 900}, {'9', 1020, 1620}, {'9', 1740, 2340}},
            .states = {{2400, IDLE}}},
        SequenceCase{.name = "BurstsDuringTheSilenceStartAtOnce",
                     .steps = {{0, "M"}, {650, "M"}},
                     .afterFirstPass = DTMF_ON,
                     .bursts = {{'9', 0, 600},
                                {'9', 650, 1250},
                                {'9', 1370, 1970},
                                {'9', 2090, 2690}},
                     .states = {{2750, IDLE}}},
        SequenceCase{.name = "GreetingDuringABurstLeavesTheTonesOn",
                     .file = Greeting::Sine,
                     .fileMs = 300,
                     .steps = {{0, "M"}, {300, "A"}, {3000, "S"}},
                     .afterFirstPass = DTMF_ON,
                     .bursts = {{'9', 0, 3000}},
                     .heard = {{450, true}},
                     .states = {{800, IDLE}}},
        SequenceCase{.name = "NewDigitRetunesTheBurstAndTheNextOnes",
                     .steps = {{0, "M"}, {300, cmdD('1')}},
                     .afterFirstPass = DTMF_ON,
                     .bursts = {{'9', 0, 300},
                                {'1', 300, 600},
                                {'1', 720, 1320},
                                {'1', 1440, 2040}},
                     .states = {{2100, IDLE}}},
        SequenceCase{.name = "CounterWrapInThePause",
                     .file = Greeting::Sine,
                     .fileMs = 500,
                     .steps = {{0, "G"}},
                     .afterFirstPass = PLAYING_GREETING,
                     .afterGreeting = true,
                     .bursts = kThreeNines,
                     .states = {{1400, GAP}, {3700, IDLE}},
                     .clockStartMs = wrapAt(2000)},
        SequenceCase{
            .name = "CounterWrapInABurst",
            .steps = {{0, "M"}},
            .afterFirstPass = DTMF_ON,
            .bursts = {{'9', 0, 600}, {'9', 720, 1320}, {'9', 1440, 2040}},
            .states = {{2100, IDLE}},
            .clockStartMs = wrapAt(1300)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stop, from every state ----

struct StopCase {
  const char* name;
  State at;     // the state in which the stop comes
  int afterMs;  // how long after the state was entered
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stop : public FirmwareTest,
             public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, SilencesEverythingAndALaterStartBeginsAfresh) {
  const StopCase& c = GetParam();
  card.write("greeting.wav", greetingFile(Greeting::Sine, 500));
  powerUp();
  PassLog log(b());
  const Micros t0 = ms(1000);
  b().send("G", t0);
  auto reached = [&] {
    return now() > t0 && state == c.at && (c.at != IDLE || dtmfBurst == 3);
  };
  ASSERT_TRUE(b().runUntil(reached, t0 + ms(5000)));
  Micros stopAt;
  if (c.at == DONE) {
    stopAt = now();  // DONE lasts one pass: only a stop between passes meets it
    stopAll();
  } else {
    b().runFor(ms(c.afterMs));
    ASSERT_EQ(state, c.at);
    stopAt = now();
    b().send("S", stopAt);
    b().runUntil([&] { return log.passes.back().consumed == 2; },
                 stopAt + ms(5));
  }
  EXPECT_EQ(state, IDLE);
  EXPECT_FALSE(greeting.isPlaying());
  // Both tones closed twice over: the silence below shows only one of each.
  for (AudioMixer4* m : {&mixL, &mixR}) {
    EXPECT_EQ(gainOf(b(), *m, 1), 0);
    EXPECT_EQ(gainOf(b(), *m, 2), 0);
  }
  EXPECT_EQ(magnitudeOf(b(), dtmfRow), 0);
  EXPECT_EQ(magnitudeOf(b(), dtmfCol), 0);

  // Silent from the block after the stop until the next start.
  const Micros again = stopAt + ms(1500);
  b().send("G", again);
  b().runUntil(again + ms(4500));
  const auto& s = b().stream();
  const size_t quiet =
      sim::frameAt(stopAt) + streamDelay(b()) + 2 * kBlockFrames;
  EXPECT_EQ(nonZeroFrames(s, quiet, sim::frameAt(again)), 0u);
  EXPECT_GT(levelAt(s, kGreetingHz, again + ms(250)), 0.1);
  const auto bursts = burstsOn(b(), sim::frameAt(again));
  ASSERT_EQ(bursts.size(), 3u);
  EXPECT_EQ(log.plays.size(), 2u);
  EXPECT_EQ(state, IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    States, Stop,
    ::testing::Values(StopCase{"WhilePlaying", PLAYING_GREETING, 200},
                      StopCase{"InThePause", GAP, 300},
                      StopCase{"InABurst", DTMF_ON, 300},
                      StopCase{"BetweenBursts", DTMF_OFF, 60},
                      StopCase{"AsTheSequenceEnds", DONE, 0},
                      StopCase{"WhenIdle", IDLE, 500}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A new digit while a burst sounds ----

class Retune : public FirmwareTest {};

TEST_F(Retune, ChangesPitchAtTheNextBlockWithoutAPhaseJump) {
  powerUp();
  b().send("M", ms(1000));
  b().send(cmdD('1'), ms(1300));
  b().runUntil(ms(1400));
  ASSERT_EQ(b().replyText(), "d");
  const uint32_t rowStep = phaseStepOf(b(), dtmfRow),
                 colStep = phaseStepOf(b(), dtmfCol);
  EXPECT_EQ(rowStep, kStep697);
  EXPECT_EQ(colStep, kStep1209);

  // The first block the board made after the new steps were stored.
  const Micros applied = writtenAt(b().replies()[0]);
  size_t made = blockGrid(b()) + kBlockFrames * 8;  // a block start, pre-delay
  made -= streamDelay(b()) % kBlockFrames;
  while (sim::timeOfFrame(made) + 1 < applied) made += kBlockFrames;
  const long edge = static_cast<long>(made + streamDelay(b()));

  const std::vector<int16_t> x = channel(b().stream(), 0);
  const double oldRow = stepHz(kStep852), oldCol = stepHz(kStep1477);
  const double newRow = stepHz(rowStep), newCol = stepHz(colStep);
  const long B = static_cast<long>(kBlockFrames);
  // The block before holds only the old pair, the block after only the new.
  TwoToneFit before = fitTwoTones(x, edge, edge - B, edge, oldRow, oldCol);
  TwoToneFit after = fitTwoTones(x, edge, edge, edge + B, newRow, newCol);
  EXPECT_LT(before.rms, 1.0);
  EXPECT_LT(after.rms, 1.0);
  for (const TwoToneFit& f : {before, after}) {
    EXPECT_NEAR(f.amp[0], 16383.5, 2);
    EXPECT_NEAR(f.amp[1], 16383.5, 2);
  }
  // Each oscillator's phase runs on through the edge.
  before = fitTwoTones(x, edge, edge - 8 * B, edge, oldRow, oldCol);
  after = fitTwoTones(x, edge, edge, edge + 8 * B, newRow, newCol);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "row" : "column");
    double jump = std::remainder(after.phase[k] - before.phase[k], 2 * M_PI);
    EXPECT_LT(std::abs(jump), 0.002);
  }
}

// ---- Levels ----

class Levels : public FirmwareTest {};

TEST_F(Levels, BurstsOfEveryDigitStayBelowFullScale) {
  powerUp();
  const std::string digits = "123456789*0#";
  for (size_t i = 0; i < digits.size(); ++i) {
    Micros t = ms(1000) + ms(2200) * i;
    b().send(cmdD(digits[i]), t);
    b().send("M", t + ms(10));
  }
  b().runUntil(ms(1000) + ms(2200) * digits.size());
  EXPECT_EQ(b().replyText(), std::string(digits.size(), 'd'));
  const auto bursts = burstsOn(b());
  ASSERT_EQ(bursts.size(), 3 * digits.size());
  for (size_t k = 0; k < bursts.size(); ++k)
    EXPECT_EQ(bursts[k].digit, digits[k / 3]) << "burst " << k;
  int16_t lo = 0, hi = 0;
  for (const sim::Frame& f : b().stream()) {
    lo = std::min({lo, f.l, f.r});
    hi = std::max({hi, f.l, f.r});
  }
  EXPECT_EQ(hi, 32766);  // the two half-scale tones meet their peaks
  EXPECT_EQ(lo, -32768);
}

int16_t saturated(int32_t v) {
  return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}

// The mixers limit each of their additions (greeting, row, column in turn),
// so a burst over a full-scale greeting clips where it pushes past a limit
// and never wraps. Probes on the greeting, the two tones and the mixers see
// every block each one sent; the stream carries the mixers' blocks.
TEST_F(Levels, BurstOverAFullScaleGreetingClipsAndNeverWraps) {
  // A square wave at both limits, played at gain 1.0.
  std::vector<int16_t> square(44100);
  for (size_t i = 0; i < square.size(); ++i)
    square[i] = (i / 110) % 2 ? int16_t{-32768} : int16_t{32767};
  card.write("greeting.wav", monoWav(square));
  powerUp();
  boot();
  Tap greet(b(), greeting, 0), row(b(), dtmfRow, 0), col(b(), dtmfCol, 0);
  Tap left(b(), mixL, 0), right(b(), mixR, 0);
  const Micros t0 = ms(1000);
  b().send(cmdV(255), t0 - ms(100));
  b().send("A", t0);
  b().send("M", t0 + ms(300));
  b().runUntil(t0 + ms(1500));

  const auto& s = b().stream();
  const auto sample = [](const Tap::Block& b, size_t i) {
    return b.samples ? (*b.samples)[i] : int16_t{0};
  };
  size_t wrong = 0, clipped = 0, sounding = 0;
  ASSERT_GT(left.blocks.size(), 400u);
  for (size_t k = 0; k < left.blocks.size(); ++k) {
    const bool any = greet.blocks[k].samples || row.blocks[k].samples ||
                     col.blocks[k].samples;
    ASSERT_EQ(left.blocks[k].samples.has_value(), any) << "block " << k;
    ASSERT_EQ(right.blocks[k].samples.has_value(), any) << "block " << k;
    if (!any) continue;
    const size_t at = left.blocks[k].frame + streamDelay(b());
    if (at + kBlockFrames > s.size()) break;  // still in the output's queue
    ++sounding;
    for (size_t i = 0; i < kBlockFrames; ++i) {
      const int32_t g = sample(greet.blocks[k], i),
                    r = sample(row.blocks[k], i), c = sample(col.blocks[k], i);
      const int16_t want = saturated(saturated(g + r) + c);
      clipped += want != g + r + c;
      wrong += (*left.blocks[k].samples)[i] != want ||
               (*right.blocks[k].samples)[i] != want || s[at + i].l != want ||
               s[at + i].r != want;
    }
  }
  EXPECT_GT(sounding, 400u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(clipped, 2000u);
}

}  // namespace
}  // namespace harness
