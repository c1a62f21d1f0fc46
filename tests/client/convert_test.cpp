// Greetings converted for the board: what is kept byte for byte, what is
// rewritten with its samples untouched, how the level is kept from
// clipping, what is refused, and what upload and inspect say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "client_support.h"
#include "greeting_convert.h"
#include "port.h"
#include "wav_inspect.h"

namespace client_test {
namespace {

using greetbox::Greeting;
using greetbox::Playback;
using harness::WavSpec;

// A mono or stereo 16-bit test signal: distinct samples in every channel.
std::vector<int16_t> ramp(size_t frames, int channels) {
  return harness::rampSamples(frames * channels, 3);
}

// The samples of a WAV the board plays (plain header).
std::vector<int16_t> samplesOf(const std::vector<uint8_t>& wav) {
  const Playback p = greetbox::inspectWav(wav);
  EXPECT_TRUE(p.asIs()) << p.reason;
  std::vector<int16_t> s;
  for (size_t i = p.dataOffset; i + 1 < p.dataOffset + p.dataBytes; i += 2)
    s.push_back(static_cast<int16_t>(common::loadLE16(&wav[i])));
  return s;
}

// A WAV of 32-bit floats, which makeWav writes as raw bytes.
std::vector<uint8_t> floatWav(const std::vector<float>& x, uint32_t rate) {
  WavSpec w;
  w.formatTag = 3;
  w.bits = 32;
  w.rate = rate;
  w.data.resize(x.size() * 4);
  std::memcpy(w.data.data(), x.data(), w.data.size());
  return harness::makeWav(w);
}

Greeting convertFile(const harness::TempDir& dir, const std::string& name,
                     const std::vector<uint8_t>& bytes) {
  dir.write(name, bytes);
  return greetbox::greetingForBoard(dir.file(name));
}

TEST(Convert, AFileTheBoardPlaysAtOnceIsKeptByteForByte) {
  harness::TempDir dir;
  WavSpec w;
  w.channels = 2;
  w.data = harness::pcm16(ramp(3000, 2));
  w.chunksBefore = {{"LIST", 300}};  // within the first piece: no delay
  const std::vector<uint8_t> file = harness::makeWav(w);
  const Greeting g = convertFile(dir, "plain.wav", file);
  EXPECT_FALSE(g.converted);
  EXPECT_EQ(g.bytes, file);
  EXPECT_EQ(g.summary, "44100 Hz 16-bit stereo PCM");
}

// 16-bit files at 44100 Hz that the board plays late or not at all: the
// samples go over untouched, under a plain header.
TEST(Convert, SixteenBitAt44100IsRewrittenWithItsSamplesUntouched) {
  struct Case {
    const char* label;
    WavSpec spec;
    const char* why;
  };
  WavSpec late, extensible, fmt18;
  late.data = harness::pcm16(ramp(5000, 1));
  late.chunksBefore = {{"LIST", 65536}};
  extensible = late;
  extensible.chunksBefore.clear();
  extensible.formatTag = 0xFFFE;
  extensible.fmtSize = 40;
  extensible.channels = 2;
  const Case cases[] = {
      {"chunk of 64 KB before the data", late, "372 ms late"},
      {"extensible header", extensible, "format tag 65534"},
  };
  harness::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> file = harness::makeWav(c.spec);
    // libsndfile reads an extensible header only with its sub-format
    // filled in: the 16-bit PCM GUID.
    std::vector<uint8_t> bytes = file;
    if (c.spec.formatTag == 0xFFFE) {
      const uint8_t pcmGuid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                   0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
      bytes[20 + 16] = 22;                            // cbSize
      bytes[20 + 18] = 16;                            // valid bits
      bytes[20 + 20] = c.spec.channels == 2 ? 3 : 4;  // channel mask
      std::copy(pcmGuid, pcmGuid + 16, bytes.begin() + 20 + 24);
    }
    const Greeting g = convertFile(dir, "x.wav", bytes);
    EXPECT_TRUE(g.converted);
    EXPECT_NE(g.why.find(c.why), std::string::npos) << g.why;
    EXPECT_TRUE(g.levelNote.empty()) << g.levelNote;
    std::vector<int16_t> want(c.spec.data.size() / 2);
    for (size_t i = 0; i < want.size(); ++i)
      want[i] = static_cast<int16_t>(common::loadLE16(&c.spec.data[2 * i]));
    EXPECT_EQ(samplesOf(g.bytes), want);
    const Playback out = greetbox::inspectWav(g.bytes);
    EXPECT_EQ(out.channels, c.spec.channels);
  }
}

// Samples beyond full scale, in the source or after resampling, lower the
// whole greeting just enough; nothing is clipped.
TEST(Convert, LevelIsLoweredRatherThanClipped) {
  harness::TempDir dir;
  // A float source that peaks at 1.5 (+3.52 dB): kept in shape, scaled.
  std::vector<float> loud(4410);
  for (size_t i = 0; i < loud.size(); ++i)
    loud[i] = 1.5f * std::sin(2 * M_PI * 440 * i / 44100.0);
  Greeting g = convertFile(dir, "loud.wav", floatWav(loud, 44100));
  EXPECT_NE(g.levelNote.find("the source peaks at +3.52 dBFS; scaled by "
                             "-3.52 dB"),
            std::string::npos)
      << g.levelNote;
  std::vector<int16_t> s = samplesOf(g.bytes);
  ASSERT_EQ(s.size(), loud.size());
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  EXPECT_GE(*hi, 32766);
  EXPECT_GE(*lo, -32768);
  for (size_t i = 0; i < s.size(); ++i)
    ASSERT_NEAR(s[i], loud[i] / 1.5 * 32767, 1.0) << i;

  // A full-scale square wave at 22050 Hz overshoots once resampled.
  std::vector<float> square(22050);
  for (size_t i = 0; i < square.size(); ++i)
    square[i] = (i / 50) % 2 ? 1.0f : -1.0f;
  g = convertFile(dir, "square.wav", floatWav(square, 22050));
  EXPECT_NE(g.levelNote.find("resampled, it peaks at +"), std::string::npos)
      << g.levelNote;
  s = samplesOf(g.bytes);
  EXPECT_EQ(s.size(), 44100u);
  // Only the greatest overshoot reaches the limit; a clipped square would
  // sit there for whole half-periods.
  const size_t atLimit = std::count_if(
      s.begin(), s.end(), [](int16_t v) { return v >= 32767 || v <= -32768; });
  EXPECT_GE(atLimit, 1u);
  EXPECT_LE(atLimit, 4u);

  // Within full scale nothing changes level.
  std::vector<float> fine(loud.size());
  for (size_t i = 0; i < fine.size(); ++i) fine[i] = loud[i] / 2;
  g = convertFile(dir, "fine.wav", floatWav(fine, 44100));
  EXPECT_TRUE(g.levelNote.empty()) << g.levelNote;
  s = samplesOf(g.bytes);
  for (size_t i = 0; i < s.size(); ++i)
    ASSERT_EQ(s[i], std::lround(fine[i] * 32768.0)) << i;
}

TEST(Convert, WhatCannotBeMadeIntoAGreetingIsRefusedWithAReason) {
  harness::TempDir dir;
  WavSpec three;
  three.channels = 3;
  three.rate = 8000;
  three.data = harness::pcm16(ramp(800, 3));
  WavSpec empty;
  empty.rate = 8000;
  // 200 s of u-law at 8000 Hz: 1.6 MB, beyond 16 MiB at 44100 Hz.
  WavSpec huge;
  huge.formatTag = 7;
  huge.bits = 8;
  huge.rate = 8000;
  huge.data.assign(8000 * 200, 0xFF);
  std::vector<float> nan(1000, 0.25f);
  nan[500] = std::nanf("");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"three.wav", harness::makeWav(three), "3 channels"},
      {"empty.wav", harness::makeWav(empty), "holds no sound"},
      {"huge.wav", harness::makeWav(huge), "longer than the device stores"},
      {"nan.wav", floatWav(nan, 44100), "not numbers"},
      {"notes.txt", harness::bytesOf("greeting: hello\n"), "--raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string what;
    try {
      convertFile(dir, c.name, c.bytes);
      ADD_FAILURE() << "converted";
    } catch (const greetbox::Error& e) {
      EXPECT_EQ(e.exitStatus(), 2);
      what = e.what();
    }
    EXPECT_NE(what.find(c.says), std::string::npos) << what;
  }
}

