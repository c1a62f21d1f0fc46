// The sample card's greeting, made by the project itself: a three-note
// chime, synthesized. Kept below the DTMF bands so that an analysis of a
// recording never mistakes it for a digit.
#pragma once

#include "wav.h"

namespace device {

// Mono, 16-bit, 44100 Hz, 1.5 s.
greetbox::Pcm sampleGreeting();

}  // namespace device
