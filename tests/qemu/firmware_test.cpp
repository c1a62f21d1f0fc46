// The unchanged firmware on the emulated Cortex-M7 board, where the audio
// update preempts the main loop at any instruction: the same scripts as on
// the simulated board give the same greeting and digit, runs repeat
// exactly, uploads land and survive a stop part way, an update that lands
// inside dtmfOn or dtmfOff shows a partial pair for one block at most, and
// the player never reads the card inside a main-loop card operation.
#include <algorithm>
#include <cmath>
#include <future>
#include <random>

#include "dtmf.h"
#include "qemu_run.h"
#include "scenarios.h"

namespace scenarios {

// The firmware's scenario table, the cases chosen for this board.
INSTANTIATE_TEST_SUITE_P(
    EmulatedBoard, Scenario,
    ::testing::ValuesIn(onBoard(Board::Emulated, GREETBOX_QEMU_RUNNER,
                                {"--image", GREETBOX_QEMU_FIRMWARE})),
    caseName);

}  // namespace scenarios

namespace {

using device_runs::sounds;
using qemu_test::Outcome;
using qemu_test::send;

constexpr size_t kBlock = 128;
constexpr uint32_t kPeriodTicks = 72563;  // a block period of the 25 MHz clock

size_t distance(size_t a, size_t b) { return a > b ? a - b : b - a; }

std::vector<std::string> states(const Outcome& o) {
  std::vector<std::string> v;
  for (const auto& e : o.events("state")) v.push_back(e["state"]);
  return v;
}

// G with the default digit 9: greeting 1.5 s, gap 1 s, three bursts.
const std::string kGreeting = send(400, "P") + send(450, "G");

class FirmwareTest : public qemu_test::BoardTest {};

TEST_F(FirmwareTest, GreetingAndDigitMatchTheSimulatedBoard) {
  putGreeting();
  Outcome q = qemu(kGreeting, {"--until", "5200"});
  Outcome s = sim(kGreeting, {"--until", "5200"});
  ASSERT_EQ(q.status, 0) << q.err;
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(q.replies(), "p");
  EXPECT_EQ(states(q), states(s));
  EXPECT_EQ(q.stats["conflicts"], 0);
  EXPECT_EQ(q.stats["lost_updates"], 0);

  // The greeting, then three bursts, on both boards.
  const auto qs = sounds(q.channel(0)), ss = sounds(s.channel(0));
  ASSERT_EQ(qs.size(), 4u);
  ASSERT_EQ(ss.size(), 4u);
  // The greeting sample for sample, both channels, starting within a block.
  EXPECT_LE(distance(qs[0].first, ss[0].first), kBlock);
  const size_t len = ss[0].second - ss[0].first;
  ASSERT_EQ(qs[0].second - qs[0].first, len);
  for (int ch = 0; ch < 2; ++ch) {
    const auto a = q.channel(ch), b = s.channel(ch);
    EXPECT_TRUE(std::equal(a.begin() + qs[0].first,
                           a.begin() + qs[0].first + len,
                           b.begin() + ss[0].first))
        << "channel " << ch;
  }
  // Each burst begins and ends within a block of the simulated board's.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_LE(distance(qs[i].first, ss[i].first), kBlock) << "burst " << i;
    EXPECT_LE(distance(qs[i].second, ss[i].second), kBlock) << "burst " << i;
  }
  const greetbox::Timeline t = greetbox::analyze(q.rec);
  ASSERT_EQ(t.bursts.size(), 3u);
  for (const auto& b : t.bursts) EXPECT_EQ(b.digit, '9');
}

