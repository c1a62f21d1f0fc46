// Runs greetbox-device as a user would, and reads what a scenario left.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wav.h"

namespace device_runs {

struct Run {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// The device with these arguments; its output also left in `scratch`
// (device.out, device.err) for a look after a failure.
Run runDevice(const std::vector<std::string>& args, const std::string& scratch);
// Any program with these arguments; its output kept in `scratch`.
Run runProgram(const std::string& exe, const std::vector<std::string>& args,
               const std::string& scratch);

std::vector<std::string> readLines(const std::string& path);
greetbox::Pcm readRecording(const std::string& path);

// Runs of non-zero frames, joined across gaps below 50 ms: [first, end).
std::vector<std::pair<size_t, size_t>> sounds(const std::vector<int16_t>& x);

// Where `part` occurs sample for sample in `whole`, searching offsets from
// `from` to `to`; -1 when it does not.
long findExact(const std::vector<int16_t>& whole,
               const std::vector<int16_t>& part, size_t from, size_t to);

}  // namespace device_runs
