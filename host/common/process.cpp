#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "clock.h"

extern char** environ;

namespace common {

namespace {

std::vector<std::string> environment(const ProcessOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!o.setEnv.count(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : o.setEnv) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Signal mask and handling of the child: nothing blocked, the signals a
// caller commonly blocks or ignores back at their defaults.
void defaultSignals(posix_spawnattr_t& at, bool ownGroup) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&at, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&at, flags);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const ProcessOptions& o) {
  startUs_ = monotonicUs();
  if (o.timeout.count() > 0) deadlineUs_ = startUs_ + o.timeout.count() * 1000;
  if (argv.empty()) {
    result_.err = "no program to run";
    done_ = true;
    return;
  }
  const int wanted = o.captureErr ? 2 : 1;
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  for (int i = 0; i < wanted; ++i) {
    if (pipe2(pipes[i], O_CLOEXEC) != 0) {
      result_.err = "cannot run " + argv[0] + ": " + std::strerror(errno);
      for (auto& p : pipes)
        for (int fd : p)
          if (fd >= 0) ::close(fd);
      done_ = true;
      return;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipes[0][1], STDOUT_FILENO);
  if (o.captureErr)
    posix_spawn_file_actions_adddup2(&fa, pipes[1][1], STDERR_FILENO);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  defaultSignals(at, o.ownProcessGroup);
  std::vector<std::string> args = argv, env = environment(o);
  std::vector<char*> cArgs = cStrings(args), cEnv = cStrings(env);
  int rc = posix_spawnp(&pid_, cArgs[0], &fa, &at, cArgs.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  for (int i = 0; i < wanted; ++i) {
    ::close(pipes[i][1]);
    fds_[i] = pipes[i][0];
    fcntl(fds_[i], F_SETFL, O_NONBLOCK);
  }
  if (rc != 0) {
    pid_ = -1;
    closePipes();
    result_.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
    done_ = true;
    return;
  }
  result_.started = true;
}

Process::~Process() {
  if (done_) return;
  ::kill(pid_, SIGKILL);
  closePipes();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Process::closePipes() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int64_t Process::msLeft() const {
  if (deadlineUs_ == INT64_MAX) return INT64_MAX;
  return std::max<int64_t>(0, (deadlineUs_ - monotonicUs() + 999) / 1000);
}

void Process::pump(int timeoutMs) {
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  if (poll(p, 2, timeoutMs) <= 0) return;
  std::string* dest[2] = {&result_.out, &result_.err};
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0 || !p[i].revents) continue;
    for (;;) {
      ssize_t n = ::read(fds_[i], buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
      break;
    }
  }
}

bool Process::reap() {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid_ && WIFEXITED(st)) result_.status = WEXITSTATUS(st);
  result_.seconds = (monotonicUs() - startUs_) / 1e6;
  // The rest of the output, up to the time limit: something the child
  // started may hold the pipes open after it.
  while (fds_[0] >= 0 || fds_[1] >= 0) {
    int64_t left = msLeft();
    if (left == 0) break;
    pump(static_cast<int>(std::min<int64_t>(left, 100)));
  }
  pump(0);
  closePipes();
  done_ = true;
  return true;
}

bool Process::running() {
  if (done_) return false;
  pump(0);
  return !reap();
}

const ProcessResult& Process::wait() {
  while (!done_) {
    int64_t left = msLeft();
    if (left == 0 && !result_.timedOut) {
      ::kill(pid_, SIGKILL);
      result_.timedOut = true;
    }
    pump(static_cast<int>(std::clamp<int64_t>(left, 1, 20)));
    reap();
  }
  return result_;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& o) {
  Process p(argv, o);
  return p.wait();
}

}  // namespace common
