// The SD card on a host folder: the card's name rules, the jail around the
// folder, injected faults, the latency of each operation, and the
// card-access conflict between the main loop and the player.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "board_contract.h"
#include "stand_in.h"

namespace platformtest {
namespace {

namespace fs = std::filesystem;

// A folder holding the card's folder and things beside it that no card
// name may reach.
class Card : public BoardTest {
 protected:
  void SetUp() override {
    root = dir.path();
    cardDir = root + "/card";
    contract::makeCardFolder(dir);
    before = snapshot();
  }
  std::map<std::string, std::string> snapshot() const {
    return contract::snapshot(dir);
  }
  sim::Board& powerUpCard(sim::BoardConfig cfg = {}) {
    cfg.cardDir = cardDir;
    StandIn::setup = [] { SD.begin(BUILTIN_SDCARD); };
    return powerUp(cfg);
  }

  std::string root, cardDir;
  std::map<std::string, std::string> before;
};

// The card table of the board's contract: each name tested and opened for
// writing, then removes, renames and reads; every write lands where the
// card would put it (appended to what was there), and nothing else
// anywhere changes, inside or outside the card.
TEST_F(Card, NamesFollowTheCardsRulesAndNeverLeaveTheFolder) {
  const auto cases = contract::nameCases();
  const auto steps = contract::cardSteps();
  std::vector<std::pair<bool, bool>> results;  // exists, opened
  std::vector<std::string> answers;
  StandIn::loop = [&] {
    if (!results.empty()) return;
    for (size_t i = 0; i < cases.size(); ++i) {
      const char* name = cases[i].name.c_str();
      bool exists = SD.exists(name);
      File f = SD.open(name, FILE_WRITE);
      bool opened = static_cast<bool>(f);
      if (opened) {
        const std::string mark = contract::markOf(i);
        f.write(reinterpret_cast<const uint8_t*>(mark.data()), mark.size());
        f.close();
      }
      results.push_back({exists, opened});
    }
    for (const contract::CardStep& s : steps) {
      using S = contract::CardStep;
      if (s.op == S::Remove) {
        answers.push_back(SD.remove(s.a.c_str()) ? "y" : "n");
      } else if (s.op == S::Rename) {
        answers.push_back(SD.rename(s.a.c_str(), s.b.c_str()) ? "y" : "n");
      } else {
        File f = SD.open(s.a.c_str(), FILE_READ);
        if (!f) {
          answers.push_back("n");
          continue;
        }
        char buf[255];
        const int got = f.read(buf, sizeof buf);
        f.close();
        answers.push_back("y" + std::string(buf, got > 0 ? got : 0));
      }
    }
  };
  powerUpCard();
  b().runPasses(2);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const contract::NameCase& c = cases[i];
    std::string shown = c.name;
    for (char& ch : shown)
      if (static_cast<unsigned char>(ch) < 32) ch = '^';
    EXPECT_EQ(results[i].first, c.exists) << "exists(\"" << shown << "\")";
    EXPECT_EQ(results[i].second, !c.landsAt.empty())
        << "open(\"" << shown << "\", FILE_WRITE)";
  }
  ASSERT_EQ(answers.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(answers[i], steps[i].result)
        << "step " << i << ": " << steps[i].a << " " << steps[i].b;
  EXPECT_EQ(snapshot(), contract::afterCardTable(before));
  EXPECT_EQ(b().openFiles(), 0u);
}

// ---- Faults ----

struct Step {
  std::string what;
  int64_t result;
};

TEST_F(Card, NoCardFailsEveryOperation) {
  std::vector<Step> steps;
  StandIn::setup = [&] {
    steps.push_back({"begin", SD.begin(BUILTIN_SDCARD)});
    steps.push_back({"exists", SD.exists("greeting.wav")});
    steps.push_back({"open", static_cast<bool>(SD.open("x.txt", FILE_WRITE))});
    steps.push_back({"remove", SD.remove("greeting.wav")});
    steps.push_back({"rename", SD.rename("greeting.wav", "y.wav")});
  };
  sim::BoardConfig cfg;
  cfg.cardDir = cardDir;
  cfg.faults.noCard = true;
  powerUp(cfg);
  b().runPasses(1);
  ASSERT_EQ(steps.size(), 5u);
  for (const Step& s : steps) EXPECT_EQ(s.result, 0) << s.what;
  EXPECT_FALSE(b().cardMounted());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Card, WithoutBeginNothingWorks) {
  bool exists = true;
  StandIn::setup = [&] { exists = SD.exists("greeting.wav"); };
  sim::BoardConfig cfg;
  cfg.cardDir = cardDir;
  powerUp(cfg);
  b().runPasses(1);
  EXPECT_FALSE(exists);
}

struct FaultCase {
  const char* label;
  sim::CardFaults faults;
  std::vector<int64_t> expected;  // results of the script below, in order
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

// The script: open a.txt, write 600, 600 and 10 bytes, close; open b.txt;
// remove greeting.wav; rename Sub/inner.txt to Sub/x.txt; exists Sub/x.txt.
const FaultCase kFaults[] = {
    {"NoFault", {}, {1, 600, 600, 10, 1, 1, 1, 1}},
    {"FullAfter1000Bytes",
     {.fullAfterBytes = 1000},
     {1, 600, 400, 0, 1, 1, 1, 1}},
    {"WritesFailFromTheSecond",
     {.failWritesFrom = 1},
     {1, 600, 0, 0, 1, 1, 1, 1}},
    {"OpensRefusedFromTheSecond",
     {.refuseOpensFrom = 1},
     {1, 600, 600, 10, 0, 1, 1, 1}},
    {"OpensRefusedFromTheFirst",
     {.refuseOpensFrom = 0},
     {0, 0, 0, 0, 0, 1, 1, 1}},
    {"RemoveFails", {.failRemove = true}, {1, 600, 600, 10, 1, 0, 1, 1}},
    {"RenameFails", {.failRename = true}, {1, 600, 600, 10, 1, 1, 0, 0}},
};

class CardFault : public Card,
                  public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CardFault, ActsAsInjected) {
  const FaultCase& c = GetParam();
  std::vector<int64_t> got;
  StandIn::loop = [&] {
    if (!got.empty()) return;
    const std::vector<uint8_t> bytes(600, 'w');
    File a = SD.open("a.txt", FILE_WRITE);
    got.push_back(static_cast<bool>(a));
    for (size_t n : {600, 600, 10})
      got.push_back(static_cast<int64_t>(a.write(bytes.data(), n)));
    a.close();
    File bf = SD.open("b.txt", FILE_WRITE);
    got.push_back(static_cast<bool>(bf));
    bf.close();
    got.push_back(SD.remove("greeting.wav"));
    got.push_back(SD.rename("Sub/inner.txt", "Sub/x.txt"));
    got.push_back(SD.exists("Sub/x.txt"));
  };
  sim::BoardConfig cfg;
  cfg.faults = c.faults;
  powerUpCard(cfg);
  b().runPasses(2);
  EXPECT_EQ(got, c.expected);
  // What the card took is on it, and no more.
  const int64_t written = got[1] + got[2] + got[3];
  if (got[0]) {
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(cardDir + "/a.txt")), written);
  }
  EXPECT_EQ(fs::exists(cardDir + "/greeting.wav"), !got[5]);
  EXPECT_EQ(b().openFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, CardFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.label; });

