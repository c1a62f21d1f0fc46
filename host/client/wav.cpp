#include "wav.h"

#include <algorithm>

#include "output_file.h"

namespace greetbox {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

size_t PcmSource::read(float* out, size_t frames) {
  const Span s = next(frames);
  for (size_t i = 0; i < s.count; ++i) out[i] = s.at[i] * (1.0f / 32768.0f);
  return s.frames;
}

size_t PcmSource::readShort(int16_t* out, size_t frames) {
  const Span s = next(frames);
  std::copy_n(s.at, s.count, out);
  return s.frames;
}

PcmSource::Span PcmSource::next(size_t frames) {
  const size_t ch = static_cast<size_t>(std::max(1, pcm_.channels));
  const size_t n =
      std::min(frames, pcm_.frames() - std::min(at_, pcm_.frames()));
  const Span s{pcm_.samples.data() + at_ * ch, n, n * ch};
  at_ += n;
  return s;
}

std::vector<uint8_t> wavBytes(const Pcm& pcm) {
  std::vector<uint8_t> v;
  const uint32_t dataBytes = static_cast<uint32_t>(pcm.samples.size() * 2);
  v.reserve(44 + dataBytes);
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  put32(v, 36 + dataBytes);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(v, 16);
  put16(v, 1);
  put16(v, static_cast<uint16_t>(pcm.channels));
  put32(v, static_cast<uint32_t>(pcm.rate));
  put32(v, static_cast<uint32_t>(pcm.rate * pcm.channels * 2));
  put16(v, static_cast<uint16_t>(pcm.channels * 2));
  put16(v, 16);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  put32(v, dataBytes);
  for (int16_t s : pcm.samples) put16(v, static_cast<uint16_t>(s));
  return v;
}

bool writeWav(const std::string& path, const Pcm& pcm, std::string& error) {
  return writeFileWhole(path, wavBytes(pcm), error);
}

}  // namespace greetbox
