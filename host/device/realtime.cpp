// Real-time mode: the board paced to the wall clock, its serial port a
// pseudo-terminal or an RFC 2217 server, its audio stream a FIFO, a WAV
// file, standard output or a recording source of the desktop's sound server.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "audio_sink.h"
#include "device.h"
#include "firmware_image.h"
#include "paths.h"
#include "pty_host.h"
#include "pty_port.h"
#include "rfc2217_host.h"
#include "usb_log.h"

namespace gbdev {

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

}  // namespace

int runRealtime(const Options& o) {
  if (!o.noCard && !isDirectory(o.card))
    return fail("--card " + o.card + ": no such folder", kExitUsage);
  if (!prepareDefaultFolder(o.port, kDefaultPort) ||
      !prepareDefaultFolder(o.audio, kDefaultAudio))
    return fail("cannot make the folder " + folderOf(kDefaultPort) + ": " +
                    std::strerror(errno),
                kExitFailed);

  // Ctrl-C, SIGTERM and a closed terminal end the device at its next wake.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  int stopFd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stopFd < 0)
    return fail(std::string("signalfd: ") + std::strerror(errno), kExitFailed);
  signal(SIGPIPE, SIG_IGN);  // a reader that leaves shows as EPIPE

  // A TCP port and a sound server's source are kept from a second device
  // by the system and the server themselves.
  const bool tcp = o.rfc2217Port >= 0;
  const bool pulse = pulseSourceOf(o.audio).has_value();
  PathLock portLock, audioLock;
  if (!tcp && !portLock.take(o.port))
    return fail("--port " + o.port + " is in use by another greetbox-device",
                kExitUsage);
  const bool toStdout = o.audio == "-";
  if (!toStdout && !pulse && !audioLock.take(o.audio))
    return fail("--audio " + o.audio + " is in use by another greetbox-device",
                kExitUsage);

  std::string error;
  PtyPort pty;
  std::unique_ptr<RealtimeHost> hostPtr;
  Rfc2217Host* server = nullptr;
  PortView view;
  if (tcp) {
    auto h = std::make_unique<Rfc2217Host>(
        stopFd, "greetbox-device: virtual greetbox board, serial number " +
                    std::to_string(o.serialNumber));
    if (!h->listen(static_cast<uint16_t>(o.rfc2217Port), error))
      return fail(error, kExitUsage);
    view.tcpPort = h->port();
    server = h.get();
    hostPtr = std::move(h);
  } else {
    if (!pty.open(o.port, error)) return fail(error, kExitUsage);
    view.link = pty.link();
    view.slave = pty.slave();
    hostPtr = std::make_unique<PtyHost>(pty, stopFd);
  }
  AudioSink sink;
  auto say = [](const std::string& s) {
    if (s.rfind("stream:", 0) != 0)
      std::fprintf(stderr, "greetbox-device: %s\n", s.c_str());
  };
  sink.setLog(say);
  if (!sink.open(o.audio, error))
    return fail(error, pulse ? kExitFailed : kExitUsage);

  RealtimeHost& host = *hostPtr;
  sim::BoardConfig cfg;
  cfg.cardDir = o.noCard ? "" : o.card;
  cfg.clockStartMs = o.clockStartMs;
  cfg.captureStream = false;
  cfg.keepEvents = false;  // runs for ever: keep no record of replies, card ops
  sim::Board board(sim::firmwareProgram(), cfg, &host);
  host.attach(board);
  UsbLog log(stderr);
  if (o.verbose) {
    auto note = [&](const std::string& s) { log.note(board.now(), s); };
    host.setLog(note);
    sink.setLog(note);
    board.addObserver(&log);
  } else {
    host.setWarn(say);
  }
  board.addObserver(&sink);
  host.setStream([&] { return sink.live(); }, [&] { sink.flush(); });
  banner(o, view, sink, sink.sourceName());

  board.runUntil(sim::kNever);

  uint64_t dropped = sink.droppedFrames();
  sink.close();
  if (server) server->close();
  pty.close();
  close(stopFd);
  if (dropped > 0)
    std::fprintf(stderr,
                 "greetbox-device: %llu frames of the stream were dropped "
                 "because the reader did not keep up\n",
                 static_cast<unsigned long long>(dropped));
  if (host.skippedUs() > 0 && o.verbose)
    std::fprintf(stderr,
                 "greetbox-device: fell behind the wall clock and skipped "
                 "%.1f ms in all\n",
                 host.skippedUs() / 1000.0);
  if (int status = haltExit(board); status >= 0) return status;
  if (host.stopSignal() != 0)
    std::fprintf(stderr, "greetbox-device: stopped (%s)\n",
                 strsignal(host.stopSignal()));
  return kExitOk;
}

}  // namespace gbdev
