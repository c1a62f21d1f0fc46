#include "trace.h"

#include <charconv>
#include <cinttypes>

#include "firmware_state.h"

namespace device {

namespace {

// The shortest text that reads back as the same float.
std::string number(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

const char* boolean(bool b) { return b ? "true" : "false"; }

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

// ---- Trace ----

void Trace::line(Micros t, const char* ev, const std::string& fields) {
  char head[64];
  std::snprintf(head, sizeof head, "{\"t_us\":%" PRIu64 ",\"ev\":\"", t);
  std::string l = std::string(head) + ev + "\"" +
                  (fields.empty() ? "" : "," + fields) + "}\n";
  if (out_) std::fputs(l.c_str(), out_);
  if (text_) *text_ += l;
}

void Trace::setupDone(Micros t) { line(t, "setup_done"); }

void Trace::state(unsigned state, Micros t) {
  line(t, "state", "\"state\":" + jsonString(firmware_state::stateName(state)));
}

void Trace::reply(uint8_t b, Micros t) {
  const char c = static_cast<char>(b);
  line(t, "reply", "\"byte\":" + jsonString(std::string_view(&c, 1)));
}

void Trace::play(std::string_view file, bool ok, Micros t) {
  line(t, "play", "\"file\":" + jsonString(file) + ",\"ok\":" + boolean(ok));
}

void Trace::playing(bool playing, Micros t) {
  line(t, "playing", std::string("\"value\":") + boolean(playing));
}

void Trace::stop(Micros t) { line(t, "stop"); }

void Trace::tones(bool on, float row, float col, Micros t) {
  if (!on) {
    line(t, "tones", "\"on\":false");
    return;
  }
  line(t, "tones",
       "\"on\":true,\"row\":" + number(row) + ",\"col\":" + number(col));
}

void Trace::card(board_model::CardOp op, std::string_view name, bool ok,
                 uint32_t bytes, Micros t) {
  using board_model::CardOp;
  std::string n(name);
  if (op == CardOp::Open) openName_ = ok ? n : "";
  if ((op == CardOp::Write || op == CardOp::Close) && n.empty()) n = openName_;
  std::string fields = std::string("\"op\":\"") + board_model::cardOpName(op) +
                       "\",\"name\":" + jsonString(n) +
                       ",\"ok\":" + boolean(ok);
  if (op == CardOp::Write) fields += ",\"bytes\":" + std::to_string(bytes);
  line(t, "card", fields);
}

void Trace::conflict(Micros t) { line(t, "conflict"); }

void Trace::lateAudio(bool lost, Micros due, uint32_t frames, Micros t) {
  line(t, "audio_late",
       std::string("\"update\":\"") + (lost ? "lost" : "late") +
           "\",\"due_us\":" + std::to_string(due) +
           ",\"frames\":" + std::to_string(frames));
}

void Trace::halt(board_model::HaltReason r, Micros t) {
  line(t, "halt",
       std::string("\"reason\":") + jsonString(board_model::haltReasonName(r)));
}

void Trace::end(const End& e, Micros t) {
  line(t, "end",
       "\"state\":" + jsonString(firmware_state::stateName(e.state)) +
           ",\"activeFile\":" + jsonString(e.activeFile) + ",\"activeDigit\":" +
           jsonString(std::string_view(&e.activeDigit, 1)) +
           ",\"greetingVolume\":" + number(e.greetingVolume));
}

// ---- The simulated board's trace ----

void TraceWriter::onStarted(unsigned, sim::Micros t) { trace_.setupDone(t); }

void TraceWriter::onStateChanged(unsigned state, sim::Micros t) {
  trace_.state(state, t);
}

void TraceWriter::onReply(uint8_t b, sim::Micros t) { trace_.reply(b, t); }

void TraceWriter::onPlay(const char* name, bool ok, sim::Micros t) {
  trace_.play(name ? name : "", ok, t);
}

void TraceWriter::onPlaying(bool playing, sim::Micros t) {
  trace_.playing(playing, t);
}

void TraceWriter::onStop(sim::Micros t) { trace_.stop(t); }

void TraceWriter::onTones(bool on, float row, float col, sim::Micros t) {
  trace_.tones(on, row, col, t);
}

void TraceWriter::onCard(sim::CardOp op, const char* name, bool ok,
                         uint32_t bytes, sim::Micros t) {
  trace_.card(op, name ? name : "", ok, bytes, t);
}

void TraceWriter::onConflict(sim::Micros t) { trace_.conflict(t); }

void TraceWriter::onLateAudio(const sim::LateAudio& a, sim::Micros t) {
  trace_.lateAudio(a.lost, a.due, a.frames, t);
}

void TraceWriter::onHalt(sim::HaltReason r, sim::Micros t) {
  trace_.halt(r, t);
}

void TraceWriter::end(sim::Micros t) {
  const firmware_state::Settings s = firmware_state::settings();
  trace_.end({firmware_state::sequencer().state, s.activeFile, s.activeDigit,
              s.greetingVolume},
             t);
  std::fflush(out_);
}

}  // namespace device
