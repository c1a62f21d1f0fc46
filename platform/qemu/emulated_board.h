// The emulated board's services to the platform's classes: its clock, the
// record of events for the runner, the host's scripted events and the audio
// interrupt's mask.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "board_model.h"
#include "session.h"

namespace emulated_board {

constexpr uint32_t kClockHz =
    qemu_session::kClockHz;  // the board's system clock
constexpr uint32_t kTicksPerUs = kClockHz / 1000000;

// 25 MHz ticks since reset.
uint64_t ticks();
// Microseconds since reset.
inline uint64_t nowUs() { return ticks() / kTicksPerUs; }
// Lets virtual time pass by running instructions: the board never sleeps,
// as an interrupt that falls due while the core waits can be lost.
void spinUs(uint32_t us);

// Interrupt masking around a few instructions that must not be split.
uint32_t lockAll();
void unlockAll(uint32_t saved);

// Appends a record to events.bin, stamped now, or at `t` for something
// that happened at a moment of its own (the runner puts the records in
// time order).
void record(qemu_session::Record kind, const void* payload = nullptr,
            size_t n = 0);
void recordAt(uint64_t t, qemu_session::Record kind,
              const void* payload = nullptr, size_t n = 0);

const qemu_session::SessionHeader& session();
// Stops the run, which ended at `t`: the last records, then the emulator
// exits.
[[noreturn]] void endRun(uint64_t t);
[[noreturn]] void halt(qemu_session::HaltReason why);

// --- The serial port's host side (serial.cpp).
void serialStart();
// Delivers the host's events that are due by now.
void serviceHost();
// When the serial port's next event falls due.
uint64_t serialNextDue();
// Whether received bytes wait to be read.
bool serialBytesWaiting();

// --- The audio interrupt (audio_timer.cpp).
void audioStart();  // the pool was handed over: the update timer starts
void audioMask(bool masked);
bool audioMasked();
// The tick of the clock at which the next update falls due.
uint64_t audioNextDueTick();
// Blocks since the pool was handed over, of the update running now.
uint32_t currentBlock();
uint32_t updatesRun();
uint32_t updatesLost();
// The graph's update, once per block in the audio interrupt. The audio
// library's glue defines it.
void runAudioGraph();

// --- The USB audio stream (stream.cpp): one block of the output node.
void streamBlock(const int16_t* left, const int16_t* right);

// --- The card (card.cpp).
unsigned cardConflicts();
// The player's access from the audio interrupt: a read that lands inside a
// main-loop card operation counts as a conflict.
int cardOpenForPlayer(const char* name);
int cardReadPiece(int handle, uint32_t offset, uint8_t* buf, size_t n);
void cardCloseForPlayer(int handle);

// --- What the program on the board adds to the records (weak hooks, for
// the runner's trace): after each pass of loop, and at the run's end.
void onPassEnd();
void fillEnd(qemu_session::EndRecord& end);

}  // namespace emulated_board
