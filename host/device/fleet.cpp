// --count N: N devices side by side. The firmware is one set of globals, so
// each device is a process with a board of its own; this process starts
// them, tells the user where they are, passes a stop on to each and sums
// their figures up at the end. Each device wakes on the grid that every
// device process shares, so their wakes coincide.
#include "fleet.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "clock.h"
#include "device.h"
#include "paths.h"
#include "pulse_source.h"
#include "write_all.h"

namespace device {

namespace fs = std::filesystem;

void reportReady(const FleetMember& m) {
  if (m.readyFd < 0) return;
  const uint32_t index = m.index;
  // Four bytes into a pipe go in whole.
  (void)!write(m.readyFd, &index, sizeof index);
  close(m.readyFd);
}

namespace {

struct Prefixed {
  std::string prefix;
  bool atLineStart = true;
};

ssize_t writePrefixed(void* cookie, const char* buf, size_t n) {
  auto* p = static_cast<Prefixed*>(cookie);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p->atLineStart) out += p->prefix;
    out.push_back(buf[i]);
    p->atLineStart = buf[i] == '\n';
  }
  // One write per line keeps it whole among the other devices' lines.
  common::writeAll(STDERR_FILENO, reinterpret_cast<const uint8_t*>(out.data()),
                   out.size());
  return static_cast<ssize_t>(n);
}

int closePrefixed(void* cookie) {
  delete static_cast<Prefixed*>(cookie);
  return 0;
}

}  // namespace

std::FILE* prefixedStderr(const std::string& prefix) {
  auto* p = new Prefixed{prefix};
  cookie_io_functions_t io{};
  io.write = writePrefixed;
  io.close = closePrefixed;
  std::FILE* f = fopencookie(p, "w", io);
  if (!f) {
    delete p;
    return stderr;
  }
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

std::string numberedName(const std::string& name, unsigned i) {
  size_t digits = name.size();
  while (digits > 0 &&
         std::isdigit(static_cast<unsigned char>(name[digits - 1])))
    --digits;
  const std::string stem = name.substr(0, digits);
  const std::string first = name.substr(digits);
  // Too long to count up from: counted as if there were none.
  if (first.empty() || first.size() > 9) return name + std::to_string(i);
  std::string n = std::to_string(std::stoul(first) + i);
  if (n.size() < first.size()) n.insert(0, first.size() - n.size(), '0');
  return stem + n;
}

namespace {
constexpr std::string_view kWav = ".wav";
bool isWavPath(const std::string& audio) {
  return audio.size() > kWav.size() &&
         audio.compare(audio.size() - kWav.size(), kWav.size(), kWav) == 0;
}
}  // namespace

std::string numberedAudio(const std::string& audio, unsigned i) {
  if (auto source = pulseSourceOf(audio))
    return "pulse:" + numberedName(*source, i);
  if (isWavPath(audio))
    return numberedName(audio.substr(0, audio.size() - kWav.size()), i) +
           std::string(kWav);
  return numberedName(audio, i);
}

namespace {

// A copy of the card's folders and regular files (the card would refuse
// anything else).
bool copyCard(const std::string& from, const std::string& to,
              std::string& error) {
  std::error_code ec;
  fs::create_directory(to, ec);
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path dest = fs::path(to) / fs::relative(it->path(), from, ec);
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st))
      fs::create_directory(dest, ec);
    else if (fs::is_regular_file(st))
      fs::copy_file(it->path(), dest, ec);
    if (ec) break;
  }
  if (!ec) return true;
  error = "cannot copy the card " + from + " to " + to + ": " + ec.message();
  return false;
}

// Whether FIFOs in `folder` live on a file system with a disk behind it
// (not tmpfs or ramfs).
bool onDisk(const std::string& folder) {
  struct statfs st {};
  if (statfs(folder.c_str(), &st) != 0) return false;
  return st.f_type != TMPFS_MAGIC && st.f_type != RAMFS_MAGIC;
}

std::string describeEnd(int status) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kExitLoader: return "restarted into its firmware loader";
      default:
        return "ended with status " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status))
    return std::string("was killed (") + strsignal(WTERMSIG(status)) + ")";
  return "ended";
}

// How long the devices have to stop after the launcher passed a stop on,
// before they are killed.
constexpr int64_t kStopGraceUs = 10000000;

class Fleet {
 public:
  explicit Fleet(const Options& o) : o_(o), n_(o.count) {}
  ~Fleet();
  int run();

