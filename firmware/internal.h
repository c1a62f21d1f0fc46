// Helpers shared by the module's files and used nowhere else.
#pragma once

#include <SD.h>
#include <stddef.h>
#include <stdint.h>

#include "greetbox.h"

// Levels and tones.
void applyGreetingVolume();
void applyActiveDigit();
DtmfFreq freqsFor(char digit);
bool isDtmfDigit(char c);

// Timed reads from the serial port.
bool readExact(uint8_t* buf, size_t n, uint32_t timeoutMs);
uint16_t readU16LE();
uint32_t readU32LE();
void reply(char c);

// Card operations from the main loop. Each holds the audio interrupt off
// while it runs: the player reads the card inside that interrupt and the
// file system has no lock of its own.
bool cardExists(const char* name);
bool cardRemove(const char* name);
bool cardRename(const char* from, const char* to);
File cardOpenWrite(const char* name);
File cardOpenRead(const char* name);
size_t cardWrite(File& f, const uint8_t* buf, size_t n);
int cardRead(File& f, uint8_t* buf, size_t n);
void cardClose(File& f);

// Finishes or undoes an upload that stopped part way (the power went, or the
// card refused a step), from the job file it left on the card. True when no
// job file is left.
bool recoverUpload();