// ---- Latency ----

TEST_F(Card, OperationsTakeVirtualTimeScaledBySlow) {
  for (double slow : {1.0, 3.0}) {
    std::map<std::string, uint32_t> took;
    StandIn::loop = [&] {
      if (!took.empty()) return;
      auto time = [&](const char* what, auto&& op) {
        uint32_t t0 = micros();
        op();
        took[what] = micros() - t0;
      };
      const std::vector<uint8_t> bytes(1000, 'w');
      File f;
      time("exists", [] { SD.exists("greeting.wav"); });
      time("open", [&] { f = SD.open("a.txt", FILE_WRITE); });
      time("write 1000", [&] { f.write(bytes.data(), bytes.size()); });
      time("write 512", [&] { f.write(bytes.data(), 512); });
      time("close", [&] { f.close(); });
      time("rename", [] { SD.rename("a.txt", "b.txt"); });
      time("remove", [] { SD.remove("b.txt"); });
    };
    sim::BoardConfig cfg;
    cfg.faults.slow = slow;
    powerUpCard(cfg);
    b().runPasses(2);
    for (const auto& [what, us] : contract::latencyCases(sim::CardLatency{}))
      EXPECT_EQ(took[what], static_cast<uint32_t>(us * slow))
          << what << " at slow " << slow;
    BoardTest::TearDown();
  }
}

// ---- Conflict between the main loop and the player ----

class Conflict : public Card, public ::testing::WithParamInterface<bool> {};

// A program that tests for a file from the main loop while a greeting
// plays uses the card under the player's feet unless it holds the audio
// interrupt off meanwhile.
TEST_P(Conflict, CardUseFromTheLoopWhileAGreetingPlays) {
  const bool holdOff = GetParam();
  harness::WavSpec w;
  w.channels = 2;
  w.data = harness::pcm16(harness::rampSamples(2 * 44100, 3));  // one second
  dir.write("card/greeting.wav", harness::makeWav(w));
  std::unique_ptr<Graph> g;
  bool started = false;
  unsigned tests = 0;
  StandIn::setup = startAudioAndCard;
  StandIn::loop = [&] {
    if (!started && micros() >= ms(500)) {
      started = g->player.play("greeting.wav");
      return;
    }
    if (!started || !g->player.isPlaying()) return;
    if (holdOff) AudioNoInterrupts();
    SD.exists("other.wav");
    if (holdOff) AudioInterrupts();
    ++tests;
  };
  sim::BoardConfig cfg;
  cfg.cardDir = cardDir;
  powerUp(cfg);
  g = std::make_unique<Graph>();
  b().runUntil(ms(2000));
  EXPECT_TRUE(started);
  EXPECT_GT(tests, 1000u);
  if (holdOff) {
    EXPECT_EQ(b().conflicts(), 0u);
    // ... and the greeting still reaches the host whole.
    const auto& s = b().stream();
    size_t first = 0;
    while (first < s.size() && s[first].l == 0) ++first;
    ASSERT_LT(first + 44100, s.size());
    EXPECT_EQ(harness::toPcm(s, first, first + 44100).samples,
              harness::rampSamples(2 * 44100, 3));
    EXPECT_EQ(b().lateAudioFrames(), 0u);
  } else {
    EXPECT_GT(b().conflicts(), 0u);
  }
  board.reset();
}

INSTANTIATE_TEST_SUITE_P(HoldingTheAudioInterruptOff, Conflict,
                         ::testing::Values(false, true), [](const auto& info) {
                           return info.param ? "Held" : "NotHeld";
                         });

}  // namespace
}  // namespace platformtest
