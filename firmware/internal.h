// Helpers shared by the module's files and used nowhere else.
#pragma once

#include <SD.h>
#include <stddef.h>
#include <stdint.h>

#include "greetbox.h"

// Blocks of the pool that setup hands the audio library.
constexpr unsigned AUDIO_POOL_BLOCKS = 24;

// Levels and tones.
void applyGreetingVolume();
void applyActiveDigit();
DtmfFreq freqsFor(char digit);
bool isDtmfDigit(char c);

// Timed reads from the serial port. Each fails at once, with no byte
// waiting, once the host that sent the command has closed the port.
bool readExact(uint8_t* buf, size_t n, uint32_t timeoutMs);
// 0 on a time-out.
uint16_t readU16LE();
// As readU16LE, and a 32-bit one, with a time-out told apart from a value.
bool readU16LE(uint16_t& v);
bool readU32LE(uint32_t& v);
// Reads n bytes into buf (or drops them when buf is null) for as long as
// they keep coming: false once the host has sent nothing for more than
// quietMs, or has closed the port.
bool readQuietly(uint8_t* buf, uint32_t n, uint16_t quietMs);
// True when a host has held the port open since power-up and none holds
// it now. watchPort notes a host that holds it; the dispatcher calls it on
// every pass, so that a host that opens, sends and closes while the loop
// waits is seen.
bool hostClosedPort();
void watchPort();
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
// The number of bytes read; a count above n is a failure.
size_t cardRead(File& f, uint8_t* buf, size_t n);
void cardClose(File& f);

// Finishes or undoes an upload that stopped part way (the power went, or the
// card refused a step), from the journal it left on the card.
void recoverUpload();
