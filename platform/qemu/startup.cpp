// Start-up of the emulated board: the vector table, the reset handler, the
// two stacks (the main loop on the process stack, the interrupts on the main
// stack, each painted at reset so that the run's end can tell how deep each
// went), the 1 kHz tick and the program driver.
#include <Arduino.h>
#include <stdint.h>
#include <string.h>

#include <array>

#include "emulated_board.h"
#include "regs.h"
#include "semihost.h"

extern "C" {
// Symbols of the linker script.
extern uint32_t __data_start, __data_end, __data_load;
extern uint32_t __bss_start, __bss_end;
extern uint32_t __main_stack_bottom, __main_stack_top;
extern uint32_t __handler_stack_bottom, __handler_stack_top;
using InitFn = void (*)();
extern InitFn __init_array_start[], __init_array_end[];

[[noreturn]] void Reset_Handler();
void HardFault_Handler();
void SysTick_Handler();
void Default_Handler();
void Timer0_Handler();  // the audio interrupt, in audio_timer.cpp

void* __dso_handle = nullptr;
[[noreturn]] void __cxa_pure_virtual() {
  emulated_board::halt(qemu_session::HaltReason::Fault);
}
}

namespace emulated_board {
void openSession();
}

namespace {

constexpr uint32_t kPaint = 0xC5C5C5C5u;
constexpr uint8_t kTickPriority = 0x40;  // above the audio interrupt
uint32_t waits = 0;                      // yields that let time pass

void paint(uint32_t* from, uint32_t* to) {
  while (from < to) *from++ = kPaint;
}

// Bytes of a painted stack that were ever written, from its top down.
uint32_t deepest(const uint32_t* bottom, const uint32_t* top) {
  const uint32_t* p = bottom;
  while (p < top && *p == kPaint) ++p;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(top) -
                               reinterpret_cast<uintptr_t>(p));
}

void startClocks() {
  // Timer 1 runs free over its whole range: the board's tick counter.
  regs::timer1().ctrl = 0;
  regs::timer1().reload = 0xFFFFFFFFu;
  regs::timer1().value = 0xFFFFFFFFu;
  regs::timer1().ctrl = 1;
  // SysTick on the processor clock, once a millisecond.
  regs::systRvr() = emulated_board::kClockHz / 1000 - 1;
  regs::systCvr() = 0;
  regs::shpr3() =
      (regs::shpr3() & 0x00FFFFFFu) | (uint32_t{kTickPriority} << 24);
  regs::systCsr() = 0x7;  // processor clock, interrupt, enable
}

[[noreturn]] void run() {
  startClocks();
  emulated_board::openSession();
  emulated_board::serialStart();
  // The platform brings the USB device up, then builds the globals.
  while (emulated_board::nowUs() < board_model::STATIC_INIT_US)
    emulated_board::serviceHost();
  for (InitFn* fn = __init_array_start; fn < __init_array_end; ++fn) (*fn)();
  setup();
  emulated_board::record(qemu_session::Record::SetupDone);
  for (;;) {
    const uint32_t before = waits;
    loop();
    emulated_board::onPassEnd();
    // On the board a pass takes microseconds, so the pass after one that
    // waited runs at the moment that wait ended: only a pass that did not
    // wait gets the driver's yield as a wait of its own.
    if (waits == before)
      yield();
    else
      emulated_board::serviceHost();
  }
}

}  // namespace

// The tick interrupt counts the milliseconds of the board's clock; read from
// the clock itself, the count is right at the very moment it changes.
uint32_t millis() {
  return emulated_board::session().clockStartMs +
         static_cast<uint32_t>(emulated_board::nowUs() / 1000);
}

uint32_t micros() {
  return static_cast<uint32_t>(
      uint64_t{emulated_board::session().clockStartMs} * 1000 +
      emulated_board::nowUs());
}

void delay(uint32_t ms) {
  uint32_t start = millis();
  while (millis() - start < ms) yield();
}

void delayMicroseconds(uint32_t us) { emulated_board::spinUs(us); }

// With nothing else to do, time passes to the board's next event: the next
// millisecond's USB frame, the serial port's next event or an audio update,
// whichever comes first. While received bytes wait, it returns at once.
void yield() {
  emulated_board::serviceHost();
  if (emulated_board::serialBytesWaiting()) return;
  ++waits;
  constexpr uint64_t kTicksPerMs = uint64_t{1000} * emulated_board::kTicksPerUs;
  uint64_t until = (emulated_board::ticks() / kTicksPerMs + 1) * kTicksPerMs;
  const uint64_t serialUs = emulated_board::serialNextDue();
  if (serialUs < until / emulated_board::kTicksPerUs)
    until = serialUs * emulated_board::kTicksPerUs;
  const uint64_t audio = emulated_board::audioNextDueTick();
  if (audio < until) until = audio;
  while (emulated_board::ticks() < until) {
  }
  emulated_board::serviceHost();
}

