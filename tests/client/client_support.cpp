#include "client_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "wav.h"

extern char** environ;

namespace gbclient {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> environment(const RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (o.env.count(key)) continue;
    bool drop = false;
    for (const auto& u : o.unsetEnv) drop |= u == key;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunOptions withEnv(const std::string& key, const std::string& value) {
  RunOptions o;
  o.env[key] = value;
  return o;
}

RunOptions withTimeout(std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  return o;
}

std::vector<std::string> greetbox(std::vector<std::string> args) {
  args.insert(args.begin(), GREETBOX_CLI_EXE);
  return args;
}

Background::Background(const std::vector<std::string>& argv,
                       const RunOptions& o) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv, env = environment(o);
  auto cargs = cstrings(args), cenv = cstrings(env);
  start_ = std::chrono::steady_clock::now();
  deadline_ = start_ + o.timeout;
  int rc =
      posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) {
    close(out_);
    close(err_);
    throw std::runtime_error("cannot run " + argv[0] + ": " +
                             std::strerror(rc));
  }
}

Background::~Background() {
  if (!done_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

void Background::pump(int timeoutMs) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(p, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(p[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? result_.out : result_.err).append(buf, n);
    if (n == 0) {
      close(p[i].fd);
      (i == 0 ? out_ : err_) = -1;
    }
  }
}

bool Background::running() {
  if (done_) return false;
  pump(0);
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Exited: collect the rest in wait().
  while (out_ >= 0 || err_ >= 0) pump(100);
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result_.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
          .count();
  done_ = true;
  return false;
}

RunResult Background::wait() {
  while (!done_) {
    if (std::chrono::steady_clock::now() > deadline_) {
      kill(pid_, SIGKILL);
      result_.err += "\n[killed: the test's time limit passed]";
      deadline_ = std::chrono::steady_clock::time_point::max();
    }
    if (out_ >= 0 || err_ >= 0)
      pump(20);
    else
      std::this_thread::sleep_for(5ms);
    running();
  }
  return result_;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& o) {
  Background b(argv, o);
  return b.wait();
}

// ---- FakePeer ----

FakePeer::FakePeer() {
  termios raw{};
  cfmakeraw(&raw);
  char name[256];
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
    throw std::runtime_error("openpty");
  path_ = name;
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void FakePeer::replyAfter(size_t afterBytes, std::string reply) {
  std::lock_guard<std::mutex> l(mu_);
  replies_.emplace_back(afterBytes, std::move(reply));
}

void FakePeer::inject(const std::string& bytes) {
  if (write(master_, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("inject");
  pollfd p{slave_, POLLIN, 0};
  poll(&p, 1, 1000);
}

std::string FakePeer::received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

void FakePeer::vanish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(master_);
  close(slave_);
  master_ = slave_ = -1;
}

void FakePeer::serve() {
  char buf[65536];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 5);
    if (reading_) {
      ssize_t n = read(master_, buf, sizeof buf);
      std::lock_guard<std::mutex> l(mu_);
      if (n > 0) received_.append(buf, n);
    } else {
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = replies_.begin(); it != replies_.end();) {
      if (received_.size() >= it->first) {
        if (write(master_, it->second.data(), it->second.size()) < 0) break;
        it = replies_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// ---- VirtualDevice ----

bool VirtualDevice::available() {
  return access(GREETBOX_DEVICE_EXE, X_OK) == 0;
}

VirtualDevice::VirtualDevice(const std::string& card,
                             std::vector<std::string> extra) {
  port_ = dir_.file("ttyGB");
  audio_ = dir_.file("audio");
  std::vector<std::string> argv{GREETBOX_DEVICE_EXE, "--port", port_, "--audio",
                                audio_};
  if (!card.empty()) argv.insert(argv.end(), {"--card", card});
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = std::make_unique<Background>(argv, withTimeout(600s));
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (!fs::exists(port_, ec)) {
    if (!proc_->running() || std::chrono::steady_clock::now() > until) {
      RunResult r = proc_->wait();
      throw std::runtime_error("greetbox-device did not start: " + r.err);
    }
    std::this_thread::sleep_for(10ms);
  }
}

VirtualDevice::~VirtualDevice() {
  if (proc_) stop();
}

RunResult VirtualDevice::stop() {
  kill(proc_->pid(), SIGTERM);
  RunResult r = proc_->wait();
  proc_.reset();
  return r;
}

std::vector<uint8_t> toneWav(double seconds, double hz, double amp) {
  greetbox::Pcm g;
  g.channels = 1;
  g.samples.resize(static_cast<size_t>(seconds * 44100));
  for (size_t i = 0; i < g.samples.size(); ++i)
    g.samples[i] = static_cast<int16_t>(
        std::lround(amp * 32767 * std::sin(2 * M_PI * hz * i / 44100.0)));
  return greetbox::wavBytes(g);
}

}  // namespace gbclient
