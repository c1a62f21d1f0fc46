#include "wait_command.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "discover.h"
#include "protocol.h"

namespace greetbox {

namespace {

// Between tries: short, so that a script goes on soon after the device is
// up, and long enough that waiting costs nothing.
constexpr std::chrono::milliseconds kRetry{50};

}  // namespace

int runWait(const std::optional<std::string>& port, double seconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
  std::string lastReason, tried;
  for (;;) {
    try {
      FoundPort found = findPort(port);
      tried = found.path;
      // A ping waits no longer than the time that is left, and a device
      // that starts meanwhile answers the ping it finds waiting.
      Timeouts t;
      t.ping = std::clamp(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
          std::chrono::milliseconds{1}, Timeouts{}.ping);
      Client c(Port::open(found.path), t);
      c.ping();
      fmt::print("{} answered after {:.2f} s\n", found.path,
                 std::chrono::duration<double>(Clock::now() - start).count());
      return 0;
    } catch (const Error& e) {
      // A wrong answer too may be a board that is still starting.
      if (e.kind() == Failure::kUsage) throw;
      lastReason = e.what();
    }
    if (Clock::now() + kRetry >= deadline)
      throw Error(Failure::kNoDevice,
                  fmt::format("{} within {} s; last: {}",
                              tried.empty() ? "no device found"
                                            : "no answer from " + tried,
                              seconds, lastReason));
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace greetbox
