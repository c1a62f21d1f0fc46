// The command dispatcher. It answers every "P" at once, drops bytes that are
// no command, and hands the first other command to its handler, after which
// it returns: one pass handles at most one command besides any number of
// pings. It keeps nothing between calls.
#include "greetbox.h"
#include "internal.h"

void reply(char c) { Serial.write(static_cast<uint8_t>(c)); }

void handleSerial() {
  while (Serial.available()) {
    int c = Serial.read();
    if (c < 0) return;
    switch (c) {
      case 'P': reply('p'); continue;
      case 'G': startGreeting(true); return;
      case 'A': startGreeting(false); return;
      case 'M': startDtmfOnly(); return;
      case 'S': stopAll(); return;
      case 'F': cmdSetActive(); return;
      case 'D': cmdSetDigit(); return;
      case 'V': cmdSetVolume(); return;
      case 'W': cmdWriteFile(); return;
      default: continue;  // not a command
    }
  }
}
