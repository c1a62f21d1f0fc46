#include "audio_source.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "little_endian.h"

namespace greetbox {

namespace {

constexpr size_t kFrameBytes = 4;

int msUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// ---- A FIFO, a capture file or standard input ----

class FdSource final : public AudioSource {
 public:
  explicit FdSource(const std::string& path) : path_(path) {
    if (path == "-") {
      fd_ = 0;
      return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      throw Error(Failure::kNoDevice, fmt::format("no audio stream at {}: {}",
                                                  path, std::strerror(err)));
    }
    regular_ = S_ISREG(st.st_mode);
    // Non-blocking: opening a FIFO for reading would otherwise wait for a
    // writer forever.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      int err = errno;
      throw Error(Failure::kNoDevice,
                  fmt::format("cannot open the audio stream {}: {}", path,
                              std::strerror(err)));
    }
  }
  ~FdSource() override {
    if (fd_ > 0) ::close(fd_);
  }

  size_t read(int16_t* out, size_t max, Clock::time_point deadline) override {
    const bool fileLike = regular_ || fd_ == 0;
    std::vector<uint8_t> buf(max * kFrameBytes);
    for (;;) {
      if (ended_) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (!regular_ && ::poll(&p, 1, msUntil(deadline)) == 0) return 0;
      std::copy(carry_, carry_ + carried_, buf.begin());
      ssize_t r = ::read(fd_, buf.data() + carried_, buf.size() - carried_);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
        if (Clock::now() >= deadline) return 0;
        continue;
      }
      if (r < 0) {
        int err = errno;
        throw Error(Failure::kNoDevice,
                    fmt::format("reading {}: {}", path_, std::strerror(err)));
      }
      if (r == 0) {
        // A capture file or standard input that holds no audio at all is
        // the caller's input, not a device that went away.
        if (frames_ == 0 && fileLike)
          throw Error(Failure::kUsage,
                      fmt::format("{} holds no audio",
                                  fd_ == 0 ? "standard input" : path_));
        if (regular_) {
          ended_ = true;  // a capture file ends where it ends
          return 0;
        }
        if (frames_ > 0 || fd_ == 0)
          throw Error(
              Failure::kNoDevice,
              fmt::format("the audio stream at {} ended after {:.2f} s", path_,
                          static_cast<double>(frames_) / kStreamRate));
        // A FIFO whose writer came and went before the stream began reads as
        // its end until the next writer opens it.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(5, msUntil(deadline))));
        if (Clock::now() >= deadline) return 0;
        continue;
      }
      const size_t bytes = carried_ + static_cast<size_t>(r);
      const size_t n = bytes / kFrameBytes;
      carried_ = bytes % kFrameBytes;
      std::copy(buf.data() + n * kFrameBytes, buf.data() + bytes, carry_);
      common::loadSamplesLE(buf.data(), n * kStreamChannels, out);
      frames_ += n;
      if (n > 0) return n;
    }
  }
  bool ended() const override { return ended_; }
  bool exact() const override { return true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool regular_ = false, ended_ = false;
  uint8_t carry_[kFrameBytes] = {};  // a frame cut between two reads
  size_t carried_ = 0;
  uint64_t frames_ = 0;
};

// ---- A sound card through ALSA ----

// ALSA's own messages on standard error: the client says what failed.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

class AlsaSource final : public AudioSource {
 public:
  explicit AlsaSource(const std::string& name) : name_(name) {
    snd_lib_error_set_handler(quietAlsa);
    int rc = snd_pcm_open(&pcm_, name.c_str(), SND_PCM_STREAM_CAPTURE,
                          SND_PCM_NONBLOCK);
    if (rc < 0) {
      pcm_ = nullptr;
      fail(fmt::format("cannot open the ALSA capture device {}", name), rc);
    }
    configure();
    exact_ = snd_pcm_type(pcm_) == SND_PCM_TYPE_HW;
    if ((rc = snd_pcm_start(pcm_)) < 0)
      fail(fmt::format("cannot start recording from {}", name_), rc);
  }
  ~AlsaSource() override {
    if (pcm_) snd_pcm_close(pcm_);
    // The configuration ALSA read and keeps for the whole process.
    snd_config_update_free_global();
  }

  size_t read(int16_t* out, size_t max, Clock::time_point deadline) override {
    for (;;) {
      snd_pcm_sframes_t r =
          snd_pcm_readi(pcm_, out, static_cast<snd_pcm_uframes_t>(max));
      if (r > 0) return static_cast<size_t>(r);
      if (r == -EAGAIN || r == 0) {
        const int ms = msUntil(deadline);
        if (ms == 0) return 0;
        int w = snd_pcm_wait(pcm_, ms);
        if (w == 0) return 0;
        if (w > 0) continue;
        r = w;
      }
      if (r == -EPIPE || r == -ESTRPIPE) {
        // Frames were lost: the capture buffer ran full (or the machine
        // slept). Counted, and the capture goes on.
        ++overruns_;
        int rc = snd_pcm_recover(pcm_, static_cast<int>(r), 1);
        if (rc >= 0) rc = snd_pcm_start(pcm_);
        if (rc >= 0 || rc == -EBADFD) continue;
        r = rc;
      }
      if (r == -EINTR) continue;
      fail(fmt::format("recording from {}", name_), static_cast<int>(r));
    }
  }
  bool exact() const override { return exact_; }
  uint64_t overruns() const override { return overruns_; }

 private:
  [[noreturn]] void fail(const std::string& what, int rc) {
    throw Error(Failure::kNoDevice,
                fmt::format("{}: {}", what, snd_strerror(rc)));
  }

