#include "client_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "wav.h"

namespace client_test {

namespace fs = std::filesystem;

namespace {

common::ProcessOptions processOptions(const RunOptions& o) {
  common::ProcessOptions p;
  p.setEnv = o.env;
  p.timeout = o.timeout;
  return p;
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
                       const RunOptions& o)
    : proc_(argv, processOptions(o)) {
  if (!proc_.started()) throw std::runtime_error(proc_.wait().err);
}

RunResult Background::wait() {
  RunResult r = proc_.wait();
  if (r.timedOut) r.err += "\n[killed: the test's time limit passed]";
  return r;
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

}  // namespace client_test