 private:
  // Each step returns -1 to go on, or the exit status to end with.
  int prepare();
  int makeCards();
  int watchSignals();
  void start();
  void startMore();
  [[noreturn]] void runMember(unsigned i);
  int supervise();
  void readReady();
  // Reaps devices that ended; -1, or the status to end with when one failed
  // before all were up.
  int reap();
  void stopAll(int sig);
  // How many devices start, or stop, at once.
  unsigned window() const;
  void banner() const;
  void figures(const std::string& state) const;
  int summary() const;
  int indexOf(pid_t pid) const;

  const Options& o_;
  const unsigned n_;
  std::vector<Options> members_;
  std::vector<pid_t> pids_;  // 0 once the device has ended
  FleetSlot* slots_ = nullptr;
  std::string cardsDir_;
  int sigFd_ = -1;
  int readyRead_ = -1, readyWrite_ = -1;
  unsigned started_ = 0, ready_ = 0, running_ = 0;
  bool failed_ = false;
  int stopSignal_ = 0;
  pid_t launcher_ = 0;
};

Fleet::~Fleet() {
  if (slots_) munmap(slots_, sizeof(FleetSlot) * n_);
  for (int fd : {sigFd_, readyRead_, readyWrite_})
    if (fd >= 0) close(fd);
  if (!cardsDir_.empty()) {
    std::error_code ec;
    fs::remove_all(cardsDir_, ec);
  }
}

int Fleet::run() {
  for (auto step : {&Fleet::prepare, &Fleet::makeCards, &Fleet::watchSignals})
    if (int status = (this->*step)(); status >= 0) return status;
  start();
  return supervise();
}

// Every device's options; the default folder made as for one device.
int Fleet::prepare() {
  if (!o_.noCard && !isDirectory(o_.card))
    return fail("--card " + o_.card + ": no such folder", kExitUsage);
  for (const auto& [path, def] :
       {std::pair{o_.port, kDefaultPort}, std::pair{o_.audio, kDefaultAudio}})
    if (path == def && mkdir(folderOf(path).c_str(), 0755) != 0 &&
        errno != EEXIST)
      return fail("cannot make the folder " + folderOf(path) + ": " +
                      std::strerror(errno),
                  kExitFailed);
  for (unsigned i = 0; i < n_; ++i) {
    Options m = o_;
    m.count = 0;
    m.periodMs = o_.periodMs ? o_.periodMs : kCountPeriodMs;
    m.serialNumber = o_.serialNumber + i;
    if (o_.rfc2217Port > 0) {
      m.rfc2217Port = o_.rfc2217Port + static_cast<int>(i);
      m.port = "rfc2217:" + std::to_string(m.rfc2217Port);
    } else if (o_.rfc2217Port < 0) {
      m.port = numberedName(o_.port, i);
    }
    m.audio = numberedAudio(o_.audio, i);
    if (auto source = pulseSourceOf(m.audio);
        source && !validSourceName(*source))
      return fail("--audio " + o_.audio + ": the source name " + *source +
                      " of device #" + std::to_string(i) + " is too long",
                  kExitUsage);
    members_.push_back(std::move(m));
  }
  return -1;
}

// Devices that shared a card folder would each write into the other's
// uploads, so each device gets a copy of its own, removed at exit.
int Fleet::makeCards() {
  if (o_.noCard) return -1;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/greetbox-cards-XXXXXX";
  if (!mkdtemp(pattern.data()))
    return fail("cannot make a folder for the cards (" + pattern +
                    "): " + std::strerror(errno),
                kExitFailed);
  cardsDir_ = pattern;
  for (unsigned i = 0; i < n_; ++i) {
    std::string error;
    members_[i].card = cardsDir_ + "/" + std::to_string(i);
    if (!copyCard(o_.card, members_[i].card, error))
      return fail(error, kExitFailed);
  }
  return -1;
}

int Fleet::watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  sigFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  int pipeFds[2];
  if (sigFd_ < 0 || pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(
        std::string("cannot watch the devices: ") + std::strerror(errno),
        kExitFailed);
  readyRead_ = pipeFds[0];
  readyWrite_ = pipeFds[1];
  void* shared = mmap(nullptr, sizeof(FleetSlot) * n_, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED)
    return fail(std::string("cannot share memory with the devices: ") +
                    std::strerror(errno),
                kExitFailed);
  slots_ = new (shared) FleetSlot[n_];
  return -1;
}