namespace emulated_board {

void endRun(uint64_t t) {
  audioMask(true);
  // Static, so that the stacks are measured before anything of the end
  // itself lands on them.
  static qemu_session::EndRecord end;
  end.conflicts = cardConflicts();
  end.updates = updatesRun();
  end.lostUpdates = updatesLost();
  end.mainStackBytes = deepest(&__main_stack_bottom, &__main_stack_top);
  end.handlerStackBytes =
      deepest(&__handler_stack_bottom, &__handler_stack_top);
  end.mainStackSize =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&__main_stack_top) -
                            reinterpret_cast<uintptr_t>(&__main_stack_bottom));
  end.handlerStackSize = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(&__handler_stack_top) -
      reinterpret_cast<uintptr_t>(&__handler_stack_bottom));
  fillEnd(end);
  recordAt(t, qemu_session::Record::End, &end, sizeof end);
  semihost::exit(0);
}

void halt(qemu_session::HaltReason why) {
  uint8_t r = static_cast<uint8_t>(why);
  const uint64_t t = nowUs();
  recordAt(t, qemu_session::Record::Halt, &r, 1);
  endRun(t);
}

}  // namespace emulated_board

void SysTick_Handler() {
  if (emulated_board::nowUs() >= emulated_board::session().untilUs)
    emulated_board::endRun(emulated_board::session().untilUs);
}

void HardFault_Handler() {
  char msg[64] = "greetbox board: fault, CFSR ";
  uint32_t cfsr = regs::cfsr();
  size_t n = strlen(msg);
  for (int i = 7; i >= 0; --i)
    msg[n++] = "0123456789abcdef"[(cfsr >> (4 * i)) & 0xF];
  msg[n++] = '\n';
  msg[n] = 0;
  semihost::writeText(msg);
  emulated_board::halt(qemu_session::HaltReason::Fault);
}

void Default_Handler() {
  emulated_board::halt(qemu_session::HaltReason::Fault);
}

void Reset_Handler() {
  // The firmware is built for hard float: the unit must be on before the
  // first floating-point instruction.
  regs::cpacr() |= (0xFu << 20);
  __asm__ volatile("dsb\n\tisb" ::: "memory");
  for (uint32_t *d = &__data_start, *s = &__data_load; d < &__data_end;)
    *d++ = *s++;
  for (uint32_t* d = &__bss_start; d < &__bss_end;) *d++ = 0;
  paint(&__main_stack_bottom, &__main_stack_top);
  // The interrupts' stack is in use by this function: paint below it.
  uint32_t* sp;
  __asm__ volatile("mov %0, sp" : "=r"(sp));
  paint(&__handler_stack_bottom, sp - 16);
  // The main loop runs on the process stack from here on.
  __asm__ volatile(
      "msr psp, %0\n\t"
      "movs r0, #2\n\t"
      "msr control, r0\n\t"
      "isb" ::"r"(&__main_stack_top)
      : "r0", "memory");
  run();
}

using Vector = void (*)();

// External interrupts 0 to 31: only timer 0's is used.
constexpr unsigned kExternalVectors = 32;

constexpr std::array<Vector, kExternalVectors> externalVectors() {
  std::array<Vector, kExternalVectors> v{};
  for (Vector& h : v) h = Default_Handler;
  v[regs::kTimer0Irq] = Timer0_Handler;
  return v;
}

// The table the core reads at reset and for each exception: the initial
// stack pointer, the core's 15 exceptions, then the external interrupts.
struct VectorTable {
  const uint32_t* initialStack;
  Vector core[15];
  std::array<Vector, kExternalVectors> external;
};
static_assert(sizeof(VectorTable) == (16 + kExternalVectors) * 4,
              "the table is one word a vector, with no padding");

__attribute__((section(".vectors"), used)) const VectorTable vectorTable = {
    &__handler_stack_top,
    {
        Reset_Handler,
        Default_Handler,    // NMI
        HardFault_Handler,  // HardFault
        HardFault_Handler,  // MemManage
        HardFault_Handler,  // BusFault
        HardFault_Handler,  // UsageFault
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        Default_Handler,  // SVCall
        Default_Handler,  // DebugMonitor
        nullptr,
        Default_Handler,  // PendSV
        SysTick_Handler,
    },
    externalVectors(),
};
