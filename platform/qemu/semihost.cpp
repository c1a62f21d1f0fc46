// The semihosting calls: operation number in r0, a parameter block in r1,
// the result back in r0, trapped by the breakpoint 0xAB.
#include "semihost.h"

#include <string.h>

namespace semihost {

namespace {

enum Op : uint32_t {
  kOpen = 0x01,
  kClose = 0x02,
  kWrite0 = 0x04,
  kWrite = 0x05,
  kRead = 0x06,
  kSeek = 0x0A,
  kFlen = 0x0C,
  kRemove = 0x0E,
  kRename = 0x0F,
  kExitExtended = 0x20,
};

inline uint32_t call(uint32_t op, const void* arg) {
  register uint32_t r0 __asm__("r0") = op;
  register const void* r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

inline uint32_t word(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

int open(const char* path, Mode mode) {
  uint32_t args[3] = {word(path), mode, static_cast<uint32_t>(strlen(path))};
  return static_cast<int>(call(kOpen, args));
}

bool close(int fd) {
  uint32_t args[1] = {static_cast<uint32_t>(fd)};
  return call(kClose, args) == 0;
}

long write(int fd, const void* buf, size_t n) {
  uint32_t args[3] = {static_cast<uint32_t>(fd), word(buf),
                      static_cast<uint32_t>(n)};
  uint32_t notWritten = call(kWrite, args);
  return notWritten > n ? -1 : static_cast<long>(n - notWritten);
}

long read(int fd, void* buf, size_t n) {
  uint32_t args[3] = {static_cast<uint32_t>(fd), word(buf),
                      static_cast<uint32_t>(n)};
  uint32_t notRead = call(kRead, args);
  return notRead > n ? -1 : static_cast<long>(n - notRead);
}

bool seek(int fd, uint32_t pos) {
  uint32_t args[2] = {static_cast<uint32_t>(fd), pos};
  return call(kSeek, args) == 0;
}

long length(int fd) {
  uint32_t args[1] = {static_cast<uint32_t>(fd)};
  return static_cast<long>(static_cast<int32_t>(call(kFlen, args)));
}

bool remove(const char* path) {
  uint32_t args[2] = {word(path), static_cast<uint32_t>(strlen(path))};
  return call(kRemove, args) == 0;
}

bool rename(const char* from, const char* to) {
  uint32_t args[4] = {word(from), static_cast<uint32_t>(strlen(from)), word(to),
                      static_cast<uint32_t>(strlen(to))};
  return call(kRename, args) == 0;
}

void exit(int status) {
  // ADP_Stopped_ApplicationExit with the status beside it.
  uint32_t args[2] = {0x20026, static_cast<uint32_t>(status)};
  call(kExitExtended, args);
  for (;;) {
  }
}

void writeText(const char* s) { call(kWrite0, s); }

}  // namespace semihost
