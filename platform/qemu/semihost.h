// Calls to the host through the ARM semihosting interface: the emulator
// carries them out on the host between two instructions, so they take no
// virtual time.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace semihost {

// Open modes of the interface (ISO C fopen modes, binary).
enum Mode : uint32_t {
  kReadBinary = 1,       // "rb"
  kReadWriteBinary = 3,  // "r+b": an existing file, from its start
  kCreateBinary = 5,     // "wb": created or truncated
  kCreateRwBinary = 7,   // "w+b"
};

// A host file handle, or -1.
int open(const char* path, Mode mode);
bool close(int fd);
// Bytes written or read; -1 on failure.
long write(int fd, const void* buf, size_t n);
long read(int fd, void* buf, size_t n);
bool seek(int fd, uint32_t pos);
long length(int fd);
bool remove(const char* path);
bool rename(const char* from, const char* to);
// Ends the emulation with the given status.
[[noreturn]] void exit(int status);
// Writes text to the emulator's standard error (debug output).
void writeText(const char* s);

}  // namespace semihost