// The client end to end against a peer that takes the upload: it says
// what it converted, stores a converted file under NAME.wav, and sends
// the converted bytes.
TEST(Convert, UploadSaysWhatItConvertedAndStoresItAsWav) {
  harness::TempDir dir;
  WavSpec w;
  w.rate = 22050;
  w.data = harness::pcm16(ramp(2205, 1));
  dir.write("hello.greeting", harness::makeWav(w));
  const Greeting expected =
      greetbox::greetingForBoard(dir.file("hello.greeting"));
  FakePeer peer;
  const std::string header = harness::cmdWHeader("hello.wav", 0).substr(0, 12);
  peer.replyAfter(header.size() + 4 + expected.bytes.size(), "D");
  RunResult r = run(
      greetbox({"--port", peer.path(), "upload", dir.file("hello.greeting")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out,
                       "converted: 22050 Hz 16-bit mono -> 44100 Hz 16-bit "
                       "mono, 0.10 s\n  (the board would play it in silence"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "as \"hello.wav\"")) << r.out;
  const std::string got = peer.received();
  EXPECT_EQ(got.substr(0, header.size()), header);
  EXPECT_EQ(got.substr(header.size() + 4),
            std::string(expected.bytes.begin(), expected.bytes.end()));

  // --raw sends the file itself, under its own name.
  FakePeer raw;
  const std::vector<uint8_t> file = dir.read("hello.greeting");
  raw.replyAfter(3 + 14 + 4 + file.size(), "D");
  r = run(greetbox(
      {"--port", raw.path(), "upload", "--raw", dir.file("hello.greeting")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "converted")) << r.out;
  EXPECT_EQ(raw.received(), harness::cmdW("hello.greeting", file));
}

TEST(Inspect, SaysHowTheBoardPlaysItAndWhatUploadWouldDo) {
  harness::TempDir dir;
  WavSpec plain, late, silent, ulaw;
  plain.data = harness::pcm16(ramp(44100, 1));
  late = plain;
  late.chunksBefore = {{"LIST", 65536}};
  silent = plain;
  silent.rate = 22050;
  ulaw.formatTag = 7;
  ulaw.bits = 8;
  ulaw.rate = 8000;
  ulaw.data.assign(8000, 0xFF);
  dir.write("plain.wav", harness::makeWav(plain));
  dir.write("late.wav", harness::makeWav(late));
  dir.write("silent.wav", harness::makeWav(silent));
  dir.write("ulaw.wav", harness::makeWav(ulaw));
  struct Case {
    const char* file;
    std::vector<const char*> says;
  };
  const Case cases[] = {
      {"plain.wav",
       {"plain.wav: plays at once: 44100 Hz 16-bit mono PCM, 1.000 s",
        "upload sends it as it is"}},
      {"late.wav",
       {"late.wav: plays, but starts 371.5 ms late",
        "65544 bytes of other chunks (\"LIST\" the largest)",
        "after \"G\" the pause and the digit begin first",
        "upload converts it: 44100 Hz 16-bit mono -> 44100 Hz 16-bit mono, "
        "1.00 s"}},
      {"silent.wav",
       {"silent.wav: silent for 502.1 ms: 22050 Hz 16-bit mono PCM",
        "upload converts it: 22050 Hz 16-bit mono -> 44100 Hz 16-bit mono, "
        "2.00 s"}},
      {"ulaw.wav",
       {"ulaw.wav: stops at once: u-law (format tag 7); the board plays PCM "
        "(tag 1) only",
        "upload converts it: 8000 Hz u-law mono -> 44100 Hz 16-bit mono, "
        "1.00 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = run(greetbox({"inspect", dir.file(c.file)}));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* s : c.says) EXPECT_TRUE(contains(r.out, s)) << r.out;
  }
  RunResult r = run(greetbox({"inspect", "--json", dir.file("late.wav")}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["outcome"], "plays");
  // The data header ends at byte 65587, in piece 128 counted from 0.
  EXPECT_EQ(j["start_period"], 129);
  EXPECT_EQ(j["sequence_moves_on_first"], "yes");
  EXPECT_EQ(j["format"]["rate"], 44100);
  EXPECT_FALSE(j["plays_as_is"]);
}

}  // namespace
}  // namespace client_test
