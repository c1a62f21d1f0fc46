// Sound files that decode short of what their header announces (damaged in
// the middle, cut short): upload refuses them unless told to take what
// decodes, analyze and inspect say so beside their answer. A WAV written
// into a pipe, whose header holds a stream's length, is no such file.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "client_support.h"
#include "greeting_convert.h"

namespace client_test {
namespace {

// 4 s of a tone with a little noise (so that the coder has work in every
// block), written by libsndfile in `format`.
std::vector<uint8_t> encoded(const harness::TempDir& dir, const char* name,
                             int format) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(dir.file(name).c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!f) return {};
  std::vector<float> x(4 * 44100);
  uint32_t seed = 1;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = 0.5f * std::sin(2 * M_PI * 440 * i / 44100.0) +
           0.01f * ((seed >> 16) / 65536.0f - 0.5f);
  }
  sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
  sf_close(f);
  return dir.read(name);
}

// The bytes with a stretch in the middle overwritten, as a bad sector or a
// broken download leaves them.
std::vector<uint8_t> damaged(std::vector<uint8_t> bytes) {
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 1500; ++i)
    bytes[i] = static_cast<uint8_t>(bytes[i] * 7 + 13);
  return bytes;
}

// 2 s of 44.1 kHz 16-bit mono whose header says `dataSize`, cut after
// `keep` bytes.
std::vector<uint8_t> wavClaiming(uint32_t dataSize, size_t keep) {
  harness::WavSpec w;
  w.data = harness::pcm16(harness::rampSamples(2 * 44100, 5));
  w.dataSize = dataSize;
  w.truncateTo = keep;
  return harness::makeWav(w);
}

struct Source {
  const char* name;
  std::vector<uint8_t> bytes;
  bool damaged;
  const char* says;  // what is missing, as upload, analyze and inspect say
};

std::vector<Source> sources(const harness::TempDir& dir) {
  const std::vector<uint8_t> flac =
      encoded(dir, "whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const std::vector<uint8_t> ogg =
      encoded(dir, "whole.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  return {
      {"hole.flac", damaged(flac), true, "decoding stopped at "},
      {"cut.flac",
       {flac.begin(), flac.begin() + flac.size() * 6 / 10},
       true,
       "decoding stopped at "},
      {"hole.ogg", damaged(ogg), true, "decoding stopped at "},
      // A WAV the board plays as it is: sent byte for byte when whole.
      {"cut.wav", wavClaiming(2 * 88200, 44 + 88200), true,
       "the file ends at 1.00 s of the 2.00 s its header announces"},
      // The length sox writes into a pipe, where it cannot go back to put
      // the real one in.
      {"stream.wav", wavClaiming(0x7FFFF000, 44 + 2 * 88200), false, ""},
      {"whole.flac", flac, false, ""},
  };
}

TEST(DamagedSource, UploadRefusesItUnlessToldToTakeWhatDecodes) {
  harness::TempDir dir;
  for (const Source& s : sources(dir)) {
    SCOPED_TRACE(s.name);
    dir.write(s.name, s.bytes);
    // What goes when it goes: what decodes.
    const greetbox::Greeting g =
        greetbox::greetingForBoard(dir.file(s.name), true);
    const std::string sent = harness::cmdW("x.wav", g.bytes);
    for (bool partial : {false, true}) {
      SCOPED_TRACE(partial ? "--partial" : "without --partial");
      FakePeer peer;
      peer.replyAfter(sent.size(), "D");
      std::vector<std::string> args{"--port",         peer.path(), "upload",
                                    dir.file(s.name), "--as",      "x.wav"};
      if (partial) args.push_back("--partial");
      RunResult r = run(greetbox(args));
      if (s.damaged && !partial) {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, s.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "--partial")) << r.err;
        EXPECT_EQ(peer.received(), "");
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(peer.received(), sent);
      // With --partial the warning says what is missing.
      EXPECT_EQ(contains(r.out, "warning: " + std::string(s.says)), s.damaged)
          << r.out;
    }
  }
}

TEST(DamagedSource, AnalyzeAndInspectSayWhatDecoded) {
  harness::TempDir dir;
  for (const Source& s : sources(dir)) {
    SCOPED_TRACE(s.name);
    dir.write(s.name, s.bytes);
    RunResult r = run(greetbox({"analyze", dir.file(s.name)}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contains(r.err, "warning: " + dir.file(s.name) + ": " + s.says),
              s.damaged)
        << r.err;
    if (s.damaged) {
      EXPECT_TRUE(contains(r.err, " s that decoded")) << r.err;
    }

    r = run(greetbox({"analyze", "--json", dir.file(s.name)}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.contains("warning"), s.damaged) << r.out;
    if (s.damaged) {
      // The timeline's length is the length that decoded, and the warning
      // gives it.
      const std::string decoded =
          fmt::format("the {:.2f} s that decoded", j["duration"].get<double>());
      EXPECT_TRUE(contains(j["warning"].get<std::string>(), decoded))
          << j["warning"];
      EXPECT_LT(j["duration"].get<double>(), 3.9);
    }

    r = run(greetbox({"inspect", dir.file(s.name)}));
    EXPECT_EQ(contains(r.out, "warning: " + std::string(s.says)), s.damaged)
        << r.out;
    // Only a whole WAV that the board plays goes as it is.
    const bool asIs = !s.damaged && s.name == std::string("stream.wav");
    EXPECT_EQ(r.status, asIs ? 0 : 1) << r.out << r.err;
    if (s.damaged) {
      EXPECT_TRUE(contains(r.out,
                           "upload refuses it: a damaged or cut-short "
                           "file (--partial"))
          << r.out;
    }
  }
}

}  // namespace
}  // namespace client_test
