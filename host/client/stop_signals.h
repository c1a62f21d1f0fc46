// Ctrl-C, SIGTERM and a closed terminal as a request to stop early and keep
// what was done, while an object of this class lives: a recording ends and
// is written with what it holds, instead of the process dying with it.
#pragma once

namespace greetbox {

class StopSignals {
 public:
  // Catches SIGINT, SIGTERM and SIGHUP (those the caller does not ignore).
  StopSignals();
  // Gives the signals back to the handlers they had before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that asked to stop; 0 while none has.
  static int received();
  // "Ctrl-C", "SIGTERM", "SIGHUP".
  static const char* name(int sig);
  // Once the work is kept, and only after a signal was received: hands the
  // signal on to the handlers it had before and, when they return, dies of it
  // as if it had never been caught, so that a shell sees the interruption.
  [[noreturn]] void passOn();
};

}  // namespace greetbox
