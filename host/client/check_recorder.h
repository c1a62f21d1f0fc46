// The stream recorded for the whole of `greetbox check`, on a thread of its
// own: the check's steps take their stretches of it by frame, and when each
// piece arrived tells whether the stream ever fell short.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_source.h"
#include "check_measure.h"
#include "wav.h"

namespace greetbox::check {

class Recorder {
 public:
  // Starts recording from `source`, which the recorder's thread alone uses.
  explicit Recorder(std::unique_ptr<AudioSource> source);
  ~Recorder() { stop(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Frames received so far.
  uint64_t frames() const;
  // Waits until `n` frames in all have arrived. Throws Error(kNoDevice)
  // when the stream failed, or brought nothing for `quiet`.
  void waitFor(uint64_t n,
               std::chrono::milliseconds quiet = std::chrono::seconds(3));
  // Frames [from, to) as a stereo recording (fewer if fewer arrived).
  Pcm slice(uint64_t from, uint64_t to) const;
  std::vector<Arrival> arrivals() const;
  uint64_t overruns() const;
  // Why the stream failed, if it did.
  std::optional<std::string> failure() const;
  // Ends the recording; what arrived stays.
  void stop();

 private:
  void run();

  std::unique_ptr<AudioSource> source_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<int16_t> samples_;
  std::vector<Arrival> arrivals_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_ = Clock::now();
  std::optional<std::string> failure_;
  uint64_t overruns_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace greetbox::check
