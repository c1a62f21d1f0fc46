#include "stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iterator>

namespace greetbox {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> stopSignal{0};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

extern "C" void noteStop(int sig) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, sig);
}

}  // namespace

StopSignals::StopSignals() {
  stopSignal.store(0);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocked poll or read returns at once.
    sigaction(kSignals[i], &sa, &previous[i]);
    if (previous[i].sa_handler == SIG_IGN)
      sigaction(kSignals[i], &previous[i], nullptr);  // as the caller asked
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &previous[i], nullptr);
}

int StopSignals::received() { return stopSignal.load(); }

const char* StopSignals::name(int sig) {
  switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

void StopSignals::passOn() {
  const int sig = received();
  for (size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &previous[i], nullptr);
  if (sig != 0) {
    raise(sig);
    signal(sig, SIG_DFL);
    raise(sig);
  }
  std::_Exit(128 + sig);
}

}  // namespace greetbox