TEST_F(FirmwareTest, TheSameRunTwiceGivesTheSameStream) {
  putGreeting();
  Outcome a = qemu(kGreeting, {"--until", "3200"});
  Outcome b = qemu(kGreeting, {"--until", "3200"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.rec.samples, b.rec.samples);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(a.stats, b.stats);
  // The run holds the greeting and the first burst's start.
  EXPECT_EQ(sounds(a.channel(0)).size(), 2u);
}

TEST_F(FirmwareTest, BurstKeepsItsLengthAcrossTheClocksWrap) {
  // The millisecond counter wraps 700 ms after reset, in the middle of the
  // first burst of the digit alone: the burst still lasts 600 ms.
  Outcome r =
      qemu(send(400, "M"), {"--until", "1100", "--clock-start", "4294966596"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto tones = r.events("tones");
  ASSERT_EQ(tones.size(), 2u);
  ASSERT_TRUE(tones[0]["on"].get<bool>());
  const uint64_t on = tones[0]["t_us"], off = tones[1]["t_us"];
  EXPECT_LT(on, 700000u);
  // 600 counts of the millisecond tick, from within one millisecond.
  EXPECT_GT(off - on, 599000u);
  EXPECT_LT(off - on, 601000u);
}

TEST_F(FirmwareTest, SmallUploadLandsOnTheCard) {
  dir.mkdir("card");
  const auto data = harness::noise(3000, 7);
  Outcome r = qemu(send(400, harness::cmdW("new.bin", data)) + send(1200, "P"),
                   {"--until", "1400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.replies(), "Dp");
  EXPECT_EQ(dir.read("card/new.bin"), data);
  EXPECT_EQ(r.stats["conflicts"], 0);
}

TEST_F(FirmwareTest, UploadStoppedPartWayKeepsTheOldFileAndIsUndoneAtStart) {
  dir.mkdir("card");
  dir.write("card/up.bin", "old contents");
  const auto data = harness::noise(4096, 3);
  const std::string whole = harness::cmdW("up.bin", data);
  // The header and the first kilobyte, then the board stops: power lost.
  Outcome cut = qemu(send(400, whole.substr(0, 11 + 1024)), {"--until", "700"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.replies(), "");
  EXPECT_EQ(dir.read("card/up.bin"), harness::bytesOf("old contents"));
  EXPECT_TRUE(dir.exists("card/~greetbox-upload0.job"));  // cut part way

  // The next start undoes it; the same upload then goes through.
  Outcome next = qemu(send(400, "P") + send(450, whole) + send(1500, "P"),
                      {"--until", "1700"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.replies(), "pDp");
  EXPECT_EQ(dir.read("card/up.bin"), data);
  EXPECT_FALSE(dir.exists("card/~greetbox-upload0.job"));
  EXPECT_FALSE(dir.exists("card/~greetbox-upload0.tmp"));
}

TEST_F(FirmwareTest, AHostThatClosesThePortEndsOnlyWhatItLeftUnsent) {
  dir.mkdir("card");
  const auto whole = harness::noise(16384, 5), part = harness::noise(4096, 6);
  const std::string cut = harness::cmdW("cut.bin", part).substr(0, 11 + 1000);
  // An upload four times the receive buffers, closed at once: every byte
  // was written before the close, so all of it lands. Then a host that
  // leaves part way: the next host's "P" is a command, not file contents.
  Outcome r = qemu(send(400, harness::cmdW("whole.bin", whole)) +
                       "401 close\n" + "1500 open\n" + send(1600, cut) +
                       "1610 close\n" + "1700 open\n" + send(1800, "P"),
                   {"--until", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The refusal of the cut upload waits in the transmit buffers for the
  // next open, before the "p".
  EXPECT_EQ(r.replies(), "DEp");
  EXPECT_EQ(dir.read("card/whole.bin"), whole);
  EXPECT_FALSE(dir.exists("card/cut.bin"));
}

// Which tones of the pair sound in each block of the stream: bit 0 the
// row, bit 1 the column.
std::vector<uint8_t> toneMasks(const Outcome& o, double rowHz, double colHz) {
  const auto left = o.channel(0);
  const size_t first = o.stats["first_block_frame"].get<size_t>() + kBlock;
  std::vector<uint8_t> masks;
  double x[kBlock];
  for (size_t at = first; at + kBlock <= left.size(); at += kBlock) {
    for (size_t i = 0; i < kBlock; ++i) x[i] = left[at + i] / 32768.0;
    // Each tone at half of full scale; the other leaks in at well under
    // a tenth of that.
    const bool row =
        greetbox::goertzelAmplitude(x, kBlock, rowHz, 44100) > 0.25;
    const bool col =
        greetbox::goertzelAmplitude(x, kBlock, colHz, 44100) > 0.25;
    masks.push_back(static_cast<uint8_t>(row | col << 1));
  }
  return masks;
}

// The blocks around both edges of one run: "M" switches the tones on,
// "S" 30 ms later switches them off.
struct Edges {
  bool ok = false;
  size_t on = 0, off = 0;  // first block with a tone, first after without both
  unsigned partialOn = 0, partialOff = 0;  // blocks with one tone of the pair
  std::string error;
};

Edges edgesOf(const Outcome& o) {
  Edges e;
  if (o.status != 0) {
    e.error = o.err;
    return e;
  }
  const auto m = toneMasks(o, 852, 1477);
  size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  e.on = i;
  while (i < m.size() && m[i] != 3) e.partialOn += m[i++] != 0;
  while (i < m.size() && m[i] == 3) ++i;
  e.off = i;
  while (i < m.size() && m[i] != 0) e.partialOff += m[i++] != 3;
  for (; i < m.size(); ++i)
    if (m[i] != 0) e.error = "a tone after the off edge";
  e.ok = e.error.empty() && e.on < m.size() && e.off < m.size();
  if (!e.ok && e.error.empty()) e.error = "an edge is missing";
  return e;
}

TEST_F(FirmwareTest, PhaseSweepShowsAPartialPairForOneBlockAtMost) {
  // The update timer's starting phase moves every update later by that
  // many ticks of the 25 MHz clock (5 instructions each). For each edge,
  // bisect the phase for the point where an update first lands on the
  // edge's stores, then sweep the ticks around it: some updates land
  // between the pair's two stores (one block with one tone), and no run
  // ever shows more than one such block per edge.
  const std::string script = send(400, "M") + send(430, "S");
  std::mutex mu;
  std::vector<Edges> all;
  auto runAt = [&](uint32_t phase) {
    Edges e = edgesOf(qemu(
        script, {"--until", "470", "--audio-phase", std::to_string(phase)}));
    std::lock_guard<std::mutex> lock(mu);
    all.push_back(e);
    return e;
  };
  // The phase at which an edge's first changed block moves one earlier.
  auto sweep = [&](bool onEdge) {
    auto index = [&](uint32_t p) {
      Edges e = runAt(p);
      return e.ok ? (onEdge ? e.on : e.off) : SIZE_MAX;
    };
    const size_t k0 = index(1);
    uint32_t lo = 1, hi = kPeriodTicks;
    if (index(hi) >= k0) return std::vector<Edges>{};
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      (index(mid) < k0 ? hi : lo) = mid;
    }
    std::vector<Edges> near;
    for (uint32_t p = hi > 4 ? hi - 4 : 1; p <= hi + 8; ++p)
      near.push_back(runAt(p));
    return near;
  };
  auto onF = std::async(std::launch::async, sweep, true);
  auto offF = std::async(std::launch::async, sweep, false);
  const std::vector<Edges> onNear = onF.get(), offNear = offF.get();

  ASSERT_FALSE(onNear.empty()) << "the on edge did not move with the phase";
  ASSERT_FALSE(offNear.empty()) << "the off edge did not move with the phase";
  unsigned onPartials = 0, offPartials = 0;
  for (const Edges& e : onNear) onPartials += e.partialOn;
  for (const Edges& e : offNear) offPartials += e.partialOff;
  EXPECT_GT(onPartials, 0u) << "no update landed inside dtmfOn";
  EXPECT_GT(offPartials, 0u) << "no update landed inside dtmfOff";
  for (const Edges& e : all) {
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_LE(e.partialOn, 1u);
    EXPECT_LE(e.partialOff, 1u);
  }
  std::printf(
      "phase sweep: %zu runs; partial blocks at the on edge in %u, "
      "at the off edge in %u of the runs near each edge (%zu, %zu)\n",
      all.size(), onPartials, offPartials, onNear.size(), offNear.size());
}

// A script of commands at random times, the same for the same seed:
// greetings with and without the digit, the digit alone, stops, pings,
// settings and uploads.
std::string randomScript(uint32_t seed, unsigned untilMs) {
  std::mt19937 rng(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string s;
  for (unsigned t = 400; t < untilMs - 400; t += 20 + pick(280)) {
    switch (pick(9)) {
      case 0:
      case 1: s += send(t, "G"); break;
      case 2: s += send(t, "A"); break;
      case 8: s += send(t, "M"); break;
      case 3: s += send(t, "S"); break;
      case 4: s += send(t, "P"); break;
      case 5:
        s += send(t, harness::cmdV(static_cast<uint8_t>(pick(256))));
        break;
      case 6: s += send(t, harness::cmdD("0123456789*#"[pick(12)])); break;
      default:
        s += send(t, harness::cmdW("r" + std::to_string(pick(3)) + ".bin",
                                   harness::noise(200 + pick(3000), seed + t)));
    }
  }
  return s;
}

TEST_F(FirmwareTest, NoCardConflictsUnderRandomlyTimedCommands) {
  putGreeting();
  unsigned during = 0;  // card operations while the stream sounded
  for (uint32_t seed : {1u, 2u, 3u}) {
    Outcome r = qemu(randomScript(seed, 3800), {"--until", "3800"});
    ASSERT_EQ(r.status, 0) << "seed " << seed << ": " << r.err;
    EXPECT_EQ(r.stats["conflicts"], 0) << "seed " << seed;
    EXPECT_EQ(r.stats["lost_updates"], 0) << "seed " << seed;
    const auto left = r.channel(0);
    for (const auto& c : r.events("card")) {
      const size_t f = c["t_us"].get<uint64_t>() * 441 / 10000;
      if (f < left.size() && left[f] != 0) ++during;
    }
  }
  // The runs did put card operations beside the player's reads.
  EXPECT_GT(during, 0u);
}

}  // namespace
