// The seam between the audio library and the board it runs on. The library
// (the engine, the WAV player, the sine, the mixer and the USB output) is the
// same on every board; each board defines the functions of `audio_port` once
// and calls the library's entries below.
//
// "Interrupt" marks calls made inside the audio interrupt; the others come
// from the main loop.
#pragma once
#include <stddef.h>
#include <stdint.h>

class AudioStream;

namespace audio_port {

// ---- The update timer and its mask. ----

// The pool was handed over: from now on the board runs
// AudioStream::update_all() once per block of 128 samples at 44100 Hz, in a
// low-priority interrupt that maskUpdates holds off. Called once per
// power-up.
void startUpdates();
// Holds the audio interrupt off (true) or lets it run again (false): the
// mask behind AudioNoInterrupts and AudioInterrupts (Audio.h declares it for
// them).
void maskUpdates(bool masked);
// True while the program holds the audio interrupt off.
bool updatesHeld();

// ---- The card, as the WAV player reads it. ----

// Opens a file for reading; a handle of the board's own (0 or more), or a
// negative number when the file cannot be opened. Called with the audio
// interrupt held off.
int openForPlayer(const char* name);
// Interrupt: up to n bytes of the file from `offset`; the number read, 0 at
// the end, negative on a failure. Takes no time on the board's clock.
int readForPlayer(int file, uint32_t offset, uint8_t* buf, size_t n);
// Closes a file of openForPlayer; from the main loop (interrupt held off) or
// the interrupt.
void closeForPlayer(int file);

// ---- The USB audio output. ----

// Interrupt: this update's block for each side of the stream, or nullptr
// where the output received none (silence).
void usbOutputBlock(const int16_t* left, const int16_t* right);

// ---- What a board may watch. A board that watches nothing defines these
// empty. ----

// play(): the file named, and whether it opened.
void playerStarted(const char* name, bool opened);
// isPlaying() changes value: the file's sample data starts or has ended.
void playerPlaying(bool playing);
// stop() was called.
void playerStopped();
// isPlaying() was called: a program that polls the player calls the board.
void playerPolled();
// A sine's settings as it stores them, at construction and each change.
void sineSet(const AudioStream& node, uint32_t phaseStep, int32_t magnitude);
// A mixer channel's gain as the mixer stores it (a 16.16 multiplier), at
// construction and each change.
void gainSet(const AudioStream& node, unsigned channel, int32_t multiplier);

}  // namespace audio_port

namespace audio_library {

// Forgets every node, cord and the pool, as a reset of the board does. A
// board whose RAM is cleared at reset need not call it; one that powers up
// several times in one process (the simulated board) calls it at each.
void reset();

}  // namespace audio_library
