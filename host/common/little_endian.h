// Little-endian numbers in byte buffers: the order of the serial protocol's
// lengths and sizes, of WAV headers and of the USB audio stream's samples.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace common {

inline void storeLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void storeLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t loadLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// Appends to a byte container: std::string or std::vector<uint8_t>.
template <class Bytes>
void appendLE16(Bytes& out, uint16_t v) {
  uint8_t b[2];
  storeLE16(b, v);
  out.insert(out.end(), b, b + 2);
}

template <class Bytes>
void appendLE32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  storeLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// The bytes of one number, for building requests with operator+.
inline std::string le16(uint16_t v) {
  std::string s;
  appendLE16(s, v);
  return s;
}

inline std::string le32(uint32_t v) {
  std::string s;
  appendLE32(s, v);
  return s;
}

// 16-bit signed samples to and from their bytes, `n` samples. On a
// little-endian host the bytes are the samples' own: one copy.
inline void storeSamplesLE(const int16_t* samples, size_t n, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, samples, 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i)
      storeLE16(out + 2 * i, static_cast<uint16_t>(samples[i]));
  }
}

inline void loadSamplesLE(const uint8_t* bytes, size_t n, int16_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, bytes, 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<int16_t>(loadLE16(bytes + 2 * i));
  }
}

}  // namespace common
