// `greetbox check`: one run that says whether a board (or the virtual
// device) does what it should, one row per check with the measured value
// beside the expected one and its tolerance.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace greetbox {

struct CheckArgs {
  std::optional<std::string> port;
  std::string audio;     // --audio; empty: found from the port
  std::string greeting;  // --greeting FILE: a copy of the active greeting
  std::string keep;      // --keep DIR: recordings and plots kept there
  bool json = false;
  bool verbose = false;  // each step said on standard error as it starts
};

// Runs the checks and prints their rows. Returns the exit status: 0 when
// every check passed, 1 when one failed, 3 when there is no device to check
// (no port, a port held by another program, no stream).
int runCheck(const CheckArgs& a);

// The check's options on its subcommand, stored in `a`.
void addCheckOptions(CLI::App& cmd, CheckArgs& a);

// The rows, the numbers they hold the device to and where each comes from.
std::string checkHelp();

}  // namespace greetbox