  // 44100 Hz, stereo, 16-bit with no conversion ALSA could slip in, and
  // periods of about 10 ms in a buffer of about 200 ms.
  void configure() {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm_, hw);
    snd_pcm_hw_params_set_rate_resample(pcm_, hw, 0);
    const std::string what = fmt::format(
        "the ALSA device {} does not record 44100 Hz stereo 16-bit "
        "without converting",
        name_);
    int rc =
        snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0)
      rc = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm_, hw, kStreamChannels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm_, hw, kStreamRate, 0);
    if (rc < 0) fail(what, rc);
    unsigned period = 10000, buffer = 200000;
    snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer, nullptr);
    if ((rc = snd_pcm_hw_params(pcm_, hw)) < 0) fail(what, rc);
  }

  std::string name_;
  snd_pcm_t* pcm_ = nullptr;
  bool exact_ = false;
  uint64_t overruns_ = 0;
};

// ---- A source of the sound server ----

// The server's own main loop, run from read() up to its deadline, so that a
// source that goes quiet never blocks the caller for longer.
class PulseSource final : public AudioSource {
 public:
  PulseSource(const std::string& source, const std::string& server)
      : name_(source) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "greetbox");
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      noServer();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
          Clock::now() >= deadline)
        noServer();
      iterate(deadline);
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kStreamRate, kStreamChannels};
    stream_ = pa_stream_new(context_, "greetbox recording", &spec, nullptr);
    pa_stream_set_read_callback(stream_, &PulseSource::onRead, this);
    pa_stream_set_overflow_callback(stream_, &PulseSource::onOverflow, this);
    // Small fragments: the samples arrive about as the device sends them.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    if (pa_stream_connect_record(
            stream_, source.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE)) < 0)
      noSource();
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
          Clock::now() >= deadline)
        noSource();
      iterate(deadline);
    }
  }
  ~PulseSource() override {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  size_t read(int16_t* out, size_t max, Clock::time_point deadline) override {
    for (;;) {
      const size_t n = std::min(max, pending_.size() / kFrameBytes);
      if (n > 0) {
        common::loadSamplesLE(pending_.data(), n * kStreamChannels, out);
        pending_.erase(
            pending_.begin(),
            pending_.begin() + static_cast<std::ptrdiff_t>(n * kFrameBytes));
        return n;
      }
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
          !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        throw Error(
            Failure::kNoDevice,
            fmt::format("the sound server's source {} went away: {}", name_,
                        pa_strerror(pa_context_errno(context_))));
      if (Clock::now() >= deadline) return 0;
      iterate(deadline);
    }
  }
  bool exact() const override { return false; }
  uint64_t overruns() const override { return overruns_; }

 private:
  static void onRead(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseSource*>(self);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0 &&
           pa_stream_peek(s, &data, &n) == 0 && n > 0) {
      // A hole in the stream comes as no data: the samples are missing.
      if (data) {
        const auto* b = static_cast<const uint8_t*>(data);
        me->pending_.insert(me->pending_.end(), b, b + n);
      } else {
        ++me->overruns_;
      }
      pa_stream_drop(s);
    }
  }
  static void onOverflow(pa_stream*, void* self) {
    ++static_cast<PulseSource*>(self)->overruns_;
  }

  void iterate(Clock::time_point deadline) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - Clock::now());
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::clamp<int64_t>(
                                       us.count(), 0, 1000000))) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
      throw Error(Failure::kNoDevice, "the sound server's main loop failed");
  }
  [[noreturn]] void noServer() {
    throw Error(Failure::kNoDevice,
                fmt::format("no sound server answers (PulseAudio or PipeWire's "
                            "pulse server; $PULSE_SERVER names another): {}",
                            pa_strerror(pa_context_errno(context_))));
  }
  [[noreturn]] void noSource() {
    throw Error(Failure::kNoDevice,
                fmt::format("cannot record from the source {} of the sound "
                            "server: {}",
                            name_, pa_strerror(pa_context_errno(context_))));
  }

  std::string name_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;
  uint64_t overruns_ = 0;
};

}  // namespace

std::string StreamSpec::text() const {
  switch (kind) {
    case Kind::kStdin: return "-";
    case Kind::kAlsa: return "alsa:" + name;
    case Kind::kPulse: return "pulse:" + name;
    case Kind::kPath: break;
  }
  return name;
}

StreamSpec parseStreamSpec(const std::string& text) {
  auto named = [&](StreamSpec::Kind kind, size_t skip) {
    StreamSpec s{kind, text.substr(skip), ""};
    if (s.name.empty())
      throw Error(Failure::kUsage,
                  fmt::format("--audio {}: name the {} after the colon", text,
                              kind == StreamSpec::Kind::kAlsa
                                  ? "ALSA device (e.g. alsa:hw:2,0)"
                                  : "source (e.g. pulse:greetbox)"));
    return s;
  };
  if (text.empty()) throw Error(Failure::kUsage, "--audio needs a value");
  if (text == "-") return {StreamSpec::Kind::kStdin, "-", ""};
  if (text.rfind("alsa:", 0) == 0) return named(StreamSpec::Kind::kAlsa, 5);
  if (text.rfind("pulse:", 0) == 0) return named(StreamSpec::Kind::kPulse, 6);
  return {StreamSpec::Kind::kPath, text, ""};
}

std::unique_ptr<AudioSource> AudioSource::open(const StreamSpec& spec) {
  switch (spec.kind) {
    case StreamSpec::Kind::kAlsa:
      return std::make_unique<AlsaSource>(spec.name);
    case StreamSpec::Kind::kPulse:
      return std::make_unique<PulseSource>(spec.name, spec.server);
    case StreamSpec::Kind::kStdin: return std::make_unique<FdSource>("-");
    case StreamSpec::Kind::kPath: break;
  }
  return std::make_unique<FdSource>(spec.name);
}

}  // namespace greetbox
