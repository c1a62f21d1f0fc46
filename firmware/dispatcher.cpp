// The command dispatcher. It answers every "P" at once, drops bytes that are
// no command, and hands the first other command to its handler, after which
// it returns: one pass handles at most one command besides any number of
// pings. It keeps nothing between calls.
#include "greetbox.h"
#include "internal.h"

void reply(char c) { Serial.write(static_cast<uint8_t>(c)); }

void handleSerial() {
  using namespace protocol;
  watchPort();
  while (Serial.available()) {
    int c = Serial.read();
    if (c < 0) return;
    switch (c) {
      case CMD_PING: reply(REPLY_PING); continue;
      case CMD_PLAY: startGreeting(true); return;
      case CMD_PLAY_NO_DTMF: startGreeting(false); return;
      case CMD_DTMF: startDtmfOnly(); return;
      case CMD_STOP: stopAll(); return;
      case CMD_SET_ACTIVE: cmdSetActive(); return;
      case CMD_SET_DIGIT: cmdSetDigit(); return;
      case CMD_SET_VOLUME: cmdSetVolume(); return;
      case CMD_WRITE_FILE: cmdWriteFile(); return;
      default: continue;  // not a command
    }
  }
}
