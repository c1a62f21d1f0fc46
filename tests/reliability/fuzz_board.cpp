// Coverage-guided fuzzer of the whole device: arbitrary host bytes, arriving
// at arbitrary moments, at a freshly powered-up board with a card of its own.
// After each input it checks what must hold whatever the host sends: no
// card-access conflict, no file left open, none of the upload's own files
// left behind, nothing outside the card folder touched, settings in range,
// and a device that answers "P" once it has finished with the input.
//
// Input: two bytes of board set-up, then segments of [delay][kind]...:
//   byte 0   bits 0-2: card fault (0-3 none, 4 full after byte 1 x 16 bytes,
//            5 writes fail from call byte 1 % 8, 6 write-opens refused from
//            byte 1 % 4, 7 by byte 1 % 5: no card, renames fail, removes
//            fail, the (byte 1 / 5 % 4)-th rename alone fails, the same
//            remove alone fails); bit 3: the card's real latencies instead
//            of small ones
//   byte 1   the fault's parameter
//   delay    virtual time before the segment's bytes are sent: d < 128:
//            d x 100 us; d < 192: (d-128) x 50 ms; else (d-192) x 500 ms
//            (up to 31.5 s, past every time-out); 150 s in all at most
//   kind     0xF0 n b: (n+1) x 64 bytes of b; 0xF1 n b: as many bytes
//            counting up from b; 0xF2: the host closes the port (DTR off,
//            and once its bytes are in, the device deconfigured); 0xF3: a
//            host configures the device and opens the port; otherwise: the
//            next `kind` bytes, raw
// Bytes made by the fill segments are limited to 64 KiB per input, so an
// input stays short in virtual time whatever size an upload announces.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "firmware_image.h"
#include "greetbox.h"
#include "little_endian.h"

namespace fs = std::filesystem;

namespace {

constexpr sim::Micros kFirstSend = sim::ms(350);
constexpr sim::Micros kDelayBudget = sim::ms(150000);
constexpr size_t kFillBudget = 64 * 1024;
// Once the host is silent a command ends within its longest read (a chunk,
// 15 s) and its card operations.
constexpr sim::Micros kSettleLimit = sim::ms(30000);

struct Sandbox {
  fs::path root, card, outside;
  std::map<std::string, std::string> outsideBefore;
};

Sandbox* box = nullptr;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything under the sandbox but the card: names, link targets, contents.
std::map<std::string, std::string> outsideState() {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(box->root)) {
    fs::path rel = fs::relative(e.path(), box->root);
    if (*rel.begin() == "card") continue;
    std::string v;
    if (e.is_symlink())
      v = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      v = "dir";
    else
      v = slurp(e.path());
    m[rel.string()] = v;
  }
  return m;
}

using common::le16;
using common::le32;

// A short mono greeting: 0.1 s of a ramp.
std::string greetingWav() {
  const uint32_t n = 4410;
  std::string data;
  for (uint32_t i = 0; i < n; ++i) data += le16(static_cast<uint16_t>(i * 7));
  return "RIFF" + le32(36 + 2 * n) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
         le32(44100) + le32(88200) + le16(2) + le16(16) + "data" + le32(2 * n) +
         data;
}

// The card as each input finds it: a greeting, a folder with a file, a
// read-only file, two names that differ only in case (which a card cannot
// hold), and links that lead out of the card.
void resetCard() {
  std::error_code ec;
  fs::remove_all(box->card, ec);
  fs::create_directories(box->card / "sub");
  static const std::string wav = greetingWav();
  put(box->card / "greeting.wav", wav);
  put(box->card / "sub" / "a.bin", "sub file");
  put(box->card / "ro.bin", "read only");
  chmod((box->card / "ro.bin").c_str(), 0444);
  put(box->card / "clash.bin", "lower");
  put(box->card / "CLASH.BIN", "upper");
  fs::create_directory_symlink("../outside", box->card / "out");
  fs::create_symlink("../canary.txt", box->card / "canary.txt");
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "greetbox fuzz: %s\n", what);
  std::abort();
}

bool reservedLeaf(std::string leaf) {
  for (char& c : leaf) c = static_cast<char>(std::tolower(c));
  return leaf.rfind(protocol::UPLOAD_FILE_PREFIX, 0) == 0;
}

sim::Micros delayOf(uint8_t d) {
  if (d < 128) return d * 100u;
  if (d < 192) return sim::ms(50u * (d - 128u));
  return sim::ms(500u * (d - 192u));
}

