// `greetbox analyze --plot`: a PNG with the recording's waveform and
// spectrogram, the sound segments and the DTMF bursts marked.
#pragma once

#include <string>

#include "dtmf.h"
#include "sound_file.h"

namespace greetbox {

// Writes the picture to `path`, reading `src` once more from its start
// (memory stays bounded whatever its length); false with a message in
// `error` otherwise.
bool plotTimeline(const std::string& path, const std::string& title,
                  FrameSource& src, const Timeline& t, std::string& error);

// Frees the font caches that drawing text fills, so that a program that
// is done with plotting ends with nothing left allocated.
void releasePlotCaches();

}  // namespace greetbox
