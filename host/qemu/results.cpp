#include "results.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "board.h"
#include "firmware_state.h"
#include "trace.h"
#include "wav_recorder.h"

namespace gbqemu {

namespace {

constexpr uint64_t kReplyDelayUs = board_model::REPLY_FLUSH_US;
constexpr uint64_t kBlockFrames = board_model::BLOCK_FRAMES;

std::string number(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

std::string line(uint64_t t, const char* ev, const std::string& fields = {}) {
  return "{\"t_us\":" + std::to_string(t) + ",\"ev\":\"" + ev + "\"" +
         (fields.empty() ? "" : "," + fields) + "}\n";
}

const char* haltName(gbq::HaltReason r) {
  switch (r) {
    case gbq::HaltReason::LoaderRestart: return "LoaderRestart";
    case gbq::HaltReason::Fault: return "Fault";
    case gbq::HaltReason::NoSession: return "BadSession";
    default: break;
  }
  return "?";
}

// Changes to the sines within this time of each other are one change of
// the tones, as dtmfOn and dtmfOff set two sines one after the other.
constexpr uint64_t kToneSettleUs = 50;

struct TraceState {
  std::string openName;  // writes and closes belong to the last open
  // Each sine by its address, in the order they were built (row, column).
  std::vector<std::array<uint32_t, 3>> sines;
  bool tonesDirty = false;
  uint64_t tonesAt = 0;
  bool on = false;
  float row = 0, col = 0;
  bool setupDone = false;  // what the sines do before is no tone change
};

float hzOf(uint32_t step) {
  const double f = board_model::hzOfPhaseStep(step);
  return static_cast<float>(static_cast<int64_t>(f * 100.0 + 0.5) / 100.0);
}

// The tones as the sines sound now, when they changed since the last line.
void settleTones(Results& out, TraceState& ts) {
  if (!ts.tonesDirty) return;
  ts.tonesDirty = false;
  bool on = false;
  float hz[2] = {0, 0};
  int sounding = 0;
  for (const auto& s : ts.sines) {
    if (s[2] == 0) continue;
    on = true;
    if (sounding < 2) hz[sounding] = hzOf(s[1]);
    ++sounding;
  }
  if (on == ts.on && (!on || (hz[0] == ts.row && hz[1] == ts.col))) return;
  ts.on = on;
  ts.row = hz[0];
  ts.col = hz[1];
  if (!ts.setupDone) return;
  out.trace += line(
      ts.tonesAt, "tones",
      on ? "\"on\":true,\"row\":" + number(hz[0]) + ",\"col\":" + number(hz[1])
         : std::string("\"on\":false"));
}

void sineLine(TraceState& ts, uint64_t t, const uint8_t* p) {
  uint32_t v[3];
  std::memcpy(v, p, sizeof v);
  auto it = std::find_if(ts.sines.begin(), ts.sines.end(),
                         [&](const auto& s) { return s[0] == v[0]; });
  if (it == ts.sines.end())
    ts.sines.push_back({v[0], v[1], v[2]});
  else
    *it = {v[0], v[1], v[2]};
  ts.tonesDirty = true;
  ts.tonesAt = t;
}

// The board's card operation as the simulated board's trace names it.
sim::CardOp simOp(gbq::CardOp op) {
  switch (op) {
    case gbq::CardOp::Exists: return sim::CardOp::Exists;
    case gbq::CardOp::Remove: return sim::CardOp::Remove;
    case gbq::CardOp::Open: return sim::CardOp::Open;
    case gbq::CardOp::Write: return sim::CardOp::Write;
    case gbq::CardOp::Close: return sim::CardOp::Close;
    case gbq::CardOp::Rename: return sim::CardOp::Rename;
  }
  return sim::CardOp::Exists;
}

void cardLine(Results& out, TraceState& ts, uint64_t t, const uint8_t* p,
              size_t n) {
  if (n < 8 || p[0] > static_cast<uint8_t>(gbq::CardOp::Rename)) return;
  const sim::CardOp op = simOp(static_cast<gbq::CardOp>(p[0]));
  const bool ok = p[1] != 0;
  uint32_t bytes;
  std::memcpy(&bytes, p + 4, 4);
  std::string name(reinterpret_cast<const char*>(p + 8), n - 8);
  if (op == sim::CardOp::Open) ts.openName = ok ? name : "";
  if ((op == sim::CardOp::Write || op == sim::CardOp::Close) && name.empty())
    name = ts.openName;
  std::string f = std::string("\"op\":\"") + sim::cardOpName(op) +
                  "\",\"name\":" + gbdev::jsonString(name) +
                  ",\"ok\":" + (ok ? "true" : "false");
  if (op == sim::CardOp::Write) f += ",\"bytes\":" + std::to_string(bytes);
  out.trace += line(t, "card", f);
}

void endLine(Results& out, uint64_t t) {
  const gbq::EndRecord& e = out.end;
  const char digit = e.activeDigit;
  std::string file(e.activeFile, strnlen(e.activeFile, sizeof e.activeFile));
  out.trace +=
      line(t, "end",
           "\"state\":" + gbdev::jsonString(fwstate::stateName(e.state)) +
               ",\"activeFile\":" + gbdev::jsonString(file) +
               ",\"activeDigit\":" + gbdev::jsonString(std::string(&digit, 1)) +
               ",\"greetingVolume\":" + number(e.greetingVolume));
}

// One record into the trace and the figures.
void take(Results& out, TraceState& ts, const gbq::RecordHeader& h,
          const uint8_t* p) {
  using R = gbq::Record;
  const auto kind = static_cast<R>(h.kind);
  if (ts.tonesDirty && (kind != R::Sine || h.tUs > ts.tonesAt + kToneSettleUs))
    settleTones(out, ts);
  switch (kind) {
    case R::Play:
      if (h.length >= 1)
        out.trace +=
            line(h.tUs, "play",
                 "\"file\":" +
                     gbdev::jsonString(std::string(
                         reinterpret_cast<const char*>(p + 1), h.length - 1u)) +
                     ",\"ok\":" + (p[0] ? "true" : "false"));
      break;
    case R::Playing:
      if (h.length == 1)
        out.trace +=
            line(h.tUs, "playing",
                 std::string("\"value\":") + (p[0] ? "true" : "false"));
      break;
    case R::Stop: out.trace += line(h.tUs, "stop"); break;
    case R::Sine:
      if (h.length == 12) sineLine(ts, h.tUs, p);
      break;
    case R::SetupDone:
      settleTones(out, ts);
      ts.setupDone = true;
      out.trace += line(h.tUs, "setup_done");
      break;
    case R::Reply:
      if (h.length == 1)
        out.trace +=
            line(h.tUs + kReplyDelayUs, "reply",
                 "\"byte\":" + gbdev::jsonString(std::string(
                                   reinterpret_cast<const char*>(p), 1)));
      break;
    case R::State:
      if (h.length == 1)
        out.trace +=
            line(h.tUs, "state",
                 "\"state\":" + gbdev::jsonString(fwstate::stateName(p[0])));
      break;
    case R::Card: cardLine(out, ts, h.tUs, p, h.length); break;
    case R::Conflict: out.trace += line(h.tUs, "conflict"); break;
    case R::AudioStart: out.audioStartUs = h.tUs; break;
    case R::UpdateCost:
      if (h.length >= 8) {
        uint32_t v[2];
        std::memcpy(v, p, 8);
        out.costs.push_back({v[0], uint64_t{v[1]} * kInstructionsPerTick});
      }
      break;
    case R::Halt:
      if (h.length == 1) {
        out.halt = static_cast<gbq::HaltReason>(p[0]);
        out.trace +=
            line(h.tUs, "halt",
                 "\"reason\":" + gbdev::jsonString(haltName(*out.halt)));
      }
      break;
    case R::End:
      if (h.length == sizeof(gbq::EndRecord)) {
        std::memcpy(&out.end, p, sizeof out.end);
        out.ended = true;
        out.endUs = h.tUs;
        endLine(out, h.tUs);
      }
      break;
  }
}

}  // namespace

bool readEvents(const std::string& path, Results& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "the board left no record (" + path + ")";
    return false;
  }
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)),
                           std::istreambuf_iterator<char>());
  TraceState ts;
  size_t at = 0;
  while (at < all.size()) {
    gbq::RecordHeader h;
    if (all.size() - at < sizeof h) break;
    std::memcpy(&h, &all[at], sizeof h);
    if (all.size() - at - sizeof h < h.length) break;
    take(out, ts, h, &all[at + sizeof h]);
    at += sizeof h + h.length;
  }
  if (at != all.size()) {
    error = "the board's record " + path + " ends inside a record";
    return false;
  }
  return true;
}

