// What the runner's trace reads of the firmware, as the simulated board's
// trace does: the sequencer's state after each pass of loop that changed
// it, and the settings when the run ends. Linked into the firmware's image
// only; the firmware itself pushes nothing out.
#include <string.h>

#include "emulated_board.h"
#include "greetbox.h"

namespace emulated_board {

void onPassEnd() {
  static uint8_t last = IDLE;
  const uint8_t now = state;
  if (now == last) return;
  last = now;
  record(qemu_session::Record::State, &last, 1);
}

void fillEnd(qemu_session::EndRecord& end) {
  end.state = state;
  end.activeDigit = activeDigit;
  end.greetingVolume = greetingVolume;
  memcpy(end.activeFile, activeFile, sizeof end.activeFile);
}

}  // namespace emulated_board
