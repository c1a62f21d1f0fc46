#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "paths.h"

namespace device {

bool PtyPort::open(const std::string& link, std::string& error) {
  std::string folder = folderOf(link);
  if (!isDirectory(folder)) {
    error = "--port " + link + ": the folder " + folder + " does not exist";
    return false;
  }
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = "--port " + link +
            " exists and is not a link; give a new path or remove it";
    return false;
  }
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error =
        std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    close();
    return false;
  }
  char name[PATH_MAX];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error =
        std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    close();
    return false;
  }
  slave_ = name;
  // Raw, so the device's output never echoes back; EXTPROC and packet mode,
  // so the client's settings show on the master.
  termios t{};
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  t.c_lflag |= EXTPROC;
  tcsetattr(master_, TCSANOW, &t);
  int one = 1;
  ioctl(master_, TIOCPKT, &one);
  // A slave that was never opened does not hang up; open and close it once
  // so the master shows "no client" from the start.
  int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) ::close(s);
  std::vector<uint8_t> drop;
  while (read(drop, 4096) == Got::Control) {
  }
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ >= 0 && inotify_add_watch(watch_, slave_.c_str(), IN_OPEN) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  // Link atomically: a fresh link beside it, renamed over the old one.
  std::string tmp = link + ".new-" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(slave_.c_str(), tmp.c_str()) != 0 ||
      rename(tmp.c_str(), link.c_str()) != 0) {
    error =
        "cannot link " + link + " to " + slave_ + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    close();
    return false;
  }
  link_ = link;
  linked_ = true;
  return true;
}

void PtyPort::close() {
  if (linked_) {
    char target[PATH_MAX];
    ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == slave_)
      unlink(link_.c_str());
    linked_ = false;
  }
  if (watch_ >= 0) ::close(watch_);
  watch_ = -1;
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtyPort::drainOpenWatch() {
  if (watch_ < 0) return;
  alignas(inotify_event) char buf[4096];
  while (::read(watch_, buf, sizeof buf) > 0) {
  }
}

PtyPort::Got PtyPort::read(std::vector<uint8_t>& data, size_t max) {
  uint8_t buf[4097];
  size_t want = max < 4096 ? max : 4096;
  ssize_t n;
  do {
    n = ::read(master_, buf, want + 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EIO ? Got::Hangup : Got::Nothing;
  if (n == 0) return Got::Hangup;
  // Any status packet: settings changed, or the client flushed or stopped.
  if (buf[0] != TIOCPKT_DATA) return Got::Control;
  data.insert(data.end(), buf + 1, buf + n);
  return Got::Data;
}

PtyPort::Status PtyPort::status() const {
  pollfd p{master_, POLLIN | POLLPRI, 0};
  Status s;
  if (poll(&p, 1, 0) > 0) {
    s.hangup = p.revents & POLLHUP;
    s.readable = p.revents & (POLLIN | POLLPRI);
  }
  return s;
}

uint32_t PtyPort::lineRate() const { return terminalLineRate(master_); }

void PtyPort::rearm() {
  termios t{};
  if (tcgetattr(master_, &t) != 0 || (t.c_lflag & EXTPROC)) return;
  t.c_lflag |= EXTPROC;
  tcsetattr(master_, TCSANOW, &t);
}

long PtyPort::write(const uint8_t* data, size_t n) {
  ssize_t w;
  do {
    w = ::write(master_, data, n);
  } while (w < 0 && errno == EINTR);
  if (w >= 0) return w;
  if (errno == EAGAIN) return 0;
  return -1;
}

}  // namespace device