uint64_t firstBlockFrame(const Results& r) {
  if (!r.audioStartUs) return 0;
  const uint64_t ticks = *r.audioStartUs * 25 + r.audioPhaseTicks;
  return (ticks * 441 + 249999) / 250000;
}

std::string statsJson(const Results& r) {
  std::vector<uint64_t> c;
  for (const UpdateCost& u : r.costs) c.push_back(u.instructions);
  std::sort(c.begin(), c.end());
  auto at = [&](double q) {
    return c.empty() ? uint64_t{0} : c[static_cast<size_t>(q * (c.size() - 1))];
  };
  const gbq::EndRecord& e = r.end;
  std::string s = "{";
  s += "\"ended\":" + std::string(r.ended ? "true" : "false");
  s += ",\"halt\":" +
       (r.halt ? gbdev::jsonString(haltName(*r.halt)) : std::string("null"));
  s += ",\"end_us\":" + std::to_string(r.endUs);
  s += ",\"audio_start_us\":" +
       (r.audioStartUs ? std::to_string(*r.audioStartUs) : std::string("null"));
  s += ",\"first_block_frame\":" + std::to_string(firstBlockFrame(r));
  s += ",\"updates\":" + std::to_string(e.updates);
  s += ",\"lost_updates\":" + std::to_string(e.lostUpdates);
  s += ",\"conflicts\":" + std::to_string(e.conflicts);
  s += ",\"main_stack_bytes\":" + std::to_string(e.mainStackBytes);
  s += ",\"main_stack_size\":" + std::to_string(e.mainStackSize);
  s += ",\"handler_stack_bytes\":" + std::to_string(e.handlerStackBytes);
  s += ",\"handler_stack_size\":" + std::to_string(e.handlerStackSize);
  s += ",\"update_instructions\":{\"count\":" + std::to_string(c.size()) +
       ",\"min\":" + std::to_string(at(0)) +
       ",\"median\":" + std::to_string(at(0.5)) +
       ",\"p99\":" + std::to_string(at(0.99)) +
       ",\"max\":" + std::to_string(at(1)) + "}";
  s += "}\n";
  return s;
}

