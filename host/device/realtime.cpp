// Real-time mode: the board paced to the wall clock, its serial port a
// pseudo-terminal or an RFC 2217 server, its audio stream a FIFO, a WAV
// file, standard output or a recording source of the desktop's sound server.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "audio_sink.h"
#include "device.h"
#include "firmware_image.h"
#include "fleet.h"
#include "paths.h"
#include "pty_host.h"
#include "pty_port.h"
#include "pulse_source.h"
#include "rfc2217_host.h"
#include "usb_log.h"

namespace device {

namespace {

// The folder of a default path is made on first use; a folder the user
// names must exist.
bool prepareDefaultFolder(const std::string& path, const char* def) {
  if (path != def) return true;
  std::string folder = folderOf(path);
  return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// The client next to this build, if it has been built.
std::string clientPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir = folderOf(std::string(self, static_cast<size_t>(n)));
  std::string client = folderOf(dir) + "/client/greetbox";
  return access(client.c_str(), X_OK) == 0 ? client : "";
}

struct PortView {
  std::string link;      // the pty's link, or empty for RFC 2217
  std::string slave;     // the pty itself
  uint16_t tcpPort = 0;  // RFC 2217
};

// Where the port and the stream are, and commands to try them with.
void banner(const Options& o, const PortView& port, const AudioSink& sink,
            const std::string& pulseName) {
  const bool tcp = port.link.empty();
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port.tcpPort);
  if (tcp)
    std::fprintf(stderr,
                 "greetbox-device: the firmware runs in real time\n"
                 "  serial port   %s (RFC 2217 on 127.0.0.1:%u, one client "
                 "at a time)\n",
                 url.c_str(), port.tcpPort);
  else
    std::fprintf(stderr,
                 "greetbox-device: the firmware runs in real time\n"
                 "  serial port   %s (-> %s)\n",
                 port.link.c_str(), port.slave.c_str());
  std::fprintf(stderr,
               "  audio stream  %s (s16le, 2 channels, 44100 Hz)\n"
               "  card          %s\n",
               sink.where().c_str(), o.noCard ? "none" : o.card.c_str());
  const std::string p = port.link;
  const bool fifo = sink.where().rfind("FIFO ", 0) == 0;
  std::string client = tcp ? "" : clientPath();
  std::fprintf(stderr, "Try, in another terminal:\n");
  if (!client.empty()) {
    std::string c = client;
    if (p != kDefaultPort) c += " --port " + p;
    std::string audio = o.audio == kDefaultAudio ? "" : " --audio " + o.audio;
    std::fprintf(stderr, "  %s ping\n", c.c_str());
    if (fifo)
      std::fprintf(stderr,
                   "  %s record 6 greeting.wav --play%s   # greeting and "
                   "digit, recorded\n"
                   "  %s analyze greeting.wav\n",
                   c.c_str(), audio.c_str(), client.c_str());
    else
      std::fprintf(stderr, "  %s play\n", c.c_str());
  } else {
    const std::string open =
        tcp ? "serial.serial_for_url(\"" + url + "\", timeout=2)"
            : "serial.Serial(\"" + p + "\", timeout=2)";
    std::fprintf(stderr,
                 "  /usr/bin/python3 -c 'import serial; s = %s; "
                 "s.write(b\"P\"); print(s.read(1))'   # ping: b'p'\n",
                 open.c_str());
    if (!tcp)
      std::fprintf(stderr,
                   "  printf G > %s   # play the greeting and the digit\n",
                   p.c_str());
    if (fifo)
      std::fprintf(stderr,
                   "  head -c 1058400 %s > greeting.raw   # record 6 s of "
                   "the stream (s16le, 2 channels, 44100 Hz)\n",
                   o.audio.c_str());
  }
  if (!pulseName.empty())
    std::fprintf(stderr,
                 "  parecord -d %s greeting.wav   # record from the source "
                 "(or pick %s in any recording program)\n",
                 pulseName.c_str(), pulseName.c_str());
  std::fprintf(stderr, "Ctrl-C stops the device.\n");
}

// One run in real time. It takes the port, the stream and the board in
// steps, each of which may end the run with an exit status, and gives them
// back in the reverse order.
class RealtimeRun {
 public:
  RealtimeRun(const Options& o, const FleetMember* member)
      : o_(o), member_(member) {}
  ~RealtimeRun() {
    if (stopFd_ >= 0) close(stopFd_);
    if (logOut_ != stderr) std::fclose(logOut_);
  }
  int run();

