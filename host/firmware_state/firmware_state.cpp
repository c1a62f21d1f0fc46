#include "firmware_state.h"

#include <iterator>

#include "greetbox.h"

namespace firmware_state {

Settings settings() { return {activeFile, activeDigit, greetingVolume}; }

Sequencer sequencer() { return {state, dtmfBurst, dtmfTrailing}; }

std::string stateName(unsigned s) {
  static constexpr struct {
    State state;
    const char* name;
  } kNames[] = {
      {IDLE, "IDLE"},         {PLAYING_GREETING, "PLAYING_GREETING"},
      {GAP, "GAP"},           {DTMF_ON, "DTMF_ON"},
      {DTMF_OFF, "DTMF_OFF"}, {DONE, "DONE"},
  };
  for (const auto& n : kNames)
    if (n.state == s) return n.name;
  return std::to_string(s);
}

}  // namespace firmware_state
