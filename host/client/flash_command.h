// `greetbox flash`: writes a firmware image to a Teensy 4.x. A board that
// runs this firmware is restarted into its loader first (the 134-baud line
// rate); then PJRC's teensy_loader_cli waits for the loader and writes the
// image.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace greetbox {

// The command's help: what it does, sends and prints.
std::string flashHelp();
// Adds the command's arguments to its subcommand; runFlash reads them.
void addFlashOptions(CLI::App& cmd);
// Flashes the image; `port` is the client's --port. Returns the exit status
// or throws Error.
int runFlash(const std::optional<std::string>& port);

}  // namespace greetbox