// The first exception a statically linked program throws sorts the unwind
// tables of the whole program, milliseconds of CPU; a board stops by
// throwing, and hundreds of devices that stop at once would each pay it
// while the others still stream. Thrown once here, every device inherits
// the sorted tables.
void sortUnwindTables() {
  try {
    throw sim::HaltReason::PowerOff;
  } catch (sim::HaltReason) {
  }
}

void Fleet::start() {
  sortUnwindTables();
  launcher_ = getpid();
  pids_.assign(n_, 0);
  startMore();
}

// A sound server refuses connections once its queue of them is full, and
// drops those it has no file descriptors left for, so devices that load a
// source of it start and stop a few at a time; the others all at once.
unsigned Fleet::window() const { return pulseSourceOf(o_.audio) ? 4 : n_; }

void Fleet::startMore() {
  const unsigned window = this->window();
  while (started_ < n_ && started_ - ready_ < window && stopSignal_ == 0 &&
         !failed_) {
    const unsigned i = started_;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) runMember(i);
    if (pid < 0) {
      fail(std::string("cannot start device #") + std::to_string(i) + ": " +
               std::strerror(errno),
           kExitFailed);
      failed_ = true;
      break;
    }
    pids_[i] = pid;
    ++started_;
    ++running_;
  }
  if (started_ == n_ && readyWrite_ >= 0) {
    close(readyWrite_);
    readyWrite_ = -1;
  }
}

// In the device's own process: it stops with the launcher, whatever ends it.
void Fleet::runMember(unsigned i) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != launcher_) _exit(kExitFailed);  // it is gone already
  close(sigFd_);
  close(readyRead_);
  // The stop signals stay blocked: the device takes them from a signalfd of
  // its own, also one that came before it was ready for them.
  sigset_t others;
  sigemptyset(&others);
  sigaddset(&others, SIGCHLD);
  sigaddset(&others, SIGUSR1);
  sigprocmask(SIG_UNBLOCK, &others, nullptr);
  setMessageName("greetbox-device #" + std::to_string(i));
  FleetMember member{i, &slots_[i], readyWrite_};
  const int status = runRealtime(members_[i], &member);
  std::fflush(nullptr);
  _exit(status);
}

int Fleet::indexOf(pid_t pid) const {
  for (unsigned i = 0; i < n_; ++i)
    if (pids_[i] == pid) return static_cast<int>(i);
  return -1;
}

void Fleet::readReady() {
  uint32_t index = 0;
  while (read(readyRead_, &index, sizeof index) == sizeof index) {
    if (++ready_ == n_) banner();
  }
  startMore();
}

int Fleet::reap() {
  // A device that said it was up and then ended is counted as up first.
  if (readyRead_ >= 0) readReady();
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    const int i = indexOf(pid);
    if (i < 0) continue;
    pids_[static_cast<size_t>(i)] = 0;
    --running_;
    const bool ok = WIFEXITED(status) && (WEXITSTATUS(status) == kExitOk ||
                                          WEXITSTATUS(status) == kExitLoader);
    if (stopSignal_ != 0) continue;
    if (ready_ < n_) {
      // One that cannot start stops them all: it said why.
      failed_ = true;
      stopAll(SIGTERM);
      return WIFEXITED(status) && WEXITSTATUS(status) != kExitOk
                 ? WEXITSTATUS(status)
                 : kExitFailed;
    }
    if (!ok) failed_ = true;
    fail("device #" + std::to_string(i) + " (" +
             members_[static_cast<size_t>(i)].port + ") " +
             describeEnd(status) + "; " + std::to_string(running_) + " go on",
         0);
  }
  return -1;
}

int Fleet::supervise() {
  if (failed_) {
    stopAll(SIGTERM);
    return kExitFailed;
  }
  while (running_ > 0) {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {readyRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) readReady();
    if (fds[1].revents & POLLHUP) {
      close(readyRead_);
      readyRead_ = -1;
    }
    signalfd_siginfo si{};
    while (read(sigFd_, &si, sizeof si) == sizeof si) {
      if (si.ssi_signo == SIGUSR1) {
        figures("running");
      } else if (si.ssi_signo != SIGCHLD && stopSignal_ == 0) {
        stopSignal_ = static_cast<int>(si.ssi_signo);
        stopAll(SIGTERM);
      }
    }
    if (int status = reap(); status >= 0) return status;
    if (failed_ && started_ < n_) {
      stopAll(SIGTERM);
      return kExitFailed;
    }
  }
  return summary();
}

