// The firmware's memory image. The build gathers the firmware's initialised
// data, zeroed data and constructor list into sections of their own
// (cmake/firmware_image.ld), so the program's start does not construct the
// firmware; each power-up of the board does, from a copy of the initialised
// data taken while the program starts, before any power-up has run it.
#include "firmware_image.h"

#include <cstddef>
#include <vector>

#include "Arduino.h"

extern "C" {
using InitFn = void (*)();
extern char __start_firmware_data[] __attribute__((weak));
extern char __stop_firmware_data[] __attribute__((weak));
extern char __start_firmware_bss[] __attribute__((weak));
extern char __stop_firmware_bss[] __attribute__((weak));
extern InitFn __start_firmware_init[] __attribute__((weak));
extern InitFn __stop_firmware_init[] __attribute__((weak));
}

namespace sim {

namespace {

// Raw byte copies: the sections hold the sanitizer's guard zones between
// objects, which only the start-up code may write.
__attribute__((no_sanitize("address"))) void copyBytes(char* dst,
                                                       const char* src,
                                                       size_t n) {
  for (size_t i = 0; i < n; ++i) static_cast<volatile char*>(dst)[i] = src[i];
}

__attribute__((no_sanitize("address"))) void zeroBytes(char* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) static_cast<volatile char*>(dst)[i] = 0;
}

size_t dataSize() {
  return static_cast<size_t>(__stop_firmware_data - __start_firmware_data);
}

std::vector<char> copyOfData() {
  std::vector<char> c(dataSize());
  if (!c.empty()) copyBytes(c.data(), __start_firmware_data, c.size());
  return c;
}

// The firmware's initialised data as the program's image holds it. Only the
// firmware writes its globals, and it runs only on a powered-up board.
const std::vector<char> pristineData = copyOfData();

void firmwareStaticInit() {
  const std::vector<char>& data = pristineData;
  if (!data.empty()) copyBytes(__start_firmware_data, data.data(), data.size());
  if (__start_firmware_bss)
    zeroBytes(__start_firmware_bss,
              static_cast<size_t>(__stop_firmware_bss - __start_firmware_bss));
  for (InitFn* f = __start_firmware_init; f && f < __stop_firmware_init; ++f)
    (*f)();
}

}  // namespace

Program firmwareProgram() { return {firmwareStaticInit, ::setup, ::loop}; }

}  // namespace sim
