// `greetbox analyze`: reads a sound file in one streaming pass and prints
// its timeline of sound and DTMF bursts, and draws it on request.
#pragma once

#include <optional>
#include <string>

namespace greetbox {

struct AnalyzeArgs {
  std::string path;
  bool json = false;
  std::string plot;     // PNG to write, or empty
  std::string channel;  // "mix" (or empty), "left", "right" or 1..channels
  std::optional<std::string> expect;  // the digits the bursts must spell
  std::optional<double> floorDb;  // sound's floor, dBFS RMS; none measures it
};

// Prints the report; throws Error(kUsage) for a file it cannot read or a
// channel the file does not have, and Error(kDeviceError) with the
// difference when the bursts do not spell `expect`. Returns the exit
// status.
int runAnalyze(const AnalyzeArgs& a);

}  // namespace greetbox