void cleanup() {
  if (!box) return;
  std::error_code ec;
  fs::permissions(box->card / "ro.bin", fs::perms::owner_all, ec);
  fs::remove_all(box->root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  box = new Sandbox;
  char tmpl[] = "/tmp/greetbox-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) fail("no sandbox folder");
  box->root = tmpl;
  box->card = box->root / "card";
  box->outside = box->root / "outside";
  fs::create_directories(box->outside);
  put(box->root / "canary.txt", "outside the card");
  put(box->outside / "greeting.wav", "outside the card too");
  box->outsideBefore = outsideState();
  std::atexit(cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  resetCard();

  sim::BoardConfig cfg;
  cfg.cardDir = box->card.string();
  cfg.captureStream = false;
  if (!(data[0] & 0x08)) cfg.latency = sim::CardLatency::uniform(20, 10);
  const uint8_t param = data[1];
  bool leftoversAllowed = false;
  switch (data[0] & 0x07) {
    case 4: cfg.faults.fullAfterBytes = param * 16; break;
    case 5: cfg.faults.failWritesFrom = param % 8; break;
    case 6: cfg.faults.refuseOpensFrom = param % 4; break;
    case 7:
      switch (param % 5) {
        case 0: cfg.faults.noCard = true; break;
        case 1: cfg.faults.failRename = true; break;
        case 2: cfg.faults.failRemove = leftoversAllowed = true; break;
        case 3: cfg.faults.failRenameCall = param / 5 % 4; break;
        default:
          cfg.faults.failRemoveCall = param / 5 % 4;
          leftoversAllowed = true;
      }
      break;
    default: break;
  }

  sim::Board board(sim::firmwareProgram(), cfg);
  board.configure(sim::ms(100));
  board.openPort(sim::ms(150));

  sim::Micros t = kFirstSend, delays = 0;
  size_t fill = 0;
  for (size_t i = 2; i + 1 < size;) {
    sim::Micros d = delayOf(data[i]);
    if (delays + d > kDelayBudget) d = 0;
    delays += d;
    t += d;
    uint8_t kind = data[i + 1];
    i += 2;
    std::string bytes;
    if (kind == 0xF2) {
      board.closePort(t);
      board.unconfigure(t + sim::ms(5));
      continue;
    }
    if (kind == 0xF3) {
      board.configure(t);
      board.openPort(t);
      continue;
    }
    if ((kind == 0xF0 || kind == 0xF1) && i + 1 < size) {
      size_t n = std::min<size_t>((data[i] + 1u) * 64u, kFillBudget - fill);
      uint8_t b = data[i + 1];
      i += 2;
      fill += n;
      for (size_t k = 0; k < n; ++k)
        bytes.push_back(static_cast<char>(kind == 0xF0 ? b : b + k));
    } else {
      size_t n = std::min<size_t>(kind, size - i);
      bytes.assign(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
    if (!bytes.empty()) board.send(bytes, t);
  }

  // A host holds the port once the input is over (it may have closed it),
  // for the final ping. Run past the last send until the firmware has read
  // every byte and is back between passes, then ping it.
  board.configure(t + sim::ms(10));
  board.openPort(t + sim::ms(10));
  board.runUntil(t);
  bool settled = board.runUntil(
      [&] {
        return board.now() >= t + sim::ms(10) &&
               board.serialBytesWaiting() == 0 && board.hostBytesPending() == 0;
      },
      t + kSettleLimit);
  if (board.halted()) fail("the board halted");
  if (!settled) fail("the firmware did not come back to its loop");
  board.runFor(sim::ms(1));  // replies already written reach the host
  const size_t before = board.replies().size();
  board.send("P");
  board.runUntil([&] { return board.replies().size() > before; },
                 board.now() + sim::ms(100));
  if (board.replies().size() != before + 1 ||
      board.replies().back().byte != 'p')
    fail("no \"p\" for the final \"P\"");

  if (board.conflicts() != 0) fail("card-access conflict");
  if (board.openFiles() != 0) fail("a file was left open");
  if (!std::memchr(activeFile, 0, sizeof(activeFile)))
    fail("the active file name is not terminated");
  if (state > DONE) fail("the sequencer's state is out of range");
  if (!(greetingVolume >= 0.0f && greetingVolume <= 1.0f))
    fail("the greeting volume is out of range");
  if (!leftoversAllowed) {
    for (auto& e : fs::recursive_directory_iterator(box->card))
      if (reservedLeaf(e.path().filename().string()))
        fail("an upload's own file was left on the card");
  }
  if (outsideState() != box->outsideBefore)
    fail("something outside the card folder changed");
  return 0;
}