bool writeRecording(const std::string& streamPath, const Results& r,
                    uint64_t untilUs, const std::string& wavPath,
                    std::string& error) {
  const size_t frames = static_cast<size_t>(board_model::frameAt(untilUs));
  std::vector<int16_t> lr(2 * frames, 0);
  std::ifstream f(streamPath, std::ios::binary);
  if (f && r.audioStartUs) {
    const uint64_t frame0 = firstBlockFrame(r);
    gbq::StreamBlockHeader h;
    std::vector<int16_t> block;
    while (f.read(reinterpret_cast<char*>(&h), sizeof h)) {
      block.resize(2 * h.frames);
      if (!f.read(reinterpret_cast<char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 2)))
        break;
      const uint64_t at =
          frame0 + uint64_t{h.block} * kBlockFrames + kBlockFrames;
      for (uint64_t i = 0; i < h.frames && at + i < frames; ++i) {
        lr[2 * (at + i)] = block[2 * i];
        lr[2 * (at + i) + 1] = block[2 * i + 1];
      }
    }
  }
  gbdev::WavRecorder wav;
  if (!wav.open(wavPath, error)) return false;
  wav.add(lr.data(), frames);
  if (!wav.close()) {
    error = wav.error();
    return false;
  }
  return true;
}

}  // namespace gbqemu
