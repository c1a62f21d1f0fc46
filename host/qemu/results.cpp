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

namespace qemu_runner {

namespace {

constexpr uint64_t kBlockFrames = board_model::BLOCK_FRAMES;

// Changes to the sines within this time of each other are one change of
// the tones, as dtmfOn and dtmfOff set two sines one after the other.
constexpr uint64_t kToneSettleUs = 50;

// The records read so far, as the trace needs them.
struct Reader {
  explicit Reader(Results& r) : out(r), trace(r.trace) {}
  Results& out;
  device::Trace trace;
  // Each sine's settings by its address, in the order they were built: the
  // row's, then the column's.
  std::vector<std::pair<uint32_t, firmware_state::Tones::Sine>> sines;
  firmware_state::Tones tones;
  bool tonesDirty = false;
  uint64_t tonesAt = 0;
  bool setupDone = false;  // what the sines do before is no tone change

  std::string text(const uint8_t* p, size_t n) const {
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // The tones as the sines sound now, when they changed since the last
  // line.
  void settleTones() {
    if (!tonesDirty) return;
    tonesDirty = false;
    firmware_state::Tones::Sine both[2];
    for (size_t i = 0; i < 2 && i < sines.size(); ++i)
      both[i] = sines[i].second;
    if (tones.update(both[0], both[1]) && setupDone)
      trace.tones(tones.on(), tones.row(), tones.col(), tonesAt);
  }

  void sine(uint64_t t, const uint8_t* p) {
    uint32_t v[3];
    std::memcpy(v, p, sizeof v);
    const firmware_state::Tones::Sine s{v[1], static_cast<int32_t>(v[2])};
    auto it = std::find_if(sines.begin(), sines.end(),
                           [&](const auto& e) { return e.first == v[0]; });
    if (it == sines.end())
      sines.push_back({v[0], s});
    else
      it->second = s;
    tonesDirty = true;
    tonesAt = t;
  }

  void card(uint64_t t, const uint8_t* p, size_t n) {
    if (n < 8 || p[0] > static_cast<uint8_t>(qemu_session::CardOp::Rename))
      return;
    uint32_t bytes;
    std::memcpy(&bytes, p + 4, 4);
    trace.card(static_cast<qemu_session::CardOp>(p[0]), text(p + 8, n - 8),
               p[1] != 0, bytes, t);
  }

  void end(uint64_t t) {
    const qemu_session::EndRecord& e = out.end;
    trace.end(
        {e.state,
         std::string(e.activeFile, strnlen(e.activeFile, sizeof e.activeFile)),
         e.activeDigit, e.greetingVolume},
        t);
  }

  // One record into the trace and the figures.
  void take(const qemu_session::RecordHeader& h, const uint8_t* p) {
    using R = qemu_session::Record;
    const auto kind = static_cast<R>(h.kind);
    if (tonesDirty && (kind != R::Sine || h.tUs > tonesAt + kToneSettleUs))
      settleTones();
    switch (kind) {
      case R::Play:
        if (h.length >= 1) trace.play(text(p + 1, h.length - 1u), p[0], h.tUs);
        break;
      case R::Playing:
        if (h.length == 1) trace.playing(p[0] != 0, h.tUs);
        break;
      case R::Stop: trace.stop(h.tUs); break;
      case R::Sine:
        if (h.length == 12) sine(h.tUs, p);
        break;
      case R::SetupDone:
        settleTones();
        setupDone = true;
        trace.setupDone(h.tUs);
        break;
      case R::Reply:
        if (h.length == 1) trace.reply(p[0], h.tUs);
        break;
      case R::State:
        if (h.length == 1) trace.state(p[0], h.tUs);
        break;
      case R::Card: card(h.tUs, p, h.length); break;
      case R::Conflict: trace.conflict(h.tUs); break;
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
          out.halt = static_cast<qemu_session::HaltReason>(p[0]);
          trace.halt(*out.halt, h.tUs);
        }
        break;
      case R::End:
        if (h.length == sizeof(qemu_session::EndRecord)) {
          std::memcpy(&out.end, p, sizeof out.end);
          out.ended = true;
          out.endUs = h.tUs;
          end(h.tUs);
        }
        break;
    }
  }
};

}  // namespace

bool readEvents(const std::string& path, Results& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "the board left no record (" + path + ")";
    return false;
  }
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)),
                           std::istreambuf_iterator<char>());
  // The records in time order: the board writes some (a reply, the run's
  // end) once it learns of them, stamped with when they happened.
  std::vector<std::pair<qemu_session::RecordHeader, size_t>> records;
  size_t at = 0;
  while (at < all.size()) {
    qemu_session::RecordHeader h;
    if (all.size() - at < sizeof h) break;
    std::memcpy(&h, &all[at], sizeof h);
    if (all.size() - at - sizeof h < h.length) break;
    records.push_back({h, at + sizeof h});
    at += sizeof h + h.length;
  }
  if (at != all.size()) {
    error = "the board's record " + path + " ends inside a record";
    return false;
  }
  std::stable_sort(
      records.begin(), records.end(),
      [](const auto& a, const auto& b) { return a.first.tUs < b.first.tUs; });
  Reader reader(out);
  for (const auto& [h, payload] : records) reader.take(h, &all[payload]);
  return true;
}

uint64_t firstBlockFrame(const Results& r) {
  if (!r.audioStartUs) return 0;
  constexpr uint64_t kTicksPerUs = qemu_session::kClockHz / 1000000;
  const uint64_t ticks = *r.audioStartUs * kTicksPerUs + r.audioPhaseTicks;
  // Frames are FRAMES_PER_10MS per 10000 us: rounded up.
  constexpr uint64_t kTicksPer10Ms = 10000 * kTicksPerUs;
  return (ticks * board_model::FRAMES_PER_10MS + kTicksPer10Ms - 1) /
         kTicksPer10Ms;
}

std::string statsJson(const Results& r) {
  std::vector<uint64_t> c;
  for (const UpdateCost& u : r.costs) c.push_back(u.instructions);
  std::sort(c.begin(), c.end());
  auto at = [&](double q) {
    return c.empty() ? uint64_t{0} : c[static_cast<size_t>(q * (c.size() - 1))];
  };
  const qemu_session::EndRecord& e = r.end;
  std::string s = "{";
  s += "\"ended\":" + std::string(r.ended ? "true" : "false");
  s += ",\"halt\":" +
       (r.halt ? device::jsonString(board_model::haltReasonName(*r.halt))
               : std::string("null"));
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
    qemu_session::StreamBlockHeader h;
    std::vector<int16_t> block;
    while (f.read(reinterpret_cast<char*>(&h), sizeof h)) {
      block.resize(size_t{2} * h.frames);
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
  device::WavRecorder wav;
  if (!wav.open(wavPath, error)) return false;
  wav.add(lr.data(), frames);
  if (!wav.close()) {
    error = wav.error();
    return false;
  }
  return true;
}

}  // namespace qemu_runner
