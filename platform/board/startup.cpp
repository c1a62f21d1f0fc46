// Start-up for the board build: the vector table and a reset handler that
// prepares memory the way the linker script lays it out, builds the globals
// and runs the program. It exists so that the firmware links into a complete
// image whose size and contents can be measured; nothing here sets up clocks,
// caches or the USB controller.
#include <Arduino.h>
#include <stdint.h>

extern "C" {
// Symbols of the linker script.
extern uint32_t __stack_top;
extern uint32_t __data_start, __data_end, __data_load;
extern uint32_t __fastrun_start, __fastrun_end, __fastrun_load;
extern uint32_t __bss_start, __bss_end;
extern uint32_t __dmabuffers_start, __dmabuffers_end;
using InitFn = void (*)();
extern InitFn __init_array_start[], __init_array_end[];

[[noreturn]] void Reset_Handler();
[[noreturn]] void Fault_Handler();

// Names the program to destructors registered at exit, which never run here.
void* __dso_handle = nullptr;

// A pure virtual call is a program fault; the default one would pull in the
// library's termination and exception machinery.
[[noreturn]] void __cxa_pure_virtual() { Fault_Handler(); }
}

namespace {

// Coprocessor access control: CP10 and CP11 are the floating-point unit.
volatile uint32_t& cpacr() {
  return *reinterpret_cast<volatile uint32_t*>(0xE000ED88u);
}

void copyWords(uint32_t* dst, const uint32_t* end, const uint32_t* src) {
  while (dst < end) *dst++ = *src++;
}

void zeroWords(uint32_t* dst, const uint32_t* end) {
  while (dst < end) *dst++ = 0;
}

}  // namespace

void Fault_Handler() {
  for (;;) {
  }
}

void Reset_Handler() {
  // The firmware is built for hard float: the unit must be on before the
  // first floating-point instruction.
  cpacr() |= (0xFu << 20);
  __asm__ volatile("dsb\n\tisb" ::: "memory");

  copyWords(&__fastrun_start, &__fastrun_end, &__fastrun_load);
  copyWords(&__data_start, &__data_end, &__data_load);
  zeroWords(&__bss_start, &__bss_end);
  zeroWords(&__dmabuffers_start, &__dmabuffers_end);
  for (InitFn* fn = __init_array_start; fn < __init_array_end; ++fn) (*fn)();

  setup();
  for (;;) {
    loop();
    yield();
  }
}

// The Cortex-M7's system exceptions; no peripheral interrupt is used.
using Vector = void (*)();
__attribute__((section(".vectors"), used)) const Vector vectorTable[16] = {
    reinterpret_cast<Vector>(&__stack_top),
    Reset_Handler,
    Fault_Handler,  // NMI
    Fault_Handler,  // HardFault
    Fault_Handler,  // MemManage
    Fault_Handler,  // BusFault
    Fault_Handler,  // UsageFault
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Fault_Handler,  // SVCall
    Fault_Handler,  // DebugMonitor
    nullptr,
    Fault_Handler,  // PendSV
    Fault_Handler,  // SysTick
};
