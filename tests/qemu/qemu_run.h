// Runs scenario scripts on the emulated board (greetbox-qemu) and on the
// simulated board (greetbox-device), and reads what each left.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "run_device.h"
#include "wav.h"

namespace qemu_test {

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;
  std::vector<nlohmann::json> trace;
  nlohmann::json stats;  // the emulated board's figures
  greetbox::Pcm rec;

  // The trace's events of one kind.
  std::vector<nlohmann::json> events(const std::string& ev) const;
  std::string replies() const;
  // One channel of the recording.
  std::vector<int16_t> channel(int ch) const;
};

// A "send hex" line of a script: the bytes of `s` at `ms` after reset.
std::string send(unsigned ms, std::string_view s);

// A test with a scratch folder and a card folder in it.
class BoardTest : public ::testing::Test {
 protected:
  // The script on the emulated board with the firmware image (or `image`).
  Outcome qemu(const std::string& script, std::vector<std::string> extra = {},
               const std::string& image = GREETBOX_QEMU_FIRMWARE);
  // The script on the simulated board (the virtual device).
  Outcome sim(const std::string& script, std::vector<std::string> extra = {});
  // The sample greeting on the card.
  void putGreeting();

  harness::TempDir dir;
  std::string cardDir() const { return dir.file("card"); }
  std::atomic<int> runs{0};

 private:
  Outcome collect(const device_runs::Run& run, const std::string& tag);
};

}  // namespace qemu_test
