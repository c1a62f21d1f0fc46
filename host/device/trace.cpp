#include "trace.h"

#include <charconv>
#include <cinttypes>

#include "firmware_state.h"

namespace gbdev {

namespace {

std::string number(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

void TraceWriter::line(sim::Micros t, const char* ev,
                       const std::string& fields) {
  std::fprintf(out_, "{\"t_us\":%" PRIu64 ",\"ev\":\"%s\"%s%s}\n", t, ev,
               fields.empty() ? "" : ",", fields.c_str());
}

void TraceWriter::onStarted(unsigned, sim::Micros t) { line(t, "setup_done"); }

void TraceWriter::onStateChanged(unsigned state, sim::Micros t) {
  line(t, "state", "\"state\":" + jsonString(fwstate::stateName(state)));
}

void TraceWriter::onReply(uint8_t b, sim::Micros t) {
  char c = static_cast<char>(b);
  line(t, "reply", "\"byte\":" + jsonString(std::string_view(&c, 1)));
}

void TraceWriter::onPlay(const char* name, bool ok, sim::Micros t) {
  line(t, "play",
       "\"file\":" + jsonString(name ? name : "") +
           ",\"ok\":" + (ok ? "true" : "false"));
}

void TraceWriter::onPlaying(bool playing, sim::Micros t) {
  line(t, "playing", std::string("\"value\":") + (playing ? "true" : "false"));
}

void TraceWriter::onStop(sim::Micros t) { line(t, "stop"); }

void TraceWriter::onTones(bool on, float row, float col, sim::Micros t) {
  if (!on) {
    line(t, "tones", "\"on\":false");
    return;
  }
  line(t, "tones",
       "\"on\":true,\"row\":" + number(row) + ",\"col\":" + number(col));
}

void TraceWriter::onCard(sim::CardOp op, const char* name, bool ok,
                         uint32_t bytes, sim::Micros t) {
  std::string n = name ? name : "";
  if (op == sim::CardOp::Open) openName_ = ok ? n : "";
  if ((op == sim::CardOp::Write || op == sim::CardOp::Close) && n.empty())
    n = openName_;
  std::string fields = std::string("\"op\":\"") + sim::cardOpName(op) +
                       "\",\"name\":" + jsonString(n) +
                       ",\"ok\":" + (ok ? "true" : "false");
  if (op == sim::CardOp::Write) fields += ",\"bytes\":" + std::to_string(bytes);
  line(t, "card", fields);
}

void TraceWriter::onConflict(sim::Micros t) { line(t, "conflict"); }

void TraceWriter::onLateAudio(const sim::LateAudio& a, sim::Micros t) {
  line(t, "audio_late",
       std::string("\"update\":\"") + (a.lost ? "lost" : "late") +
           "\",\"due_us\":" + std::to_string(a.due) +
           ",\"frames\":" + std::to_string(a.frames));
}

void TraceWriter::onHalt(sim::HaltReason r, sim::Micros t) {
  line(t, "halt",
       std::string("\"reason\":") + jsonString(sim::haltReasonName(r)));
}

void TraceWriter::end(sim::Micros t) {
  const fwstate::Settings s = fwstate::settings();
  line(t, "end",
       "\"state\":" +
           jsonString(fwstate::stateName(fwstate::sequencer().state)) +
           ",\"activeFile\":" + jsonString(s.activeFile) + ",\"activeDigit\":" +
           jsonString(std::string_view(&s.activeDigit, 1)) +
           ",\"greetingVolume\":" + number(s.greetingVolume));
  std::fflush(out_);
}

}  // namespace gbdev