 private:
  // Each step returns -1 to go on, or the exit status to end with.
  int checkFolders();
  int watchStopSignals();
  int lockPaths();
  int openPort();
  int openStream();
  void powerUp();
  void reportSkip(sim::Micros at, int64_t skippedUs);
  // A device of --count keeps its figures where the launcher reads them.
  void shareFigures();
  int shutDown();

  const Options& o_;
  const FleetMember* member_;
  const bool tcp_ = o_.rfc2217Port >= 0;
  const bool pulse_ = pulseSourceOf(o_.audio).has_value();
  int stopFd_ = -1;
  PathLock portLock_, audioLock_;
  PtyPort pty_;
  std::unique_ptr<RealtimeHost> host_;
  Rfc2217Host* server_ = nullptr;
  PortView view_;
  std::unique_ptr<AudioSink> sink_;
  std::unique_ptr<sim::Board> board_;
  // Among the lines of the other devices, a device's --verbose lines carry
  // its number.
  std::FILE* logOut_ =
      member_ && o_.verbose
          ? prefixedStderr("#" + std::to_string(member_->index) + " ")
          : stderr;
  UsbLog log_{logOut_};
  uint64_t skippedFrames_ = 0;  // of the stream, while someone took it
  unsigned skips_ = 0;
};

Pacing pacingOf(const Options& o) {
  Pacing p;
  p.streamPeriodUs = int64_t{o.periodMs ? o.periodMs : kPeriodMs} * 1000;
  p.idlePeriodUs = std::max(p.idlePeriodUs, p.streamPeriodUs);
  return p;
}

// Says what the user must hear of even without --verbose; the stream's
// comings and goings are for --verbose only.
void say(const std::string& s) {
  if (s.rfind("stream:", 0) != 0)
    std::fprintf(stderr, "%s: %s\n", messageName().c_str(), s.c_str());
}

int RealtimeRun::run() {
  for (auto step : {&RealtimeRun::checkFolders, &RealtimeRun::watchStopSignals,
                    &RealtimeRun::lockPaths, &RealtimeRun::openPort,
                    &RealtimeRun::openStream})
    if (int status = (this->*step)(); status >= 0) return status;
  powerUp();
  if (member_)
    reportReady(*member_);
  else
    banner(o_, view_, *sink_, sink_->sourceName());
  board_->runUntil(sim::kNever);
  return shutDown();
}

int RealtimeRun::checkFolders() {
  if (!o_.noCard && !isDirectory(o_.card))
    return fail("--card " + o_.card + ": no such folder", kExitUsage);
  if (!prepareDefaultFolder(o_.port, kDefaultPort) ||
      !prepareDefaultFolder(o_.audio, kDefaultAudio))
    return fail("cannot make the folder " + folderOf(kDefaultPort) + ": " +
                    std::strerror(errno),
                kExitFailed);
  return -1;
}

// Ctrl-C, SIGTERM and a closed terminal end the device at its next wake.
int RealtimeRun::watchStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  stopFd_ = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stopFd_ < 0)
    return fail(std::string("signalfd: ") + std::strerror(errno), kExitFailed);
  signal(SIGPIPE, SIG_IGN);  // a reader that leaves shows as EPIPE
  return -1;
}

// A TCP port and a sound server's source are kept from a second device by
// the system and the server themselves.
int RealtimeRun::lockPaths() {
  if (!tcp_ && !portLock_.take(o_.port))
    return fail("--port " + o_.port + " is in use by another greetbox-device",
                kExitUsage);
  const bool toStdout = o_.audio == "-";
  if (!toStdout && !pulse_ && !audioLock_.take(o_.audio))
    return fail("--audio " + o_.audio + " is in use by another greetbox-device",
                kExitUsage);
  return -1;
}

