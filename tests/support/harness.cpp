#include "harness.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware_image.h"
#include "greetbox_protocol.h"

namespace fs = std::filesystem;

namespace harness {

TempDir::TempDir() {
  std::string tmpl =
      (fs::temp_directory_path() / "greetbox-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return (fs::path(path_) / name).string();
}

void TempDir::write(std::string_view name,
                    const std::vector<uint8_t>& bytes) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
}

void TempDir::write(std::string_view name, std::string_view bytes) const {
  write(name, bytesOf(bytes));
}

std::vector<uint8_t> TempDir::read(std::string_view name) const {
  std::ifstream f(file(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool TempDir::exists(std::string_view name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file(name), ec));
}

void TempDir::mkdir(std::string_view name) const {
  fs::create_directories(file(name));
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(path_))
    out.push_back(fs::relative(e.path(), path_).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string cmdF(std::string_view name) {
  return "F" + le16(static_cast<uint16_t>(name.size())) + std::string(name);
}

std::string cmdD(char digit) { return std::string("D") + digit; }

std::string cmdV(uint8_t level) {
  return std::string("V") + static_cast<char>(level);
}

std::string cmdWHeader(std::string_view name, uint32_t size) {
  return "W" + le16(static_cast<uint16_t>(name.size())) + std::string(name) +
         le32(size);
}

std::string commandLetters(size_t n) {
  const std::string pattern =
      std::string("PGAMD1V\x10", 8) + cmdF("x.wav") + cmdW("evil.bin", "x");
  std::string s;
  while (s.size() < n) s += pattern;
  s.resize(n);
  return s;
}

std::string cmdW(std::string_view name, std::string_view contents) {
  return cmdWHeader(name, static_cast<uint32_t>(contents.size())) +
         std::string(contents);
}

std::string cmdW(std::string_view name, const std::vector<uint8_t>& contents) {
  return cmdW(name,
              std::string_view(reinterpret_cast<const char*>(contents.data()),
                               contents.size()));
}

std::string uploadFile(std::string_view ext, unsigned slot,
                       std::string_view beside) {
  const size_t slash = beside.rfind('/');
  const std::string folder(
      slash == std::string_view::npos ? "" : beside.substr(0, slash + 1));
  return folder + protocol::UPLOAD_FILE_PREFIX + std::to_string(slot) +
         std::string(ext);
}

bool isUploadFile(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string leaf(slash == std::string_view::npos ? path
                                                   : path.substr(slash + 1));
  for (char& c : leaf) c = static_cast<char>(std::tolower(c));
  return leaf.rfind(protocol::UPLOAD_FILE_PREFIX, 0) == 0;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

void FirmwareTest::powerUp(const Options& o) {
  board.reset();
  sim::BoardConfig cfg;
  if (o.card) cfg.cardDir = card.path();
  cfg.clockStartMs = o.clockStartMs;
  cfg.faults = o.faults;
  cfg.latency = o.latency;
  board = std::make_unique<sim::Board>(sim::firmwareProgram(), cfg);
  if (o.hostOpens) {
    board->configure(ms(100));
    board->openPort(ms(150));
  }
}

void FirmwareTest::boot() {
  if (!board) powerUp();
  board->runUntil([&] { return board->setupDone(); }, ms(5000));
  ASSERT_TRUE(board->setupDone());
}

greetbox::Pcm toPcm(const std::vector<sim::Frame>& frames, size_t from,
                    size_t to) {
  greetbox::Pcm p;
  p.channels = 2;
  p.rate = 44100;
  to = std::min(to, frames.size());
  for (size_t i = from; i < to; ++i) {
    p.samples.push_back(frames[i].l);
    p.samples.push_back(frames[i].r);
  }
  return p;
}

std::vector<int16_t> channel(const std::vector<sim::Frame>& frames, int ch,
                             size_t from, size_t to) {
  std::vector<int16_t> out;
  to = std::min(to, frames.size());
  for (size_t i = from; i < to; ++i)
    out.push_back(ch == 0 ? frames[i].l : frames[i].r);
  return out;
}

size_t nonZeroFrames(const std::vector<sim::Frame>& frames, size_t from,
                     size_t to) {
  size_t n = 0;
  to = std::min(to, frames.size());
  for (size_t i = from; i < to; ++i)
    if (frames[i].l != 0 || frames[i].r != 0) ++n;
  return n;
}

size_t firstSound(const std::vector<sim::Frame>& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (s[i].l != 0 || s[i].r != 0) return i;
  return s.size();
}

size_t soundEnd(const std::vector<sim::Frame>& s, size_t from, size_t to) {
  to = std::min(to, s.size());
  for (size_t i = to; i > from; --i)
    if (s[i - 1].l != 0 || s[i - 1].r != 0) return i;
  return from;
}

namespace {
void put16(std::vector<uint8_t>& v, uint16_t x) { common::appendLE16(v, x); }
void put32(std::vector<uint8_t>& v, uint32_t x) { common::appendLE32(v, x); }
void putId(std::vector<uint8_t>& v, std::string_view id) {
  for (size_t i = 0; i < 4; ++i) v.push_back(i < id.size() ? id[i] : ' ');
}
}  // namespace

std::vector<uint8_t> makeWav(const WavSpec& s) {
  std::vector<uint8_t> v;
  putId(v, s.riff ? "RIFF" : "JUNK");
  put32(v, 0);  // patched below
  putId(v, "WAVE");
  putId(v, "fmt ");
  put32(v, s.fmtSize);
  std::vector<uint8_t> fmt;
  put16(fmt, s.formatTag);
  put16(fmt, s.channels);
  put32(fmt, s.rate);
  put32(fmt, s.rate * s.channels * (s.bits / 8u));
  put16(fmt, static_cast<uint16_t>(s.channels * (s.bits / 8u)));
  put16(fmt, s.bits);
  fmt.resize(s.fmtSize, 0);
  v.insert(v.end(), fmt.begin(), fmt.end());
  if (s.fmtSize & 1u) v.push_back(0);
  for (const auto& [id, size] : s.chunksBefore) {
    putId(v, id);
    put32(v, size);
    v.insert(v.end(), size + (size & 1u), 0);
  }
  putId(v, "data");
  put32(v, s.dataSize.value_or(static_cast<uint32_t>(s.data.size())));
  v.insert(v.end(), s.data.begin(), s.data.end());
  common::storeLE32(&v[4], static_cast<uint32_t>(v.size() - 8));
  if (v.size() > s.truncateTo) v.resize(s.truncateTo);
  return v;
}

std::vector<uint8_t> pcm16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> v(samples.size() * 2);
  common::storeSamplesLE(samples.data(), samples.size(), v.data());
  return v;
}

std::vector<uint8_t> monoWav(const std::vector<int16_t>& samples) {
  WavSpec w;  // mono, 16-bit, 44100 Hz
  w.data = pcm16(samples);
  return makeWav(w);
}

std::vector<int16_t> rampSamples(size_t n, int seed) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    int v =
        static_cast<int>((i * 37 + static_cast<size_t>(seed) * 101) % 30000) +
        1;
    out[i] =
        static_cast<int16_t>((i + static_cast<size_t>(seed)) % 3 == 0 ? -v : v);
  }
  return out;
}

void solveLinear(double* m, int k, int stride) {
  auto at = [&](int r, int c) -> double& { return m[r * stride + c]; };
  for (int col = 0; col < k; ++col) {
    int piv = col;
    for (int r = col + 1; r < k; ++r)
      if (std::fabs(at(r, col)) > std::fabs(at(piv, col))) piv = r;
    for (int j = 0; j <= k; ++j) std::swap(at(col, j), at(piv, j));
    for (int r = 0; r < k; ++r) {
      if (r == col) continue;
      const double f = at(r, col) / at(col, col);
      for (int j = col; j <= k; ++j) at(r, j) -= f * at(col, j);
    }
  }
  for (int r = 0; r < k; ++r) at(r, k) /= at(r, r);
}

}  // namespace harness
