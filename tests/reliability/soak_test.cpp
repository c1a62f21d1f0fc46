// Soak: the firmware on the simulated board for a long stretch of device
// time (10 minutes; GREETBOX_SOAK_MINUTES sets another length) under random
// valid commands and uploads at random moments, with the sequencer's state,
// the settings and the card checked against a model after every command.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

#include "firmware_image.h"
#include "greetbox.h"
#include "harness.h"

namespace harness {
namespace {

constexpr char kDigits[] = "0123456789*#";
const char* const kNames[] = {"greeting.wav", "b.wav", "sub/c.wav", "data.bin",
                              "none.wav"};

// The sequencer as the firmware's timing rules give it. Timed states change
// at the first pass at which their clock, in whole milliseconds since the
// state began, reaches the state's length; the greeting's end is taken from
// the board (the player decides it) and only checked against a window.
class SequencerModel {
 public:
  State state = IDLE;
  Micros entered = 0;
  bool trailing = true;
  int bursts = 0;
  Micros playEndsBy = 0;  // the greeting must have ended by then

  void start(bool withDtmf, bool file, Micros greetingUs, Micros t) {
    trailing = withDtmf;
    bursts = 0;
    if (file) {
      enter(PLAYING_GREETING, t);
      // The player's own lag after the last sample, or the 100 ms guard
      // for a file it cannot play.
      playEndsBy = t + std::max<Micros>(greetingUs, ms(100)) + ms(60);
    } else {
      enter(withDtmf ? GAP : DONE, t);
    }
  }
  void tones(Micros t) {
    bursts = 0;
    enter(DTMF_ON, t);
  }
  void stop(Micros t) { enter(IDLE, t); }
  void greetingEnded(Micros t) { enter(trailing ? GAP : DONE, t); }

  // The time of the next timed transition, or kNever.
  Micros due() const {
    auto after = [&](uint64_t len) { return (entered / 1000 + len) * 1000; };
    switch (state) {
      case GAP: return after(1000);
      case DTMF_ON: return after(600);
      case DTMF_OFF: return after(120);
      case DONE: return entered;
      default: return sim::kNever;
    }
  }
  // Takes every timed transition due by t; `at` moves a transition that
  // fell due while the loop was held up to the moment it ran again.
  void advance(Micros t, Micros heldUntil = 0) {
    while (due() <= t) {
      Micros at = std::max(due(), heldUntil);
      switch (state) {
        case GAP: enter(DTMF_ON, at); break;
        case DTMF_ON:
          ++bursts;
          enter(bursts >= 3 ? DONE : DTMF_OFF, at);
          break;
        case DTMF_OFF: enter(DTMF_ON, at); break;
        case DONE: enter(IDLE, at); break;
        default: return;
      }
    }
  }
  // Whether the state is sure at t: not within 2 ms of a transition.
  bool settled(Micros t) const {
    return t >= entered + ms(2) && (due() == sim::kNever || t + ms(2) < due());
  }

