// What a scenario run must not write over: the files it reads. Shared by
// the virtual device's scenario mode and the emulated board's runner.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace device {

// The files a scenario run reads.
struct RunInputs {
  std::string script;
  std::vector<std::string> sent;  // files the script sends
  std::string card;               // the card's folder; empty for none
};

// Whether two paths name one file: the same file by any name (a hard link,
// a symbolic link, another spelling), or, while one does not exist yet, the
// same place.
bool sameFile(const std::string& a, const std::string& b);

// Why the outputs, each an option and its path (empty: not asked for),
// cannot be written, or empty when they can: an output must not be the
// script, a file it sends, another output or a file of the card's folder,
// which is the board's card while the run lasts, by any of their names.
std::string outputClash(
    const RunInputs& in,
    const std::vector<std::pair<std::string, std::string>>& outputs);

}  // namespace device
