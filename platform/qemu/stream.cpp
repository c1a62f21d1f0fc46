// The USB audio stream: each block the output node receives goes to the
// host as it is made, stamped with its block number, so the runner can lay
// it on the stream's timeline. Silent blocks are left out.
#include <string.h>

#include "emulated_board.h"
#include "semihost.h"

namespace {

constexpr unsigned kFrames = board_model::BLOCK_FRAMES;
int streamFd = -1;
bool opened = false;

struct Record {
  qemu_session::StreamBlockHeader h;
  int16_t lr[2 * kFrames];
};
Record rec;  // used by the audio interrupt only

}  // namespace

namespace emulated_board {

void streamBlock(const int16_t* left, const int16_t* right) {
  if (!left && !right) return;
  if (!opened) {
    opened = true;
    streamFd =
        semihost::open(qemu_session::kStreamFile, semihost::kCreateBinary);
  }
  if (streamFd < 0) return;
  rec.h.block = currentBlock();
  rec.h.frames = kFrames;
  for (unsigned i = 0; i < kFrames; ++i) {
    rec.lr[2 * i] = left ? left[i] : int16_t{0};
    rec.lr[2 * i + 1] = right ? right[i] : int16_t{0};
  }
  semihost::write(streamFd, &rec, sizeof rec);
}

}  // namespace emulated_board