 private:
  void enter(State s, Micros t) {
    state = s;
    entered = t;
  }
};

// Sees the moments the firmware leaves the greeting.
class Passes : public sim::Observer {
 public:
  void onPassEnd(Micros t) override {
    if (last == PLAYING_GREETING && state != PLAYING_GREETING) leftPlaying = t;
    last = state;
  }
  State last = IDLE;
  Micros leftPlaying = 0;
};

TEST(Soak, StateSettingsAndCardFollowTheModel) {
  const char* env = std::getenv("GREETBOX_SOAK_MINUTES");
  const double minutes = env ? std::atof(env) : 10.0;
  const Micros end = static_cast<Micros>(minutes * 60e6);
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  TempDir card;
  card.mkdir("sub");
  std::map<std::string, std::vector<uint8_t>> files;  // the card's model
  std::map<std::string, Micros> lengths;              // playable greetings
  auto store = [&](const std::string& name, std::vector<uint8_t> bytes,
                   Micros len) {
    files[name] = std::move(bytes);
    if (len)
      lengths[name] = len;
    else
      lengths.erase(name);
  };
  store("greeting.wav", monoWav(rampSamples(22050, 0)), 500000);
  card.write("greeting.wav", files["greeting.wav"]);

  sim::BoardConfig cfg;
  cfg.cardDir = card.path();
  cfg.captureStream = false;
  sim::Board b(sim::firmwareProgram(), cfg);
  Passes passes;
  b.addObserver(&passes);
  b.configure(ms(100));
  b.openPort(ms(150));
  b.runUntil(ms(400));

  SequencerModel seq;
  std::string file = "greeting.wav";
  char digit = '9';
  uint8_t level = 0;
  bool levelSet = false;
  size_t commands = 0, uploads = 0, checks = 0;
  Micros playStart = 0, playLen = 0;

  while (b.now() < end) {
    // A pause: mostly short, now and then long enough for a whole sequence.
    Micros t =
        b.now() + (pick(8) == 0 ? ms(3000 + pick(6000)) : pick(ms(1500)));
    b.runUntil(t);
    // The greeting's end, as the firmware saw it.
    if (seq.state == PLAYING_GREETING && passes.leftPlaying > playStart) {
      EXPECT_LE(passes.leftPlaying, seq.playEndsBy);
      seq.greetingEnded(passes.leftPlaying);
    }
    seq.advance(b.now());

    std::string bytes;
    char reply = 'p';
    const size_t kind = pick(10);
    std::string name = kNames[pick(5)];
    std::vector<uint8_t> up;
    Micros upLen = 0;
    switch (kind) {
      case 0: bytes = "P"; break;
      case 1: bytes = cmdF(name), reply = 'f'; break;
      case 2: bytes = cmdD(kDigits[pick(12)]), reply = 'd'; break;
      case 3: bytes = cmdV(static_cast<uint8_t>(rng())), reply = 'v'; break;
      case 4: {
        if (name == "none.wav") name = "data.bin";
        if (pick(3)) {
          size_t frames = 441 + pick(44100);
          up = monoWav(rampSamples(frames, static_cast<int>(pick(1000))));
          upLen = static_cast<Micros>(frames) * 1000000 / 44100;
        } else {
          up.resize(1 + pick(20000));
          for (uint8_t& x : up) x = static_cast<uint8_t>(rng());
        }
        bytes = cmdW(name, up), reply = 'D';
        break;
      }
      case 5:
      case 6: bytes = "GP"; break;
      case 7: bytes = "AP"; break;
      case 8: bytes = "MP"; break;
      default: bytes = "SP"; break;
    }
    const size_t n = b.replies().size();
    const Micros sent = b.now();
    b.send(bytes, sent);
    ASSERT_TRUE(
        b.runUntil([&] { return b.replies().size() > n; }, sent + ms(20000)))
        << "command " << commands << " got no reply";
    ASSERT_EQ(b.replies().size(), n + 1);
    ASSERT_EQ(static_cast<char>(b.replies().back().byte), reply)
        << "command " << commands << " " << bytes.substr(0, 1);
    const Micros answered = b.replies().back().t;
    ++commands;

    // The model takes the command at the moment the firmware read it: the
    // bytes arrive 10 us after they are sent.
    const Micros at = sent + 10;
    switch (kind) {
      case 1: file = name; break;
      case 2: digit = bytes[1]; break;
      case 3: level = static_cast<uint8_t>(bytes[1]), levelSet = true; break;
      case 4: {
        // The upload holds the loop: what fell due meanwhile runs after it.
        seq.advance(at);
        seq.advance(answered, answered);
        store(name, up, upLen);
        ++uploads;
        break;
      }
      case 5:
      case 6:
      case 7: {
        seq.advance(at);
        seq.start(kind != 7, files.count(file) > 0,
                  lengths.count(file) ? lengths[file] : 0, at);
        if (seq.state == PLAYING_GREETING) {
          playStart = at;
          playLen = lengths.count(file) ? lengths[file] : 0;
        }
        break;
      }
      case 8: seq.advance(at), seq.tones(at); break;
      case 9: seq.advance(at), seq.stop(at); break;
      default: break;
    }
    seq.advance(b.now());

    // The settings.
    ASSERT_STREQ(activeFile, file.c_str());
    ASSERT_EQ(activeDigit, digit);
    ASSERT_EQ(greetingVolume,
              levelSet ? static_cast<float>(level) / 255.0f : 0.7f);
    // The sequencer, away from the moments it changes.
    if (seq.settled(b.now()) && seq.state != PLAYING_GREETING) {
      ASSERT_EQ(+state, +seq.state) << "at " << b.now() << " us";
      ++checks;
    } else if (seq.state == PLAYING_GREETING &&
               b.now() + ms(2) < playStart + playLen) {
      ASSERT_EQ(+state, +PLAYING_GREETING) << "at " << b.now() << " us";
      ++checks;
    }
    // The card: exactly the model's files, nothing of an upload's own.
    if (kind == 4) {
      ASSERT_TRUE(card.read(name) == up);
    }
    std::vector<std::string> want{"sub"};
    for (const auto& [f, _] : files) want.push_back(f);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(card.list(), want);
  }
  for (const auto& [f, bytes] : files) EXPECT_TRUE(card.read(f) == bytes) << f;
  EXPECT_EQ(b.conflicts(), 0u);
  EXPECT_EQ(b.lateAudioFrames(), 0u);
  std::cout << "soak: " << b.now() / 1e6 << " s of device time, " << commands
            << " commands (" << uploads << " uploads), " << checks
            << " state checks\n";
}

}  // namespace
}  // namespace harness
