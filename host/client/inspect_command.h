// `greetbox inspect`: how the board will play a WAV file, for a file on a
// card or one about to be uploaded, and what upload would make of it.
#pragma once

#include <string>

namespace greetbox {

// Prints the verdict as text or JSON; throws Error(kUsage) for a file it
// cannot read. Returns the exit status: 0 when upload sends the file as it
// is and the board plays it at once, 1 otherwise.
int runInspect(const std::string& path, bool asJson);

}  // namespace greetbox
