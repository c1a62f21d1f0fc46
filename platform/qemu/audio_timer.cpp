// The audio interrupt: timer 0 falls due once per block of 128 samples at
// 44100 Hz and runs the graph's update at a low priority, below the 1 kHz
// tick. The block period is 32000000/441 ticks of the 25 MHz clock, not a
// whole number, and a write to the timer restarts its count: so each update
// sets the count to reach the next block's due time exactly, and the
// updates keep to the stream's rate without drift.
#include <AudioStream.h>

#include "emulated_board.h"
#include "regs.h"

namespace {

// Ticks per block: BLOCK_FRAMES * kClockHz / SAMPLE_RATE, as a fraction.
constexpr uint64_t kTicksPerBlockNum =
    uint64_t{board_model::BLOCK_FRAMES} * emulated_board::kClockHz / 100;
constexpr uint64_t kTicksPerBlockDen = board_model::FRAMES_PER_10MS;
constexpr uint32_t kPeriodWhole = kTicksPerBlockNum / kTicksPerBlockDen;
constexpr uint8_t kAudioPriority = 0xC0;  // the lowest in use
constexpr uint32_t kIrqBit = 1u << regs::kTimer0Irq;
// Ticks from reading the clock to the timer's restart at the count's write.
constexpr uint32_t kWriteLag = 0;

bool started = false;
volatile bool masked = false;
uint64_t firstTick = 0;  // when block 0 fell due
uint32_t block = 0;      // of the update running or run last
uint32_t updates = 0;
uint32_t lost = 0;

// When block k falls due, in ticks after block 0.
uint64_t dueOf(uint64_t k) { return k * kTicksPerBlockNum / kTicksPerBlockDen; }

// Sets the timer to fall due at `tick`.
void armFor(uint64_t tick) {
  const uint64_t now = emulated_board::ticks();
  const uint64_t wait = tick > now + kWriteLag + 1 ? tick - now - kWriteLag : 1;
  regs::timer0().value = static_cast<uint32_t>(wait - 1);
}

}  // namespace

namespace emulated_board {

void audioStart() {
  if (started) return;
  started = true;
  const uint32_t phase = session().audioPhaseTicks;
  firstTick = ticks() + phase;
  regs::nvicIpr(regs::kTimer0Irq) = kAudioPriority;
  regs::timer0().ctrl = 0;
  regs::timer0().intStatusClear = 1;
  // An update held off past its period still finds the timer running.
  regs::timer0().reload = kPeriodWhole;
  armFor(firstTick + (phase ? 0 : dueOf(1)));
  regs::timer0().ctrl = 1 | 8;
  record(qemu_session::Record::AudioStart);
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

uint64_t audioNextDueTick() {
  if (!started) return ~uint64_t{0};
  return firstTick + dueOf(updates > 0 ? uint64_t{block} + 1 : 0);
}
uint32_t currentBlock() { return block; }
uint32_t updatesRun() { return updates; }
uint32_t updatesLost() { return lost; }

__attribute__((weak)) void runAudioGraph() {}

}  // namespace emulated_board

extern "C" void Timer0_Handler() {
  regs::timer0().intStatusClear = 1;
  const uint64_t start = emulated_board::ticks();
  // The block of the period that fell due last. An update held off past
  // the next period loses the blocks between, as on the board.
  const uint64_t since = start - firstTick;
  const uint32_t due = static_cast<uint32_t>(
      (since * kTicksPerBlockDen + kTicksPerBlockDen - 1) / kTicksPerBlockNum);
  if (updates > 0 && due > block + 1) lost += due - block - 1;
  block = updates > 0 && due <= block ? block + 1 : due;
  armFor(firstTick + dueOf(block + 1));
  ++updates;
  emulated_board::runAudioGraph();
  const uint32_t cost[3] = {
      block, static_cast<uint32_t>(emulated_board::ticks() - start),
      static_cast<uint32_t>(start - firstTick - dueOf(block))};
  emulated_board::record(qemu_session::Record::UpdateCost, cost, sizeof cost);
}

void AudioNoInterrupts() { emulated_board::audioMask(true); }
void AudioInterrupts() { emulated_board::audioMask(false); }
