// The board's services as every board must give them, as tables that each
// board's tests run through a program of their own: the simulated board's
// stand-in programs (tests/platform) and the emulated board's check program
// (tests/qemu). The numbers come from the board model
// (platform/board_model/board_model.h); the rows from what the firmware
// relies on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_model.h"
#include "harness.h"

namespace contract {

using harness::Micros;
using harness::ms;

// ---- Serial.begin's wait for the host ----

struct BeginCase {
  const char* label;
  // When the host configures the device, opens the port, and sets the
  // control lines again.
  std::optional<Micros> configureAt, openAt, linesAgainAt;
  double minMs, maxMs;  // how long begin waits, from its call at 300 ms
};

// Ready once the host has configured the device, holds DTR and has left the
// lines alone for 15 ms; otherwise more than 2000 (configured) or 750 (not)
// whole milliseconds of the counter.
inline const BeginCase kBegins[] = {
    {"OpenedLongBefore", ms(100), ms(150), {}, 0, 1.0},
    {"OpenedTenMsBefore", ms(100), ms(290), {}, 5, 6},
    {"LinesSetAgainJustBefore", ms(100), ms(150), ms(295), 10, 11},
    {"OpenedDuringTheWait", ms(100), ms(400), {}, 115, 116},
    {"ConfiguredNeverOpened", ms(100), {}, {}, 2001, 2002},
    {"NeverConfigured", {}, {}, {}, 751, 752},
    {"ConfiguredDuringTheWait", ms(700), {}, {}, 2001, 2002},
    {"ConfiguredTooLate", ms(1100), {}, {}, 751, 752},
};
inline void PrintTo(const BeginCase& c, std::ostream* os) { *os << c.label; }

// ---- The card ----

// The card's folder, `card` under `root`, with things beside it that no
// card name may reach: files, folders, a read-only file, and links that
// lead out of the folder and within it.
void makeCardFolder(const harness::TempDir& root);

// Every file that makeCardFolder made under the root, or that came into
// the card since, with its contents (links as their target, folders as
// "<dir>").
std::map<std::string, std::string> snapshot(const harness::TempDir& root);

// A name tested for existence, then opened for writing; what is written
// (a mark of its own) lands at `landsAt` under the card, appended to what
// is there, or the open is refused (empty).
struct NameCase {
  std::string name;
  bool exists;
  std::string landsAt;
};
std::vector<NameCase> nameCases();

// The mark each name case writes: "+" and its index.
std::string markOf(size_t index);

// Removes, renames and reads, in this order, after the name cases: what
// each answers ("y" or "n"; a read, "y" and the file's contents).
struct CardStep {
  enum Op { Remove, Rename, Read } op;
  std::string a, b;
  std::string result;
};
std::vector<CardStep> cardSteps();

// The folder once the name cases and the steps have run on it.
std::map<std::string, std::string> afterCardTable(
    const std::map<std::string, std::string>& before);

// The time each main-loop card operation takes, as the board model gives.
struct LatencyCase {
  const char* what;
  uint32_t us;
};
std::vector<LatencyCase> latencyCases(const board_model::CardLatency& lat);

}  // namespace contract