int RealtimeRun::openPort() {
  std::string error;
  if (tcp_) {
    auto h = std::make_unique<Rfc2217Host>(
        stopFd_, pacingOf(o_),
        "greetbox-device: virtual greetbox board, serial number " +
            std::to_string(o_.serialNumber));
    if (!h->listen(static_cast<uint16_t>(o_.rfc2217Port), error))
      return fail(error, kExitUsage);
    view_.tcpPort = h->port();
    if (member_) member_->slot->tcpPort = h->port();
    server_ = h.get();
    host_ = std::move(h);
  } else {
    if (!pty_.open(o_.port, error)) return fail(error, kExitUsage);
    view_.link = pty_.link();
    view_.slave = pty_.slave();
    host_ = std::make_unique<PtyHost>(pty_, stopFd_, pacingOf(o_));
  }
  return -1;
}

int RealtimeRun::openStream() {
  std::string error;
  sink_ = AudioSink::open(o_.audio, say, error);
  if (!sink_) return fail(error, pulse_ ? kExitFailed : kExitUsage);
  return -1;
}

void RealtimeRun::powerUp() {
  sim::BoardConfig cfg = boardConfig(o_);
  cfg.keepEvents = false;  // runs for ever: keep no record of replies, card ops
  board_ =
      std::make_unique<sim::Board>(sim::firmwareProgram(), cfg, host_.get());
  host_->attach(*board_);
  if (o_.verbose) {
    auto note = [this](const std::string& s) { log_.note(board_->now(), s); };
    host_->setLog(note);
    sink_->setLog(note);
    board_->addObserver(&log_);
  } else {
    host_->setWarn(say);
  }
  board_->addObserver(sink_.get());
  host_->setStream([this] { return sink_->live(); },
                   [this] {
                     sink_->flush();
                     shareFigures();
                   });
  host_->setSkipReport(
      [this](sim::Micros at, int64_t us) { reportSkip(at, us); });
}

void RealtimeRun::shareFigures() {
  if (!member_) return;
  FleetSlot& s = *member_->slot;
  s.droppedFrames.store(sink_->droppedFrames() + skippedFrames_,
                        std::memory_order_relaxed);
  s.skippedUs.store(host_->skippedUs(), std::memory_order_relaxed);
  s.skips.store(skips_, std::memory_order_relaxed);
}

// Said as it happens, --verbose or not: a reader of the stream misses what
// the skipped time would have held.
void RealtimeRun::reportSkip(sim::Micros at, int64_t skippedUs) {
  ++skips_;
  std::string lost;
  if (sink_->live()) {
    const uint64_t frames = sim::frameAt(static_cast<sim::Micros>(skippedUs));
    skippedFrames_ += frames;
    lost = ": " + std::to_string(frames) + " frames of the stream lost";
  }
  std::fprintf(stderr,
               "%s: fell behind the wall clock at device time %.3f s and "
               "skipped %.1f ms%s\n",
               messageName().c_str(), static_cast<double>(at) / 1e6,
               static_cast<double>(skippedUs) / 1000.0, lost.c_str());
}

int RealtimeRun::shutDown() {
  const uint64_t behind = sink_->droppedFrames();
  const uint64_t dropped = behind + skippedFrames_;
  sink_->close();
  if (server_) server_->close();
  pty_.close();
  close(stopFd_);
  stopFd_ = -1;
  const char* name = messageName().c_str();
  if (dropped > 0)
    std::fprintf(stderr,
                 "%s: %llu frames of the stream were dropped: %llu because "
                 "the reader did not keep up, %llu because the device fell "
                 "behind the wall clock\n",
                 name, static_cast<unsigned long long>(dropped),
                 static_cast<unsigned long long>(behind),
                 static_cast<unsigned long long>(skippedFrames_));
  if (skips_ > 0)
    std::fprintf(stderr,
                 "%s: fell behind the wall clock %u time%s and skipped "
                 "%.1f ms in all\n",
                 name, skips_, skips_ == 1 ? "" : "s",
                 static_cast<double>(host_->skippedUs()) / 1000.0);
  shareFigures();
  reportLateAudio(*board_);
  if (int status = haltExit(*board_); status >= 0) return status;
  // The launcher says it once for all its devices.
  if (host_->stopSignal() != 0 && !member_)
    std::fprintf(stderr, "%s: stopped (%s)\n", name,
                 strsignal(host_->stopSignal()));
  return kExitOk;
}

}  // namespace

int runRealtime(const Options& o, const FleetMember* member) {
  return RealtimeRun(o, member).run();
}

}  // namespace device
