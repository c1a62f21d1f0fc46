#include "wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace greetbox {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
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
  std::vector<uint8_t> v = wavBytes(pcm);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  f.write(reinterpret_cast<const char*>(v.data()),
          static_cast<std::streamsize>(v.size()));
  f.close();
  if (!f) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool readWav(const std::string& path, Pcm& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)),
                         std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  bool haveFmt = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t size = get32(&b[pos + 4]);
    const uint8_t* body = &b[pos + 8];
    size_t avail = b.size() - pos - 8;
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) break;
      uint16_t tag = get16(body), ch = get16(body + 2), bits = get16(body + 14);
      if (tag != 1 || bits != 16 || ch == 0) {
        error = path + ": only 16-bit PCM WAV files are supported";
        return false;
      }
      out.channels = ch;
      out.rate = static_cast<int>(get32(body + 4));
      haveFmt = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (!haveFmt) break;
      size_t n = std::min<size_t>(size, avail) / 2;
      n -= n % out.channels;
      out.samples.resize(n);
      for (size_t i = 0; i < n; ++i)
        out.samples[i] = static_cast<int16_t>(get16(body + 2 * i));
      return true;
    }
    pos += 8 + size + (size & 1u);
  }
  error = path + ": no PCM data found";
  return false;
}

}  // namespace greetbox
