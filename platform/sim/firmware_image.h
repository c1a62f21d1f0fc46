// The firmware linked into this program, as the board runs it after each
// reset.
#pragma once
#include "board.h"

namespace sim {

// Static initialisation restores the firmware's initialised data from its
// image, zeroes the rest and runs its constructors, as the board's start-up
// code does; then its setup and loop.
Program firmwareProgram();

}  // namespace sim
