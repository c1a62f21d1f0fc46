// The audio library's port on the emulated board: the update timer and its
// mask, the player's card reads, the USB output's blocks, and what the
// runner's trace shows of the player and the sines.
#include "audio_port.h"

#include <AudioStream.h>
#include <string.h>

#include "emulated_board.h"

static_assert(AUDIO_BLOCK_SAMPLES == board_model::BLOCK_FRAMES,
              "the platform's block is the board's");

namespace audio_port {

void startUpdates() { emulated_board::audioStart(); }
bool updatesHeld() { return emulated_board::audioMasked(); }

int openForPlayer(const char* name) {
  return emulated_board::cardOpenForPlayer(name);
}

int readForPlayer(int file, uint32_t offset, uint8_t* buf, size_t n) {
  return emulated_board::cardReadPiece(file, offset, buf, n);
}

void closeForPlayer(int file) { emulated_board::cardCloseForPlayer(file); }

void usbOutputBlock(const int16_t* left, const int16_t* right) {
  emulated_board::streamBlock(left, right);
}

void playerStarted(const char* name, bool opened) {
  // Kept off the stack, as records are: the main loop only.
  static struct {
    uint8_t ok;
    char name[64];
  } r;
  size_t n = 0;
  while (n < sizeof r.name && name[n]) ++n;
  r.ok = opened;
  memcpy(r.name, name, n);
  emulated_board::record(qemu_session::Record::Play, &r, 1 + n);
}

void playerPlaying(bool playing) {
  uint8_t v = playing;
  emulated_board::record(qemu_session::Record::Playing, &v, 1);
}

void playerStopped() { emulated_board::record(qemu_session::Record::Stop); }
void playerPolled() {}

void sineSet(const AudioStream& node, uint32_t phaseStep, int32_t magnitude) {
  const uint32_t r[3] = {
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&node)), phaseStep,
      static_cast<uint32_t>(magnitude)};
  emulated_board::record(qemu_session::Record::Sine, r, sizeof r);
}

void gainSet(const AudioStream&, unsigned, int32_t) {}

}  // namespace audio_port

namespace emulated_board {

void runAudioGraph() { AudioStream::update_all(); }

}  // namespace emulated_board
