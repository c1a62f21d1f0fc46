#include "record.h"

#include <fmt/core.h>

#include <cmath>

#include "port.h"

namespace greetbox {

Pcm recordStream(const StreamSpec& stream, const RecordOptions& opt) {
  const size_t wanted =
      static_cast<size_t>(std::llround(opt.seconds * kStreamRate));
  std::unique_ptr<AudioSource> src = AudioSource::open(stream);
  const std::string where = stream.text();

  Pcm pcm;
  pcm.channels = kStreamChannels;
  pcm.rate = kStreamRate;
  pcm.samples.resize(wanted * kStreamChannels);
  size_t got = 0;
  bool started = false;
  auto lastData = Clock::now();
  while (got < wanted) {
    if (opt.stopped && opt.stopped()) break;
    size_t n = 0;
    try {
      n = src->read(pcm.samples.data() + got * kStreamChannels,
                    std::min<size_t>(wanted - got, 16384),
                    Clock::now() + std::chrono::milliseconds(100));
    } catch (const Error&) {
      // Ctrl-C in a pipeline ends the writer too: its end of the stream is
      // then the stop, not a device that went away.
      if (opt.stopped && opt.stopped()) break;
      throw;
    }
    if (n > 0) {
      got += n;
      lastData = Clock::now();
      if (!started) {
        started = true;
        if (opt.onStream) opt.onStream();
      }
      continue;
    }
    if (src->ended()) break;  // a capture file ends where it ends
    if (Clock::now() - lastData > opt.noData)
      throw Error(Failure::kNoDevice,
                  started ? fmt::format("the audio stream at {} stopped", where)
                          : fmt::format("no audio from {} (is the device "
                                        "running?)",
                                        where));
  }
  pcm.samples.resize(got * kStreamChannels);
  return pcm;
}

}  // namespace greetbox
