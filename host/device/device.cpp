#include "device.h"

namespace device {

namespace {
std::string& name() {
  static std::string n = "greetbox-device";
  return n;
}
}  // namespace

const std::string& messageName() { return name(); }
void setMessageName(std::string n) { name() = std::move(n); }

int fail(const std::string& msg, int status) {
  std::fprintf(stderr, "%s: %s\n", messageName().c_str(), msg.c_str());
  return status;
}

sim::BoardConfig boardConfig(const Options& o) {
  sim::BoardConfig cfg;
  cfg.cardDir = o.noCard ? "" : o.card;
  cfg.clockStartMs = o.clockStartMs;
  cfg.faults.slow = o.cardSlow;
  cfg.captureStream = false;
  return cfg;
}

void reportLateAudio(const sim::Board& board) {
  const uint64_t lost = board.lostAudioUpdates();
  const uint64_t late = board.lateAudioUpdates();
  if (lost + late == 0) return;
  std::fprintf(stderr,
               "%s: the firmware held the audio interrupt off "
               "too long: %llu audio updates lost and %llu late, %llu frames "
               "of the stream silent where they belonged\n",
               messageName().c_str(), static_cast<unsigned long long>(lost),
               static_cast<unsigned long long>(late),
               static_cast<unsigned long long>(board.missedAudioFrames()));
}

int haltExit(const sim::Board& board) {
  switch (board.haltReason()) {
    case sim::HaltReason::LoaderRestart:
      return fail(
          "the host set the line rate to 134 baud: the board restarts into "
          "its firmware loader",
          kExitLoader);
    case sim::HaltReason::NoProgress:
      return fail("the firmware spun without letting time pass; stopped",
                  kExitFailed);
    default: return -1;
  }
}

}  // namespace device
