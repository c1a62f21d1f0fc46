// What `greetbox analyze` prints: a recording's timeline of sound and DTMF
// bursts as text or JSON.
#pragma once

#include <string>
#include <vector>

#include "dtmf.h"

namespace greetbox {

struct TimelineEvent {
  bool dtmf = false;
  double start = 0, end = 0;
  double gap = -1;  // seconds since the previous event ended; -1 for none
  int peak = 0;     // largest sample magnitude in it
  const ToneBurst* burst = nullptr;  // for a burst
};

// The sound segments that are not bursts and the bursts, in time order.
std::vector<TimelineEvent> timelineEvents(const Timeline& t);

// A sample magnitude in dB below full scale (32768).
double dbfs(int peak);

// "N sound segment(s), M DTMF burst(s)", then ": digits" when there are any.
std::string timelineSummary(const Timeline& t);

// `format` describes the file ("WAV (Microsoft), Signed 16 bit PCM"); empty
// leaves it out.
std::string reportText(const std::string& name, const std::string& format,
                       const Timeline& t);
// `warning` (when not empty) says why the timeline is short of the file.
std::string reportJson(const std::string& name, const std::string& format,
                       const Timeline& t, const std::string& warning = "");

}  // namespace greetbox
