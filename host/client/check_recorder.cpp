#include "check_recorder.h"

#include <fmt/core.h>

namespace greetbox::check {

namespace {
constexpr size_t kPiece = 4096;  // frames read at most at a time
}

Recorder::Recorder(std::unique_ptr<AudioSource> source)
    : source_(std::move(source)) {
  samples_.reserve(size_t{2} * kStreamRate * 90);
  thread_ = std::thread([this] { run(); });
}

void Recorder::run() {
  std::vector<int16_t> buf(kPiece * kStreamChannels);
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
      }
      const size_t n = source_->read(
          buf.data(), kPiece, Clock::now() + std::chrono::milliseconds(100));
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      overruns_ = source_->overruns();
      if (n == 0) {
        if (source_->ended()) {
          failure_ = "the capture file ended";
          arrived_.notify_all();
          return;
        }
        continue;
      }
      samples_.insert(
          samples_.end(), buf.begin(),
          buf.begin() + static_cast<std::ptrdiff_t>(n * kStreamChannels));
      if (!first_) first_ = now;
      last_ = now;
      arrivals_.push_back({std::chrono::duration<double>(now - *first_).count(),
                           samples_.size() / kStreamChannels});
      arrived_.notify_all();
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = e.what();
    arrived_.notify_all();
  }
}

uint64_t Recorder::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_.size() / kStreamChannels;
}

void Recorder::waitFor(uint64_t n, std::chrono::milliseconds quiet) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (samples_.size() / kStreamChannels >= n) return;
    if (failure_) throw Error(Failure::kNoDevice, *failure_);
    if (Clock::now() - last_ > quiet)
      throw Error(Failure::kNoDevice,
                  first_ ? fmt::format("the audio stream stopped for more "
                                       "than {:.0f} s",
                                       quiet.count() / 1000.0)
                         : "no audio arrived (is the device running?)");
    arrived_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Pcm Recorder::slice(uint64_t from, uint64_t to) const {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t have = samples_.size() / kStreamChannels;
  to = std::min(to, have);
  from = std::min(from, to);
  Pcm p;
  p.channels = kStreamChannels;
  p.rate = kStreamRate;
  p.samples.assign(
      samples_.begin() + static_cast<std::ptrdiff_t>(from * kStreamChannels),
      samples_.begin() + static_cast<std::ptrdiff_t>(to * kStreamChannels));
  return p;
}

std::vector<Arrival> Recorder::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

uint64_t Recorder::overruns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return overruns_;
}

std::optional<std::string> Recorder::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void Recorder::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace greetbox::check
