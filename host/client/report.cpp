#include "report.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace greetbox {

namespace {

int peakIn(const Pcm& pcm, double start, double end) {
  const int ch = std::max(1, pcm.channels);
  const size_t frames = pcm.frames();
  size_t a =
      std::min(frames, static_cast<size_t>(std::max(0.0, start) * pcm.rate));
  size_t b = std::min(frames, static_cast<size_t>(std::ceil(end * pcm.rate)));
  int peak = 0;
  for (size_t i = a * ch; i < b * ch; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(pcm.samples[i])));
  return peak;
}

// Rounds to a millisecond for the JSON output.
double ms3(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

double dbfs(int peak) {
  return peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -INFINITY;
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

std::vector<TimelineEvent> timelineEvents(const Pcm& pcm, const Timeline& t) {
  std::vector<TimelineEvent> ev;
  for (const SoundSegment& s : t.sounds)
    if (!s.dtmf) ev.push_back({false, 0, s.start, s.end, -1, s.peak, 0, 0});
  for (const ToneBurst& b : t.bursts)
    ev.push_back({true, b.digit, b.start, b.end, -1,
                  peakIn(pcm, b.start, b.end), static_cast<int>(b.rowHz),
                  static_cast<int>(b.colHz)});
  std::stable_sort(ev.begin(), ev.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) {
                     return a.start < b.start;
                   });
  for (size_t i = 1; i < ev.size(); ++i)
    ev[i].gap = ev[i].start - ev[i - 1].end;
  return ev;
}

std::string reportText(const std::string& name, const Pcm& pcm,
                       const Timeline& t) {
  auto level = [](int peak) {
    return peak > 0 ? fmt::format("{:5d} {:6.1f} dBFS", peak, dbfs(peak))
                    : fmt::format("{:5d}   silent", 0);
  };
  std::string out = fmt::format(
      "{}: {:.3f} s, {} ch, {} Hz; peak left {}, right {}\n", name, t.duration,
      pcm.channels, pcm.rate, level(t.peakLeft), level(t.peakRight));
  const auto ev = timelineEvents(pcm, t);
  if (ev.empty()) return out + "silence throughout\n";
  out += fmt::format("{:>8} {:>8} {:>8} {:>8}  {:<24} {}\n", "start", "end",
                     "length", "gap", "event", "peak");
  for (const TimelineEvent& e : ev) {
    std::string what =
        e.dtmf ? fmt::format("DTMF {}  {}+{} Hz", e.digit, e.rowHz, e.colHz)
               : "sound";
    std::string gap = e.gap < 0 ? "-" : fmt::format("{:.3f}", e.gap);
    out += fmt::format("{:8.3f} {:8.3f} {:8.3f} {:>8}  {:<24} {}\n", e.start,
                       e.end, e.end - e.start, gap, what, level(e.peak));
  }
  return out + timelineSummary(t) + "\n";
}

std::string reportJson(const std::string& name, const Pcm& pcm,
                       const Timeline& t) {
  using nlohmann::json;
  json events = json::array();
  std::string digits;
  for (const TimelineEvent& e : timelineEvents(pcm, t)) {
    json j = {{"type", e.dtmf ? "dtmf" : "sound"},
              {"start", ms3(e.start)},
              {"end", ms3(e.end)},
              {"length", ms3(e.end - e.start)},
              {"gap", e.gap < 0 ? json(nullptr) : json(ms3(e.gap))},
              {"peak", e.peak}};
    if (e.dtmf) {
      j["digit"] = std::string(1, e.digit);
      j["row_hz"] = e.rowHz;
      j["col_hz"] = e.colHz;
      digits += e.digit;
    }
    events.push_back(j);
  }
  json doc = {{"file", name},
              {"duration", ms3(t.duration)},
              {"channels", pcm.channels},
              {"rate", pcm.rate},
              {"peak", {{"left", t.peakLeft}, {"right", t.peakRight}}},
              {"digits", digits},
              {"events", events}};
  return doc.dump(2) + "\n";
}

}  // namespace greetbox
