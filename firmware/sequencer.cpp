// The greeting sequence: the greeting, a pause, then three DTMF bursts of
// the active digit. The step itself never waits: each timed state tests its
// clock on every pass and restarts it at the transition, so lateness is not
// made up later. A command that blocks its pass (one that reads parameters,
// an upload) holds the loop and the step with it: meanwhile the audio goes
// on, and the state changes on the first pass after the command.
#include "greetbox.h"
#include "internal.h"

namespace {
constexpr uint16_t GAP_MS = 1000;
constexpr uint16_t DTMF_ON_MS = 600;
constexpr uint16_t DTMF_OFF_MS = 120;
constexpr uint8_t DTMF_BURSTS = 3;
// Until the player has read the file's header it reports not playing, which
// would otherwise end the greeting at once.
constexpr uint16_t START_GUARD_MS = 100;
}  // namespace

void startGreeting(bool withDtmf) {
  dtmfTrailing = withDtmf;
  dtmfBurst = 0;
  if (cardExists(activeFile)) {
    greeting.play(activeFile);
    state = PLAYING_GREETING;
  } else {
    // No greeting: a greeting that already plays goes on.
    state = withDtmf ? GAP : DONE;
  }
  stateClock = 0;
}

void startDtmfOnly() {
  dtmfBurst = 0;
  dtmfOn();
  state = DTMF_ON;
  stateClock = 0;
}

void stopAll() {
  greeting.stop();
  dtmfOff();
  state = IDLE;
}

void sequencerStep() {
  switch (state) {
    case IDLE: break;
    case PLAYING_GREETING:
      if (!greeting.isPlaying() && stateClock > START_GUARD_MS) {
        stateClock = 0;
        state = dtmfTrailing ? GAP : DONE;
      }
      break;
    case GAP:
      if (stateClock >= GAP_MS) {
        dtmfOn();
        stateClock = 0;
        state = DTMF_ON;
      }
      break;
    case DTMF_ON:
      if (stateClock >= DTMF_ON_MS) {
        dtmfOff();
        dtmfBurst += 1;
        if (dtmfBurst >= DTMF_BURSTS) {
          state = DONE;
        } else {
          stateClock = 0;
          state = DTMF_OFF;
        }
      }
      break;
    case DTMF_OFF:
      if (stateClock >= DTMF_OFF_MS) {
        dtmfOn();
        stateClock = 0;
        state = DTMF_ON;
      }
      break;
    case DONE: state = IDLE; break;
  }
}
