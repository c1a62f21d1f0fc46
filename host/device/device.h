// The two ways the device runs, and its exit statuses.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "board.h"
#include "options.h"

namespace device {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the device could not go on
inline constexpr int kExitUsage = 2;   // bad use: arguments, paths, script
inline constexpr int kExitLoader = 4;  // the host asked for the loader

struct FleetMember;
// Real time: the board paced to the wall clock until a signal or a halt.
// `member` is set for one of the devices that --count starts.
int runRealtime(const Options& o, const FleetMember* member = nullptr);
// --count N: N devices in real time, each a process of its own, started and
// supervised by this one until a signal or until every one has ended.
int runFleet(const Options& o);
// What the device's messages start with: "greetbox-device", or for one of
// the devices that --count starts, "greetbox-device #N".
const std::string& messageName();
void setMessageName(std::string name);
// Scenario: the script in virtual time, as fast as possible.
int runScenario(const Options& o);
// Says `msg` on standard error, as the device, and returns `status`.
int fail(const std::string& msg, int status);
// When the board stopped on its own (restart into the loader, a firmware
// that spins without letting time pass), says why and returns the exit
// status for it; otherwise -1.
int haltExit(const sim::Board& board);

// Runs the board to `until`. A run that takes the machine longer than
// `every` says on `out`, every `every`, how far it has come and about how
// long it has left.
void runWithProgress(sim::Board& board, sim::Micros until,
                     std::chrono::milliseconds every, std::FILE* out);

// Says on standard error how many audio updates the firmware's hold on the
// audio interrupt made late or lost in the whole run, if any.
void reportLateAudio(const sim::Board& board);

// The board the options ask for: its card, the clock's start, no stream
// kept in memory (the sinks take it as it comes).
sim::BoardConfig boardConfig(const Options& o);

// The USB identity the board presents.
void describe(const Options& o, std::FILE* out);

}  // namespace device