// Passes the stop on to each device by its process id, a window of them at
// a time, and waits for all; when none has ended for a while, those left
// are killed.
void Fleet::stopAll(int sig) {
  size_t next = 0;        // devices before it have had the signal
  unsigned stopping = 0;  // had it and still run
  auto signalMore = [&] {
    for (; next < n_ && stopping < window(); ++next)
      if (pids_[next] > 0) {
        kill(pids_[next], sig);
        ++stopping;
      }
  };
  signalMore();
  int64_t deadline = common::monotonicUs() + kStopGraceUs;
  while (running_ > 0) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (int i = indexOf(pid); i >= 0) {
        pids_[static_cast<size_t>(i)] = 0;
        --running_;
        if (static_cast<size_t>(i) < next) --stopping;
        signalMore();
        deadline = common::monotonicUs() + kStopGraceUs;
      }
      continue;
    }
    if (pid < 0) break;
    if (common::monotonicUs() > deadline) {
      for (pid_t p : pids_)
        if (p > 0) kill(p, SIGKILL);
    }
    pollfd f{sigFd_, POLLIN, 0};
    poll(&f, 1, 100);
    signalfd_siginfo si{};
    while (read(sigFd_, &si, sizeof si) == sizeof si) {
    }
  }
}

void Fleet::banner() const {
  const Options& a = members_.front();
  const Options& z = members_.back();
  std::fprintf(stderr,
               "greetbox-device: %u devices run in real time, each a board "
               "of its own\n",
               n_);
  if (o_.rfc2217Port == 0) {
    std::fprintf(stderr, "  serial ports   RFC 2217 on 127.0.0.1:");
    for (unsigned i = 0; i < n_; ++i)
      std::fprintf(stderr, "%s%u", i ? "," : "", slots_[i].tcpPort.load());
    std::fprintf(stderr, " (device #0 first)\n");
  } else {
    std::fprintf(stderr, "  serial ports   %s ... %s\n", a.port.c_str(),
                 z.port.c_str());
  }
  std::fprintf(stderr,
               "  audio streams  %s ... %s (s16le, 2 channels, 44100 Hz, "
               "handed over every %u ms)\n",
               a.audio.c_str(), z.audio.c_str(), a.periodMs);
  const bool fifo = !pulseSourceOf(a.audio) && !isWavPath(a.audio);
  if (fifo && onDisk(folderOf(a.audio)))
    std::fprintf(stderr,
                 "                 on a disk's file system, where every write "
                 "into a FIFO goes through its journal and a busy disk "
                 "stalls the devices: /dev/shm or $XDG_RUNTIME_DIR keeps "
                 "them in memory\n");
  if (o_.noCard)
    std::fprintf(stderr, "  cards          none\n");
  else
    std::fprintf(stderr,
                 "  cards          a copy of %s for each, in %s/0 ... /%u "
                 "(removed at exit)\n",
                 o_.card.c_str(), cardsDir_.c_str(), n_ - 1);
  std::fprintf(stderr,
               "  serial numbers %u ... %u\n"
               "Ctrl-C stops them all.\n",
               a.serialNumber, z.serialNumber);
}

// The devices' figures summed up, in one line that says `state`.
void Fleet::figures(const std::string& state) const {
  uint64_t dropped = 0;
  int64_t skipped = 0;
  unsigned skips = 0, dropping = 0;
  for (unsigned i = 0; i < n_; ++i) {
    const uint64_t d = slots_[i].droppedFrames.load(std::memory_order_relaxed);
    dropped += d;
    skipped += slots_[i].skippedUs.load(std::memory_order_relaxed);
    skips += slots_[i].skips.load(std::memory_order_relaxed);
    if (d > 0) ++dropping;
  }
  std::fprintf(stderr,
               "greetbox-device: %u devices %s: %llu frames of the streams "
               "dropped (on %u), %u skip%s of %.1f ms in all\n",
               n_, state.c_str(), static_cast<unsigned long long>(dropped),
               dropping, skips, skips == 1 ? "" : "s",
               static_cast<double>(skipped) / 1000.0);
}

int Fleet::summary() const {
  figures(stopSignal_ ? std::string("stopped (") + strsignal(stopSignal_) + ")"
                      : std::string("ended"));
  return failed_ ? kExitFailed : kExitOk;
}

}  // namespace

int runFleet(const Options& o) { return Fleet(o).run(); }

}  // namespace device
