// The files the runner hands the emulated board: the session (settings and
// the host's events) and the card folder's table of entries.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "script.h"
#include "session.h"

namespace qemu_runner {

using HostStart = device::HostStart;

struct SessionSpec {
  std::vector<device::ScriptEvent> events;
  HostStart host = HostStart::Open;
  uint32_t clockStartMs = 0;
  uint64_t untilUs = 0;
  uint32_t audioPhaseTicks = 0;
  std::string cardDir;  // absolute; empty: no card
};

// Writes session.bin; false with a message in `error`.
bool writeSession(const SessionSpec& spec, const std::string& path,
                  std::string& error);

// Writes card.bin from the folder `dir`: every entry below it, folders
// before what they hold. Links and anything else that is neither file nor
// folder are listed as such, for the card to refuse. False with a message
// when the folder cannot be read or holds more than the card's table takes.
bool writeCardTable(const std::string& dir, const std::string& path,
                    std::string& error);

// The most entries the board's card table holds.
inline constexpr size_t kMaxCardEntries = 256;

}  // namespace qemu_runner
