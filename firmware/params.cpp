// Commands that set the file, the digit and the volume, and the timed reads
// that take their parameters. Each handler answers exactly one byte and
// changes its setting only when every parameter byte has arrived and passed
// its check.
#include <string.h>

#include "greetbox.h"
#include "internal.h"

using protocol::BYTE_TIMEOUT_MS;
using protocol::MAX_NAME_LEN;
using protocol::NAME_TIMEOUT_MS;
using protocol::NUMBER_TIMEOUT_MS;
using protocol::REPLY_SETTING_REFUSED;

namespace {
// Whether a host has held the port open since power-up. Until one has, the
// port's DTR line says nothing about who sends the bytes, and reads wait
// for their time-outs as they always did.
bool portSeenOpen = false;
}  // namespace

// A host that closes the port drops DTR once every byte it sent before has
// arrived; so with no byte waiting and DTR off, nothing more of the command
// being read can come, and what comes next is another host's.
bool hostClosedPort() {
  if (Serial.dtr()) {
    portSeenOpen = true;
    return false;
  }
  return portSeenOpen;
}

void watchPort() { hostClosedPort(); }

// The clock starts once per call and is looked at only when no byte waits,
// so a read whose bytes keep coming is never cut short. A host that closed
// the port ends the read at once.
bool readExact(uint8_t* buf, size_t n, uint32_t timeoutMs) {
  uint32_t start = millis();
  size_t got = 0;
  while (got < n) {
    if (Serial.available() > 0) {
      int c = Serial.read();
      if (c >= 0) buf[got++] = static_cast<uint8_t>(c);
      continue;
    }
    if (hostClosedPort()) return false;
    if (static_cast<uint32_t>(millis() - start) > timeoutMs) return false;
  }
  return true;
}

bool readU16LE(uint16_t& v) {
  uint8_t b[2];
  if (!readExact(b, sizeof(b), NUMBER_TIMEOUT_MS)) return false;
  v = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool readU32LE(uint32_t& v) {
  uint8_t b[4];
  if (!readExact(b, sizeof(b), NUMBER_TIMEOUT_MS)) return false;
  v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
      (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// 0 on a time-out, a value every caller's range check refuses.
uint16_t readU16LE() {
  uint16_t v = 0;
  return readU16LE(v) ? v : 0;
}

// Silence is measured from the first poll that finds no byte after one
// came, so the clock is read only when the host pauses.
bool readQuietly(uint8_t* buf, uint32_t n, uint16_t quietMs) {
  uint32_t got = 0;
  bool heard = true;
  uint32_t since = 0;
  while (got < n) {
    if (Serial.available() > 0) {
      int c = Serial.read();
      if (c < 0) continue;
      if (buf) buf[got] = static_cast<uint8_t>(c);
      ++got;
      heard = true;
      continue;
    }
    if (hostClosedPort()) return false;
    if (heard) {
      since = millis();
      heard = false;
    } else if (static_cast<uint32_t>(millis() - since) > quietMs) {
      return false;
    }
  }
  return true;
}

void cmdSetActive() {
  uint16_t n = readU16LE();
  if (n == 0 || n > MAX_NAME_LEN) {
    reply(REPLY_SETTING_REFUSED);
    return;
  }
  uint8_t buf[protocol::NAME_BUFFER_SIZE];
  if (!readExact(buf, n, NAME_TIMEOUT_MS)) {
    reply(REPLY_SETTING_REFUSED);
    return;
  }
  memcpy(activeFile, buf, n);
  activeFile[n] = '\0';
  reply(protocol::REPLY_ACTIVE_SET);
}

void cmdSetDigit() {
  uint8_t b[1];
  if (!readExact(b, 1, BYTE_TIMEOUT_MS)) {
    reply(REPLY_SETTING_REFUSED);
    return;
  }
  char d = static_cast<char>(b[0]);
  bool ok = isDtmfDigit(d);
  if (!ok) {
    reply(REPLY_SETTING_REFUSED);
    return;
  }
  activeDigit = d;
  applyActiveDigit();
  reply(protocol::REPLY_DIGIT_SET);
}

void cmdSetVolume() {
  uint8_t b[1];
  if (!readExact(b, 1, BYTE_TIMEOUT_MS)) {
    reply(REPLY_SETTING_REFUSED);
    return;
  }
  greetingVolume = static_cast<float>(b[0]) / 255.0f;
  applyGreetingVolume();
  reply(protocol::REPLY_VOLUME_SET);
}
