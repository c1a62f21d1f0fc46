// Helpers shared by the tests: a card folder of the test's own, a
// powered-up board running the firmware with a host attached, the wire
// format of the commands, and WAV files of any shape.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "little_endian.h"
#include "wav.h"

namespace harness {

using sim::Micros;
using sim::ms;

// A folder that lives as long as the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;
  void write(std::string_view name, const std::vector<uint8_t>& bytes) const;
  void write(std::string_view name, std::string_view bytes) const;
  std::vector<uint8_t> read(std::string_view name) const;
  bool exists(std::string_view name) const;
  void mkdir(std::string_view name) const;
  // Names of the entries under the folder, recursively, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

std::vector<uint8_t> bytesOf(std::string_view s);
using common::le16;
using common::le32;
// Command bytes as the host sends them.
std::string cmdF(std::string_view name);
std::string cmdD(char digit);
std::string cmdV(uint8_t level);
std::string cmdW(std::string_view name, std::string_view contents);
std::string cmdW(std::string_view name, const std::vector<uint8_t>& contents);
// "W", the name and the announced size, without the contents.
std::string cmdWHeader(std::string_view name, uint32_t size);
// Bytes that would ping, play, set the digit, the volume and the name, and
// store a file, if they were ever taken for commands.
std::string commandLetters(size_t n);
// The upload's own file with extension `ext` (protocol::UPLOAD_TMP_EXT ...)
// of `slot`, in the folder of `beside` (a path on the card), or in the
// card's root.
std::string uploadFile(std::string_view ext, unsigned slot = 0,
                       std::string_view beside = "");
// Whether a path's leaf is one of the upload's own names.
bool isUploadFile(std::string_view path);
// n pseudo-random bytes, the same for the same seed.
std::vector<uint8_t> noise(size_t n, uint32_t seed);

// A board running the firmware, with a card folder and a host that
// configures the device at 100 ms and opens the port at 150 ms.
class FirmwareTest : public ::testing::Test {
 protected:
  struct Options {
    bool card = true;
    bool hostOpens = true;
    uint32_t clockStartMs = 0;
    sim::CardFaults faults;
    sim::CardLatency latency;
  };
  void powerUp() { powerUp(Options{}); }
  void powerUp(const Options& o);
  // Runs until setup has returned.
  void boot();
  void TearDown() override { board.reset(); }
  sim::Board& b() { return *board; }
  Micros now() const { return board->now(); }

  TempDir card;
  std::unique_ptr<sim::Board> board;
};

// The captured stream as a recording.
greetbox::Pcm toPcm(const std::vector<sim::Frame>& frames, size_t from = 0,
                    size_t to = SIZE_MAX);
// One channel of the captured stream (0 left, 1 right).
std::vector<int16_t> channel(const std::vector<sim::Frame>& frames, int ch,
                             size_t from = 0, size_t to = SIZE_MAX);
// Frames in [from, to) that are not silence.
size_t nonZeroFrames(const std::vector<sim::Frame>& frames, size_t from = 0,
                     size_t to = SIZE_MAX);
// First frame at or after `from` that is not silence, or s.size().
size_t firstSound(const std::vector<sim::Frame>& s, size_t from);
// One past the last frame before `to` that is not silence, or `from`.
size_t soundEnd(const std::vector<sim::Frame>& s, size_t from, size_t to);

// A WAV file of any shape, well-formed or not.
struct WavSpec {
  uint16_t formatTag = 1;
  uint16_t channels = 1;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  uint32_t fmtSize = 16;  // body size of "fmt "; bytes past 16 are zero
  // Chunks between "fmt " and "data": id and body size (body is zeros).
  std::vector<std::pair<std::string, uint32_t>> chunksBefore;
  std::vector<uint8_t> data;         // the data chunk's body
  std::optional<uint32_t> dataSize;  // size field, when it differs
  bool riff = true;
  size_t truncateTo = SIZE_MAX;  // cut the file after this many bytes
};
std::vector<uint8_t> makeWav(const WavSpec& spec);
// 16-bit little-endian sample bytes.
std::vector<uint8_t> pcm16(const std::vector<int16_t>& samples);
// A mono 16-bit 44.1 kHz WAV holding these samples.
std::vector<uint8_t> monoWav(const std::vector<int16_t>& samples);
// A test signal: distinct, non-zero samples (a slow ramp with a sign
// pattern) so that any copy error shows.
std::vector<int16_t> rampSamples(size_t n, int seed = 0);

// Solves k linear equations in place, by Gauss-Jordan elimination with
// partial pivoting: row r of `m` (`stride` doubles apart) holds its k
// coefficients and then the right-hand side, where its unknown ends.
void solveLinear(double* m, int k, int stride);

}  // namespace harness
