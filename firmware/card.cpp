// Card operations from the main loop, each with the audio interrupt held off
// for its duration so that the player never reads the card in the middle of
// one.
#include <Audio.h>
#include <SD.h>

#include "internal.h"

bool cardExists(const char* name) {
  AudioNoInterrupts();
  bool r = SD.exists(name);
  AudioInterrupts();
  return r;
}

bool cardRemove(const char* name) {
  AudioNoInterrupts();
  bool r = SD.remove(name);
  AudioInterrupts();
  return r;
}

bool cardRename(const char* from, const char* to) {
  AudioNoInterrupts();
  bool r = SD.rename(from, to);
  AudioInterrupts();
  return r;
}

File cardOpenWrite(const char* name) {
  AudioNoInterrupts();
  File f = SD.open(name, FILE_WRITE);
  AudioInterrupts();
  return f;
}

File cardOpenRead(const char* name) {
  AudioNoInterrupts();
  File f = SD.open(name, FILE_READ);
  AudioInterrupts();
  return f;
}

size_t cardRead(File& f, uint8_t* buf, size_t n) {
  AudioNoInterrupts();
  size_t r = f.read(buf, n);
  AudioInterrupts();
  return r;
}

size_t cardWrite(File& f, const uint8_t* buf, size_t n) {
  AudioNoInterrupts();
  size_t r = f.write(buf, n);
  AudioInterrupts();
  return r;
}

void cardClose(File& f) {
  AudioNoInterrupts();
  f.close();
  AudioInterrupts();
}
