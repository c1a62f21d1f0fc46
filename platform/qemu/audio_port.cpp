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

void startUpdates() { qb::audioStart(); }
bool updatesHeld() { return qb::audioMasked(); }

int openForPlayer(const char* name) { return qb::cardOpenForPlayer(name); }

int readForPlayer(int file, uint32_t offset, uint8_t* buf, size_t n) {
  return qb::cardReadPiece(file, offset, buf, n);
}

void closeForPlayer(int file) { qb::cardCloseForPlayer(file); }

void usbOutputBlock(const int16_t* left, const int16_t* right) {
  qb::streamBlock(left, right);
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
  qb::record(gbq::Record::Play, &r, 1 + n);
}

void playerPlaying(bool playing) {
  uint8_t v = playing;
  qb::record(gbq::Record::Playing, &v, 1);
}

void playerStopped() { qb::record(gbq::Record::Stop); }
void playerPolled() {}

void sineSet(const AudioStream& node, uint32_t phaseStep, int32_t magnitude) {
  const uint32_t r[3] = {
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&node)), phaseStep,
      static_cast<uint32_t>(magnitude)};
  qb::record(gbq::Record::Sine, r, sizeof r);
}

void gainSet(const AudioStream&, unsigned, int32_t) {}

}  // namespace audio_port

namespace qb {

void runAudioGraph() { AudioStream::update_all(); }

}  // namespace qb
