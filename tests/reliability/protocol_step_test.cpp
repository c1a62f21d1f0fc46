// Protocol step: random sequences of valid commands, each sent in pieces
// with pauses shorter than any time-out, each followed by its reply (the
// commands without one confirmed with "P"). Every reply must be the one its
// request asks for, in order: the device never falls out of step.
#include <gtest/gtest.h>

#include <random>

#include "firmware_image.h"
#include "harness.h"

namespace harness {
namespace {

constexpr char kDigits[] = "0123456789*#";
const char* const kNames[] = {"greeting.wav", "up.bin", "sub/x.wav", "NEW.WAV"};

struct Request {
  std::string bytes;
  char reply;
};

Request randomRequest(std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  switch (pick(9)) {
    case 0: return {"P", 'p'};
    case 1: {
      std::string name;
      if (pick(2)) {
        name = kNames[pick(4)];
      } else {
        name.resize(1 + pick(63));
        for (char& c : name) c = static_cast<char>(rng());  // any bytes
      }
      return {cmdF(name), 'f'};
    }
    case 2: return {cmdD(kDigits[pick(12)]), 'd'};
    case 3: return {cmdV(static_cast<uint8_t>(rng())), 'v'};
    case 4: {
      std::vector<uint8_t> contents;
      if (pick(2)) {
        // A short greeting, so that sequences end within the run.
        contents =
            monoWav(rampSamples(1 + pick(4410), static_cast<int>(pick(100))));
      } else {
        contents.resize(1 + pick(3000));
        for (uint8_t& b : contents) b = static_cast<uint8_t>(rng());
      }
      return {cmdW(kNames[pick(4)], contents), 'D'};
    }
    // No reply of their own: a ping confirms them.
    case 5: return {"GP", 'p'};
    case 6: return {"AP", 'p'};
    case 7: return {"MP", 'p'};
    default: return {"SP", 'p'};
  }
}

TEST(ProtocolStep, EveryReplyMatchesItsRequest) {
  constexpr int kSeeds = 60;
  constexpr int kRequests = 60;
  size_t total = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed));
    TempDir card;
    card.mkdir("sub");
    card.write("greeting.wav", monoWav(rampSamples(2205, 0)));
    sim::BoardConfig cfg;
    cfg.cardDir = card.path();
    cfg.captureStream = false;
    sim::Board b(sim::firmwareProgram(), cfg);
    b.configure(ms(100));
    b.openPort(ms(150));
    b.runUntil(ms(400));
    std::string want;
    for (int i = 0; i < kRequests; ++i) {
      const Request r = randomRequest(rng);
      // Cut into up to three pieces, each after a pause of up to 900 ms
      // (below the shortest time-out, 1000 ms for a digit or a level).
      Micros t = b.now() + rng() % ms(500);
      size_t at = 0;
      for (int piece = 0; piece < 3 && at < r.bytes.size(); ++piece) {
        size_t n = piece == 2 ? r.bytes.size() - at
                              : 1 + rng() % (r.bytes.size() - at);
        b.send(std::string_view(r.bytes).substr(at, n), t);
        at += n;
        t += rng() % ms(900);
      }
      want += r.reply;
      ASSERT_TRUE(b.runUntil([&] { return b.replies().size() >= want.size(); },
                             t + ms(20000)))
          << "request " << i << " got no reply";
      b.runFor(ms(5));  // a second reply would show here
      ASSERT_EQ(b.replyText(), want) << "request " << i;
    }
    EXPECT_EQ(b.conflicts(), 0u);
    total += want.size();
  }
  std::cout << total << " requests over " << kSeeds << " seeds kept step\n";
}

}  // namespace
}  // namespace harness
