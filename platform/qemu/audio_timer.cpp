// The audio interrupt: timer 0 falls due once per block of 128 samples at
// 44100 Hz and runs the graph's update at a low priority, below the 1 kHz
// tick. The block period is 32000000/441 ticks of the 25 MHz clock, not a
// whole number: the reload alternates between 72562 and 72563 ticks so that
// the updates keep to the stream's rate on average.
#include <AudioStream.h>

#include "emulated_board.h"
#include "regs.h"

namespace {

constexpr uint32_t kPeriodWhole = 72562;  // 32000000 / 441, rounded down
constexpr uint32_t kPeriodRest = 158;     // 32000000 % 441
constexpr uint32_t kPeriodDivisor = 441;
constexpr uint8_t kAudioPriority = 0xC0;  // the lowest in use
constexpr uint32_t kIrqBit = 1u << regs::kTimer0Irq;

bool started = false;
volatile bool masked = false;
uint32_t rest = 0;       // the fraction of a tick carried to the next period
uint64_t firstTick = 0;  // when block 0 fell due
uint32_t block = 0;      // of the update running or run last
uint32_t updates = 0;
uint32_t lost = 0;

uint32_t nextReload() {
  rest += kPeriodRest;
  uint32_t period = kPeriodWhole;
  if (rest >= kPeriodDivisor) {
    rest -= kPeriodDivisor;
    ++period;
  }
  return period - 1;  // the timer counts RELOAD down to 0, then reloads
}

}  // namespace

namespace qb {

void audioStart() {
  if (started) return;
  started = true;
  uint32_t phase = session().audioPhaseTicks;
  firstTick = ticks() + phase;
  regs::nvicIpr(regs::kTimer0Irq) = kAudioPriority;
  regs::timer0().ctrl = 0;
  regs::timer0().intStatusClear = 1;
  regs::timer0().value = phase ? phase - 1 : nextReload();
  regs::timer0().reload = phase ? nextReload() : nextReload();
  regs::timer0().ctrl = 1 | 8;
  record(gbq::Record::AudioStart);
  if (!masked) regs::nvicIser() = kIrqBit;
  // The first update runs at once unless a starting phase delays it.
  if (phase == 0) regs::nvicIspr() = kIrqBit;
}

void audioMask(bool m) {
  masked = m;
  if (m) {
    regs::nvicIcer() = kIrqBit;
    __asm__ volatile("dsb\n\tisb" ::: "memory");
  } else if (started) {
    regs::nvicIser() = kIrqBit;
  }
}

bool audioMasked() { return masked; }
uint32_t currentBlock() { return block; }
uint32_t updatesRun() { return updates; }
uint32_t updatesLost() { return lost; }

__attribute__((weak)) void runAudioGraph() {}

}  // namespace qb

extern "C" void Timer0_Handler() {
  regs::timer0().intStatusClear = 1;
  const uint64_t start = qb::ticks();
  // The block of the period that fell due last. An update held off past
  // the next period loses the blocks between, as on the board.
  const uint64_t since = start - firstTick;
  const uint32_t due = static_cast<uint32_t>(
      (since * kPeriodDivisor + kPeriodDivisor - 1) /
      (uint64_t{kPeriodWhole} * kPeriodDivisor + kPeriodRest));
  if (updates > 0 && due > block + 1) lost += due - block - 1;
  block = updates > 0 && due <= block ? block + 1 : due;
  ++updates;
  qb::runAudioGraph();
  const uint32_t cost[2] = {block, static_cast<uint32_t>(qb::ticks() - start)};
  qb::record(gbq::Record::UpdateCost, cost, sizeof cost);
}

void AudioNoInterrupts() { qb::audioMask(true); }
void AudioInterrupts() { qb::audioMask(false); }
