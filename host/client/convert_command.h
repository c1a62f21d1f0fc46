// `greetbox convert IN OUT.wav`: what upload stores, made offline, for a
// scenario script's upload or a card prepared by hand.
#pragma once

#include <string>

namespace greetbox {

// Writes what `greetbox upload IN` would send: IN byte for byte when the
// board plays it as it is, else the converted greeting. OUT is written
// whole or not at all, and never over IN. Throws Error(kUsage).
int runConvert(const std::string& in, const std::string& out);

}  // namespace greetbox
