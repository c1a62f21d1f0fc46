// Scenario mode: a script of host events run in virtual time, with a trace
// of what the board did and a recording of the stream.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "device.h"
#include "firmware_image.h"
#include "paths.h"
#include "script.h"
#include "trace.h"
#include "usb_log.h"
#include "wav_recorder.h"

namespace device {

namespace {

class RecordSink : public sim::Observer {
 public:
  explicit RecordSink(WavRecorder& wav) : wav_(wav) {}
  void onAudioPacket(const int16_t* lr, size_t frames, sim::Micros) override {
    wav_.add(lr, frames);
  }

 private:
  WavRecorder& wav_;
};

void schedule(sim::Board& b, const ScriptEvent& e) {
  using K = ScriptEvent::Kind;
  // The device is on the bus from 20 ms; the host cannot reach it before.
  sim::Micros onBus = std::max(e.t, sim::kUsbUpAt);
  switch (e.kind) {
    case K::Configure: b.configure(e.t); break;
    case K::Unconfigure: b.unconfigure(e.t); break;
    case K::Open:
      // A client can only open the port of a device its host configured.
      b.configure(e.t);
      b.openPort(onBus);
      break;
    case K::Close: b.closePort(e.t); break;
    case K::Baud: b.setLineRate(e.baud, onBus); break;
    case K::Send: b.send(e.bytes, e.t); break;
  }
}

// The file a path names once links are followed, or for a path that does
// not exist yet, where it would be made; empty when its folder is missing.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  const std::string folder = folderOf(path);
  if (!realpath(folder.c_str(), buf)) return "";
  const size_t slash = path.rfind('/');
  return std::string(buf) + "/" +
         (slash == std::string::npos ? path : path.substr(slash + 1));
}

bool within(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// An output must not overwrite what the run reads: the script, a file it
// sends, the other output, or anything in the card's folder, which is the
// board's card while it runs.
std::string outputClash(const Options& o, const std::string& option,
                        const std::string& out, const std::string& other,
                        const std::vector<ScriptEvent>& events) {
  const std::string where = resolved(out);
  if (where.empty()) return "";  // the open says the folder is missing
  auto same = [&](const std::string& p) {
    return !p.empty() && resolved(p) == where;
  };
  if (same(o.script)) return option + " " + out + " would overwrite the script";
  for (const ScriptEvent& e : events)
    if (same(e.file))
      return option + " " + out + " would overwrite " + e.file +
             ", which the script sends";
  if (same(other)) return "--trace and --record name the same file " + out;
  if (!o.noCard) {
    const std::string card = resolved(o.card);
    if (where == card || within(where, card))
      return option + " " + out + " is in the card's folder " + o.card +
             "; the card is the board's while the scenario runs";
  }
  return "";
}

std::string clock(uint64_t ms) {
  char buf[32];
  const uint64_t s = ms / 1000;
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60),
                static_cast<unsigned long long>(s % 60));
  return buf;
}

}  // namespace

void runWithProgress(sim::Board& board, sim::Micros until,
                     std::chrono::milliseconds every, std::FILE* out) {
  using WallClock = std::chrono::steady_clock;
  // Short enough that a line comes soon after each `every`.
  constexpr sim::Micros kSlice = sim::ms(60000);
  const auto start = WallClock::now();
  auto next = start + every;
  while (board.now() < until && !board.halted()) {
    board.runUntil(std::min(until, board.now() + kSlice));
    const auto now = WallClock::now();
    if (now < next || board.now() >= until) continue;
    next = now + every;
    const double wall = std::chrono::duration<double>(now - start).count();
    const double done = static_cast<double>(board.now()) / until;
    std::fprintf(out,
                 "greetbox-device: %s of %s of device time (%.0f %%) in %.0f "
                 "s; about %.0f s left\n",
                 clock(board.now() / 1000).c_str(), clock(until / 1000).c_str(),
                 100 * done, wall, wall / done - wall);
    std::fflush(out);
  }
}

int runScenario(const Options& o) {
  std::vector<ScriptEvent> events;
  std::string error;
  if (!loadScript(o.script, events, error)) return fail(error, kExitUsage);
  if (!o.noCard && !isDirectory(o.card))
    return fail("--card " + o.card + ": no such folder", kExitUsage);
  for (const auto& [option, out, other] :
       {std::tuple{"--trace", o.trace, o.record},
        std::tuple{"--record", o.record, o.trace}})
    if (!out.empty())
      if (std::string clash = outputClash(o, option, out, other, events);
          !clash.empty())
        return fail(clash, kExitUsage);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, std::fclose);
  if (!o.trace.empty()) {
    trace.reset(std::fopen(o.trace.c_str(), "w"));
    if (!trace)
      return fail("cannot create " + o.trace + ": " + std::strerror(errno),
                  kExitUsage);
  }
  WavRecorder wav;
  if (!o.record.empty() && !wav.open(o.record, error))
    return fail(error, kExitUsage);

  sim::Board board(sim::firmwareProgram(), boardConfig(o));
  TraceWriter traceWriter(trace.get());
  RecordSink record(wav);
  UsbLog log(stderr);
  if (trace) board.addObserver(&traceWriter);
  if (!o.record.empty()) board.addObserver(&record);
  if (o.verbose) board.addObserver(&log);

  if (o.host != HostStart::None) board.configure(kHostConfiguresAt);
  if (o.host == HostStart::Open) board.openPort(kHostOpensAt);
  sim::Micros last = 0;
  for (const ScriptEvent& e : events) {
    schedule(board, e);
    last = std::max(last, e.t);
  }
  sim::Micros until = o.untilMs ? sim::ms(*o.untilMs) : last + sim::ms(10000);
  runWithProgress(board, until, std::chrono::seconds(10), stderr);
  if (trace) traceWriter.end(board.now());
  reportLateAudio(board);

  if (!wav.close()) return fail(wav.error(), kExitFailed);
  if (trace && std::ferror(trace.get()))
    return fail("cannot write " + o.trace, kExitFailed);
  if (int status = haltExit(board); status >= 0) return status;
  return kExitOk;
}

}  // namespace device
