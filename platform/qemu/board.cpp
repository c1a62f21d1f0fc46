// The board's clock, the run's session and its record of events.
#include <string.h>

#include "emulated_board.h"
#include "regs.h"
#include "semihost.h"

namespace emulated_board {

namespace {

qemu_session::SessionHeader sessionHeader;
int eventsFd = -1;

// The 32-bit free-running counter of timer 1, widened to 64 bits.
uint32_t lastCount = 0;
uint64_t high = 0;

}  // namespace

uint32_t lockAll() {
  uint32_t primask;
  __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
  return primask;
}

void unlockAll(uint32_t saved) {
  __asm__ volatile("msr primask, %0" ::"r"(saved) : "memory");
}

uint64_t ticks() {
  uint32_t saved = lockAll();
  uint32_t count = 0xFFFFFFFFu - regs::timer1().value;
  if (count < lastCount) high += uint64_t{1} << 32;
  lastCount = count;
  uint64_t t = high | count;
  unlockAll(saved);
  return t;
}

void spinUs(uint32_t us) {
  uint64_t end = ticks() + uint64_t{us} * kTicksPerUs;
  while (ticks() < end) {
  }
}

const qemu_session::SessionHeader& session() { return sessionHeader; }

void record(qemu_session::Record kind, const void* payload, size_t n) {
  recordAt(nowUs(), kind, payload, n);
}

void recordAt(uint64_t t, qemu_session::Record kind, const void* payload,
              size_t n) {
  if (eventsFd < 0) return;
  // One buffer for the main loop, one for the audio interrupt and one for
  // the others, chosen by the exception running: records stay off the
  // stacks that the run measures, and an interrupt never writes into the
  // record it preempted.
  static struct {
    qemu_session::RecordHeader h;
    uint8_t data[320];
  } buffers[3];
  uint32_t ipsr;
  __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
  auto& r = buffers[ipsr == 0 ? 0 : ipsr == 16 + regs::kTimer0Irq ? 1 : 2];
  if (n > sizeof r.data) n = sizeof r.data;
  r.h.tUs = t;
  r.h.kind = static_cast<uint8_t>(kind);
  r.h.reserved = 0;
  r.h.length = static_cast<uint16_t>(n);
  if (n) memcpy(r.data, payload, n);
  semihost::write(eventsFd, &r, sizeof r.h + n);
}

__attribute__((weak)) void onPassEnd() {}
__attribute__((weak)) void fillEnd(qemu_session::EndRecord&) {}

// Reads the session's header and opens the record; a board without a
// usable session stops at once.
void openSession() {
  eventsFd = semihost::open(qemu_session::kEventsFile, semihost::kCreateBinary);
  int fd = semihost::open(qemu_session::kSessionFile, semihost::kReadBinary);
  if (fd < 0 ||
      semihost::read(fd, &sessionHeader, sizeof sessionHeader) !=
          static_cast<long>(sizeof sessionHeader) ||
      sessionHeader.magic != qemu_session::kMagic) {
    semihost::writeText("greetbox board: no usable session.bin\n");
    halt(qemu_session::HaltReason::NoSession);
  }
  sessionHeader.cardDir[qemu_session::kMaxPath - 1] = 0;
  semihost::close(fd);
}

}  // namespace emulated_board
