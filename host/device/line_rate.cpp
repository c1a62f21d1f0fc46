// The line rate as a number of baud, also for rates that have no B-constant:
// the kernel keeps it in termios2, which the C library's termios hides.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace device {

uint32_t terminalLineRate(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace device
