#include "usb_log.h"

#include <cinttypes>

#include "firmware_state.h"
#include "trace.h"

namespace device {

namespace {

// Bytes as hex, with their characters where printable; long runs cut short.
std::string dump(const uint8_t* data, size_t n) {
  constexpr size_t kShown = 24;
  std::string hex, text;
  char buf[4];
  for (size_t i = 0; i < n && i < kShown; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", data[i]);
    hex += buf;
    text.push_back(
        data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.');
  }
  std::string s = hex + "|" + text + "|";
  if (n > kShown) s += " ... (" + std::to_string(n) + " bytes)";
  return s;
}

}  // namespace

void UsbLog::line(sim::Micros t, const std::string& s) {
  std::fprintf(out_, "[%6" PRIu64 ".%06" PRIu64 "] %s\n", t / 1000000,
               t % 1000000, s.c_str());
  std::fflush(out_);
}

void UsbLog::note(sim::Micros t, const std::string& s) { line(t, s); }

void UsbLog::onStarted(unsigned state, sim::Micros t) {
  line(t, "setup done: state " + firmware_state::stateName(state));
}

void UsbLog::onStateChanged(unsigned state, sim::Micros t) {
  line(t, "state " + firmware_state::stateName(state));
}

void UsbLog::onSerialIn(const uint8_t* data, size_t n, sim::Micros t) {
  line(t, "serial in  " + dump(data, n));
}

void UsbLog::onReply(uint8_t b, sim::Micros t) {
  line(t, "serial out " + dump(&b, 1));
}

void UsbLog::onPlay(const char* name, bool ok, sim::Micros t) {
  line(t, std::string("player: play ") + jsonString(name ? name : "") +
              (ok ? "" : " (cannot open)"));
}

void UsbLog::onPlaying(bool playing, sim::Micros t) {
  line(t, playing ? "player: playing" : "player: not playing");
}

void UsbLog::onStop(sim::Micros t) { line(t, "player: stop"); }

void UsbLog::onTones(bool on, float row, float col, sim::Micros t) {
  if (!on) {
    line(t, "tones off");
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "tones on %g Hz + %g Hz", row, col);
  line(t, buf);
}

void UsbLog::onCard(sim::CardOp op, const char* name, bool ok, uint32_t bytes,
                    sim::Micros t) {
  std::string s = std::string("card: ") + sim::cardOpName(op);
  if (name && *name) s += " " + jsonString(name);
  if (op == sim::CardOp::Write) s += " " + std::to_string(bytes) + " bytes";
  s += ok ? " ok" : " failed";
  line(t, s);
}

void UsbLog::onConflict(sim::Micros t) {
  line(t,
       "card: CONFLICT: the player read the card during a main-loop "
       "card operation");
}

void UsbLog::onLateAudio(const sim::LateAudio& a, sim::Micros t) {
  char buf[160];
  if (a.lost)
    std::snprintf(buf, sizeof buf,
                  "audio: LOST the update due at %.3f ms: the firmware held "
                  "the audio interrupt off (%u frames of the stream silent)",
                  a.due / 1000.0, a.frames);
  else
    std::snprintf(buf, sizeof buf,
                  "audio: the update due at %.3f ms ran %.3f ms LATE: the "
                  "firmware held the audio interrupt off (%u frames of the "
                  "stream silent)",
                  a.due / 1000.0, (t - a.due) / 1000.0, a.frames);
  line(t, buf);
}

void UsbLog::onHalt(sim::HaltReason r, sim::Micros t) {
  line(t, std::string("board halted: ") + sim::haltReasonName(r));
}

}  // namespace device
