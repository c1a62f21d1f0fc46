#include "port.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace greetbox {

int Error::exitStatus() const {
  switch (kind_) {
    case Failure::kDeviceError: return 1;
    case Failure::kUsage: return 2;
    case Failure::kNoDevice: return 3;
  }
  return 3;
}

namespace {

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int msLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

[[noreturn]] void gone(const std::string& path, const char* what, int err) {
  throw Error(Failure::kNoDevice,
              fmt::format("{}: the device went away ({}: {})", path, what,
                          std::strerror(err)));
}

// The port this process holds exclusively, for the signal handlers.
std::atomic<int> exclusiveFd{-1};

// A pseudo-terminal keeps the exclusive mode after its last close while the
// device holds the other end; a client that dies of a signal gives it up
// first, so that the next program can open the port.
extern "C" void releaseAndDie(int sig) {
  int fd = exclusiveFd.load();
  if (fd >= 0) ioctl(fd, TIOCNXCL);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void releaseOnSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGSEGV, SIGBUS,
                  SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // as the caller asked
    struct sigaction sa {};
    sa.sa_handler = releaseAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// The processes that hold the port, where the system tells: the one that
// locked it (/proc/locks names it, while it lives), else those that have it
// open (/proc/PID/fd), this one aside; as "python3 (pid 4242)". Empty when
// the system does not say (another user's processes, no /proc).
std::vector<std::pair<int, std::string>> holdersOf(const std::string& path,
                                                   bool locked) {
  namespace fs = std::filesystem;
  std::vector<std::pair<int, std::string>> found;
  struct stat port {};
  if (::stat(path.c_str(), &port) != 0) return found;
  const int self = static_cast<int>(::getpid());
  auto add = [&](int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (pid == self || !std::getline(comm, name)) return;  // gone
    for (const auto& [p, n] : found)
      if (p == pid) return;
    found.emplace_back(pid, name);
  };
  if (locked) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:5 0 EOF"; a waiter's line has
    // "->" where the type is.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream in(line);
      std::string id, type, mode, access, where;
      int pid = 0;
      if (!(in >> id >> type >> mode >> access >> pid >> where) ||
          type != "FLOCK")
        continue;
      unsigned major = 0, minor = 0;
      unsigned long inode = 0;
      if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) ==
              3 &&
          makedev(major, minor) == port.st_dev && inode == port.st_ino)
        add(pid);
    }
    if (!found.empty()) return found;
  }
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pidName = proc.path().filename().string();
    if (pidName.empty() ||
        pidName.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code ec2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == port.st_rdev) {
        add(std::stoi(pidName));
        break;
      }
    }
  }
  return found;
}

std::string namesOf(const std::vector<std::pair<int, std::string>>& procs) {
  std::string s;
  for (const auto& [pid, name] : procs)
    s += fmt::format("{}{} (pid {})", s.empty() ? "" : ", ", name, pid);
  return s;
}

[[noreturn]] void busy(const std::string& path, bool locked) {
  const auto holders = holdersOf(path, locked);
  const bool greetbox =
      !holders.empty() &&
      std::all_of(holders.begin(), holders.end(),
                  [](const auto& h) { return h.second == "greetbox"; });
  std::string msg;
  if (greetbox) {
    std::string pids;
    for (const auto& h : holders)
      pids += fmt::format("{}{}", pids.empty() ? "pid " : ", ", h.first);
    msg = fmt::format("another greetbox client ({}) is using {}", pids, path);
  } else if (!holders.empty()) {
    msg = fmt::format("{} is held by another program: {}", path,
                      namesOf(holders));
  } else if (locked) {
    msg = fmt::format("another program holds a lock on {}", path);
  } else {
    msg = fmt::format("another program holds {} exclusively", path);
  }
  throw Error(Failure::kNoDevice, "port busy: " + msg);
}

void releaseExclusive(int fd) {
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  int expected = fd;
  exclusiveFd.compare_exchange_strong(expected, -1);
}

}  // namespace

Port Port::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EBUSY) busy(path, false);
    throw Error(Failure::kNoDevice,
                fmt::format("no device at {}: {}", path, std::strerror(err)));
  }
  Port port(fd, path);
  if (!isatty(fd))
    throw Error(Failure::kNoDevice,
                fmt::format("no device at {}: not a serial port", path));
  // Bytes of two programs would interleave on the wire (a byte written into
  // an upload's contents corrupts the file) and each would read the other's
  // replies, so only one may hold the port. The lock keeps out other
  // clients that lock (greetbox, pyserial's exclusive=True), root included;
  // the terminal's exclusive mode makes any other open fail with EBUSY
  // (`printf G > PORT` too), except for a program with CAP_SYS_ADMIN.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) busy(path, true);
    throw Error(Failure::kNoDevice,
                fmt::format("cannot lock {}: {}", path, std::strerror(err)));
  }
  releaseOnSignals();
  exclusiveFd.store(fd);
  port.exclusive_ = true;
  if (ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    throw Error(Failure::kNoDevice,
                fmt::format("cannot hold {} exclusively: {}", path,
                            std::strerror(err)));
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    int err = errno;
    throw Error(Failure::kNoDevice, fmt::format("cannot configure {}: {}", path,
                                                std::strerror(err)));
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  // A read returns as soon as one byte is there; O_NONBLOCK makes it
  // return EAGAIN when none is, and poll() does the waiting.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    throw Error(Failure::kNoDevice, fmt::format("cannot configure {}: {}", path,
                                                std::strerror(err)));
  }
  return port;
}

Port::Port(Port&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      exclusive_(other.exclusive_) {
  other.fd_ = -1;
  other.exclusive_ = false;
}

Port& Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    if (exclusive_) releaseExclusive(fd_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    exclusive_ = other.exclusive_;
    other.fd_ = -1;
    other.exclusive_ = false;
  }
  return *this;
}

Port::~Port() {
  if (exclusive_) releaseExclusive(fd_);
  if (fd_ >= 0) ::close(fd_);
}

void Port::discardInput() {
  tcflush(fd_, TCIFLUSH);
  uint8_t buf[256];
  for (;;) {
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      gone(path_, "read", errno);
    return;
  }
}

size_t Port::write(const uint8_t* data, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      gone(path_, "write", errno);
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) gone(path_, "poll", errno);
    if (r == 0) break;  // deadline
    if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLOUT))
      gone(path_, "write", EIO);
  }
  return done;
}

void Port::writeAll(const uint8_t* data, size_t n, Clock::time_point deadline) {
  if (write(data, n, deadline) < n)
    throw Error(Failure::kNoDevice,
                fmt::format("no answer from {}: the device does not take the "
                            "request",
                            path_));
}

std::optional<uint8_t> Port::readByte(Clock::time_point deadline) {
  for (;;) {
    uint8_t b;
    ssize_t r = ::read(fd_, &b, 1);
    if (r == 1) return b;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      gone(path_, "read", errno);
    int wait = msLeft(deadline);
    if (wait == 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, wait);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) gone(path_, "poll", errno);
    if (pr == 0) return std::nullopt;
    if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLIN))
      gone(path_, "read", EIO);
  }
}

}  // namespace greetbox
