#include "wav.h"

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
