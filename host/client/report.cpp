#include "report.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace greetbox {

namespace {

// Rounds to a millisecond, or a tenth, for the JSON output.
double ms3(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }
double tenth(double v) { return std::round(v * 10.0) / 10.0; }

std::string level(int peak) {
  return peak > 0 ? fmt::format("{:5d} {:6.1f} dBFS", peak, dbfs(peak))
                  : fmt::format("{:5d}   silent", 0);
}

std::string channelName(const Timeline& t) {
  if (t.channel < 0)
    return t.channels == 1 ? "the channel" : "all channels mixed";
  return fmt::format("channel {}", t.channel + 1);
}

// "  tones 851.9 + 1476.2 Hz  -13.2 / -12.9 dBFS  twist -0.3 dB"
std::string toneText(const ToneBurst& b) {
  return fmt::format(
      "  tones {:6.1f} + {:6.1f} Hz  {:5.1f} / {:5.1f} dBFS  "
      "twist {:+.1f} dB",
      b.rowFreq, b.colFreq, amplitudeDb(b.rowAmp), amplitudeDb(b.colAmp),
      twistDb(b));
}

std::string eventLine(const TimelineEvent& e) {
  std::string what = "sound", tones;
  if (e.dtmf) {
    what = fmt::format("DTMF {}  {}+{} Hz", e.burst->digit,
                       static_cast<int>(e.burst->rowHz),
                       static_cast<int>(e.burst->colHz));
    tones = toneText(*e.burst);
  }
  std::string gap = e.gap < 0 ? "-" : fmt::format("{:.3f}", e.gap);
  return fmt::format("{:8.3f} {:8.3f} {:8.3f} {:>8}  {:<24} {}{}\n", e.start,
                     e.end, e.end - e.start, gap, what, level(e.peak), tones);
}

nlohmann::json eventJson(const TimelineEvent& e) {
  using nlohmann::json;
  json j = {{"type", e.dtmf ? "dtmf" : "sound"},
            {"start", ms3(e.start)},
            {"end", ms3(e.end)},
            {"length", ms3(e.end - e.start)},
            {"gap", e.gap < 0 ? json(nullptr) : json(ms3(e.gap))},
            {"peak", e.peak}};
  if (!e.dtmf) return j;
  const ToneBurst& b = *e.burst;
  j["digit"] = std::string(1, b.digit);
  j["row_hz"] = static_cast<int>(b.rowHz);
  j["col_hz"] = static_cast<int>(b.colHz);
  j["row_measured_hz"] = tenth(b.rowFreq);
  j["col_measured_hz"] = tenth(b.colFreq);
  j["row_dbfs"] = tenth(amplitudeDb(b.rowAmp));
  j["col_dbfs"] = tenth(amplitudeDb(b.colAmp));
  j["twist_db"] = tenth(twistDb(b));
  return j;
}

}  // namespace

double dbfs(int peak) {
  return peak > 0 ? 20.0 * std::log10(peak / 32768.0)
                  : -std::numeric_limits<double>::infinity();
}

std::string timelineSummary(const Timeline& t) {
  std::string digits;
  for (const ToneBurst& b : t.bursts) digits += b.digit;
  size_t sounds = 0;
  for (const SoundSegment& s : t.sounds) sounds += s.dtmf ? 0 : 1;
  return fmt::format("{} sound segment{}, {} DTMF burst{}{}", sounds,
                     sounds == 1 ? "" : "s", digits.size(),
                     digits.size() == 1 ? "" : "s",
                     digits.empty() ? "" : ": " + digits);
}

std::vector<TimelineEvent> timelineEvents(const Timeline& t) {
  std::vector<TimelineEvent> ev;
  for (const SoundSegment& s : t.sounds)
    if (!s.dtmf) ev.push_back({false, s.start, s.end, -1, s.peak, nullptr});
  for (const ToneBurst& b : t.bursts)
    ev.push_back({true, b.start, b.end, -1, b.peak, &b});
  std::stable_sort(ev.begin(), ev.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) {
                     return a.start < b.start;
                   });
  for (size_t i = 1; i < ev.size(); ++i)
    ev[i].gap = ev[i].start - ev[i - 1].end;
  return ev;
}

std::string reportText(const std::string& name, const std::string& format,
                       const Timeline& t) {
  std::string out = fmt::format(
      "{}: {:.3f} s, {} ch, {} Hz; peak left {}, right {}\n", name, t.duration,
      t.channels, t.rate, level(t.peakLeft), level(t.peakRight));
  if (!format.empty())
    out += fmt::format("{}; DTMF and sound measured on {}\n", format,
                       channelName(t));
  const auto ev = timelineEvents(t);
  if (ev.empty()) return out + "silence throughout\n";
  out += fmt::format("{:>8} {:>8} {:>8} {:>8}  {:<24} {}\n", "start", "end",
                     "length", "gap", "event", "peak");
  for (const TimelineEvent& e : ev) out += eventLine(e);
  return out + timelineSummary(t) + "\n";
}

std::string reportJson(const std::string& name, const std::string& format,
                       const Timeline& t) {
  using nlohmann::json;
  json events = json::array();
  std::string digits;
  for (const TimelineEvent& e : timelineEvents(t)) {
    events.push_back(eventJson(e));
    if (e.dtmf) digits += e.burst->digit;
  }
  json doc = {{"file", name},
              {"format", format},
              {"duration", ms3(t.duration)},
              {"channels", t.channels},
              {"rate", t.rate},
              {"channel", t.channel < 0 ? json("mix") : json(t.channel + 1)},
              {"peak", {{"left", t.peakLeft}, {"right", t.peakRight}}},
              {"digits", digits},
              {"events", events}};
  return doc.dump(2) + "\n";
}

}  // namespace greetbox
