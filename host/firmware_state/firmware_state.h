// What the host sees of the firmware on the simulated board: its settings
// and its sequencer, read from the firmware's globals, and the names of the
// sequencer's states. Outside the firmware, only this library reads them.
#pragma once

#include <string>

namespace firmware_state {

struct Settings {
  std::string activeFile;
  char activeDigit;
  float greetingVolume;
};

struct Sequencer {
  unsigned state;      // the step of the greeting sequence
  unsigned dtmfBurst;  // bursts ended in this sequence
  bool dtmfTrailing;   // the bursts follow the greeting
};

Settings settings();
Sequencer sequencer();

// The state's enumerator name ("IDLE", "PLAYING_GREETING", ...), or its
// number when it is none of them.
std::string stateName(unsigned state);

}  // namespace firmware_state
