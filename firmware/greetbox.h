// greetbox: plays a WAV greeting from the SD card into the USB audio stream,
// follows it with a DTMF digit, and takes single-byte commands and file
// uploads on the USB serial port.
//
// The module's globals and entry points. Settings live in memory only and
// return to their defaults at every reset.
#pragma once

#include <Arduino.h>
#include <Audio.h>
#include <stdint.h>

#include "protocol/greetbox_protocol.h"

// Step of the greeting sequence.
enum State : uint8_t {
  IDLE = 0,
  PLAYING_GREETING = 1,
  GAP = 2,
  DTMF_ON = 3,
  DTMF_OFF = 4,
  DONE = 5,
};

// The two tones of a keypad character, in Hz.
struct DtmfFreq {
  uint16_t row;
  uint16_t col;
};

// Settings.
// The greeting file, zero-terminated.
extern char activeFile[protocol::NAME_BUFFER_SIZE];
extern char activeDigit;      // keypad character sent as DTMF
extern float greetingVolume;  // gain of the greeting channels, 0.0 to 1.0

// Sequencer.
extern State state;
extern elapsedMillis stateClock;  // time since the current state began
extern uint8_t dtmfBurst;         // bursts ended in this sequence
extern bool dtmfTrailing;         // bursts follow the greeting

// Audio graph: sources, then mixers, then the output.
extern AudioPlaySdWav greeting;
extern AudioSynthWaveformSine dtmfRow;
extern AudioSynthWaveformSine dtmfCol;
extern AudioMixer4 mixL;
extern AudioMixer4 mixR;
extern AudioOutputUSB usbOut;

// Levels.
void dtmfOn();
void dtmfOff();

// Sequence entry points and the step that loop runs once per pass.
void startGreeting(bool withDtmf);
void startDtmfOnly();
void stopAll();
void sequencerStep();

// Command link.
void handleSerial();
void cmdSetActive();
void cmdSetDigit();
void cmdSetVolume();
void cmdWriteFile();
