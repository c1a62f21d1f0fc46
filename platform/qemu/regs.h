// Registers of the Cortex-M7 core and of the CMSDK timers on the emulated
// MPS2 board (AN500).
#pragma once
#include <stdint.h>

namespace regs {

inline volatile uint32_t& at(uintptr_t addr) {
  return *reinterpret_cast<volatile uint32_t*>(addr);
}

// System control.
inline volatile uint32_t& icsr() { return at(0xE000ED04); }
inline volatile uint32_t& shpr3() { return at(0xE000ED20); }
inline volatile uint32_t& cpacr() { return at(0xE000ED88); }
inline volatile uint32_t& cfsr() { return at(0xE000ED28); }
constexpr uint32_t kIcsrPendStSet = 1u << 26;

// SysTick.
inline volatile uint32_t& systCsr() { return at(0xE000E010); }
inline volatile uint32_t& systRvr() { return at(0xE000E014); }
inline volatile uint32_t& systCvr() { return at(0xE000E018); }

// NVIC, interrupts 0 to 31.
inline volatile uint32_t& nvicIser() { return at(0xE000E100); }
inline volatile uint32_t& nvicIcer() { return at(0xE000E180); }
inline volatile uint32_t& nvicIspr() { return at(0xE000E200); }
inline volatile uint32_t& nvicIcpr() { return at(0xE000E280); }
inline volatile uint8_t& nvicIpr(unsigned irq) {
  return *reinterpret_cast<volatile uint8_t*>(0xE000E400 + irq);
}

// A CMSDK APB timer: counts VALUE down at the 25 MHz clock, reloads from
// RELOAD after 0 and then raises its interrupt.
struct CmsdkTimer {
  volatile uint32_t ctrl;  // 1: enable, 8: interrupt enable
  volatile uint32_t value;
  volatile uint32_t reload;
  volatile uint32_t intStatusClear;
};
inline CmsdkTimer& timer0() {
  return *reinterpret_cast<CmsdkTimer*>(0x40000000);
}
inline CmsdkTimer& timer1() {
  return *reinterpret_cast<CmsdkTimer*>(0x40001000);
}
constexpr unsigned kTimer0Irq = 8;

}  // namespace regs
