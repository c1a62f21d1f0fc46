// Virtual time and the interrupts that run as it passes.
#include <cstdio>
#include <cstdlib>

#include "machine.h"

namespace sim {

Kernel::Kernel(Host& host, uint32_t clockStartMs)
    : host_(host), clockStartMs_(clockStartMs) {
  addSource(&oneShots_);
}

uint32_t Kernel::millis() const {
  return static_cast<uint32_t>(clockStartMs_ + now_ / 1000);
}

uint32_t Kernel::micros() const {
  return static_cast<uint32_t>(uint64_t{clockStartMs_} * 1000 + now_);
}

void Kernel::schedule(Micros t, std::function<void()> fn) {
  oneShots_.q.emplace(std::make_pair(t < now_ ? now_ : t, seq_++),
                      std::move(fn));
  wake();
}

Micros Kernel::OneShots::nextDue() const {
  return q.empty() ? kNever : q.begin()->first.first;
}

void Kernel::OneShots::fire(Micros) {
  auto fn = std::move(q.begin()->second);
  q.erase(q.begin());
  fn();
}

Micros Kernel::nextDue() const {
  Micros next = kNever;
  for (const EventSource* s : sources_) next = std::min(next, s->nextDue());
  return next;
}

void Kernel::runDueNow() {
  inDue_ = true;
  struct Reset {
    bool& f;
    ~Reset() { f = false; }
  } reset{inDue_};
  for (;;) {
    EventSource* first = nullptr;
    Micros best = kNever;
    for (EventSource* s : sources_) {
      Micros d = s->nextDue();
      if (d < best) {
        best = d;
        first = s;
      }
    }
    if (!first || best > now_) {
      quietAt_ = now_;
      break;
    }
    first->fire(now_);
  }
}

void Kernel::advanceTo(Micros t) {
  for (;;) {
    runDue();
    machine().settleAudioSettings();
    if (now_ >= t) return;
    // Inside an event nothing else runs until it returns: time simply
    // passes, and what fell due meanwhile runs afterwards.
    Micros next = inDue_ ? t : std::min(t, nextDue());
    Micros reached = host_.waitUntil(now_, next);
    if (reached > now_) {
      now_ = std::min(reached, next);
      callsWithoutTime_ = 0;
    }
  }
}

void Kernel::yieldCall(bool busy) {
  runDue();
  machine().settleAudioSettings();
  // Inside an event nothing else can fall due: a wait there is a short step.
  if (busy || inDue_) {
    advanceBy(1);
    return;
  }
  Micros next = nextDue();
  Micros reached = host_.waitUntil(now_, next);
  if (reached > now_) {
    now_ = std::min(reached, next);
    callsWithoutTime_ = 0;
  }
  runDue();
}

void Kernel::halt(HaltReason r) {
  Machine& m = machine();
  if (m.halted == HaltReason::None) {
    m.halted = r;
    m.notify([&](Observer& o) { o.onHalt(r, now_); });
  }
  throw Halt{r};
}

void Kernel::setAudioMasked(bool masked) {
  bool was = audioMasked_;
  audioMasked_ = masked;
  if (was && !masked && onAudioUnmask_) onAudioUnmask_();
}

}  // namespace sim
