#include "wav_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "little_endian.h"
#include "wav.h"
#include "write_all.h"

namespace device {

namespace {

constexpr size_t kFlushBytes = 65536;
// The RIFF size field counts the data and 36 bytes of header.
constexpr uint64_t kMaxData = 0xFFFFFFFFull - 36;

}  // namespace

using common::writeAll;

bool WavRecorder::open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // The header of an empty stereo recording; flush() fills in the sizes.
  const std::vector<uint8_t> h = greetbox::wavBytes(greetbox::Pcm{});
  if (!writeAll(fd_, h.data(), h.size())) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  buf_.reserve(kFlushBytes + 4096);
  return true;
}

void WavRecorder::add(const int16_t* lr, size_t frames) {
  if (fd_ < 0 || full_) return;
  if ((frames_ + frames) * 4 > kMaxData) {
    full_ = true;
    error_ = path_ + " reached the WAV size limit; the recording ends there";
    return;
  }
  const size_t at = buf_.size();
  buf_.resize(at + frames * 4);
  common::storeSamplesLE(lr, 2 * frames, buf_.data() + at);
  frames_ += frames;
  if (buf_.size() >= kFlushBytes) flush();
}

bool WavRecorder::flush() {
  if (fd_ < 0) return false;
  bool ok = writeAll(fd_, buf_.data(), buf_.size());
  buf_.clear();
  uint8_t sizes[4];
  uint64_t data = frames_ * 4;
  common::storeLE32(sizes, static_cast<uint32_t>(36 + data));
  ok = ok && pwrite(fd_, sizes, 4, 4) == 4;
  common::storeLE32(sizes, static_cast<uint32_t>(data));
  ok = ok && pwrite(fd_, sizes, 4, 40) == 4;
  if (!ok && error_.empty())
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  return ok;
}

bool WavRecorder::close() {
  if (fd_ < 0) return error_.empty();
  bool ok = flush();
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok && error_.empty();
}

}  // namespace device
