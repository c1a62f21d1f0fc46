#include "run_device.h"

#include <fstream>

#include "process.h"
#include "sound_file.h"

namespace device_runs {

namespace {

void save(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

Run runDevice(const std::vector<std::string>& args,
              const std::string& scratch) {
  return runProgram(GREETBOX_DEVICE, args, scratch);
}

Run runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& scratch) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessResult p = common::runProcess(argv);
  save(scratch + "/device.out", p.out);
  save(scratch + "/device.err", p.err);
  return {p.status, p.out, p.err};
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

greetbox::Pcm readRecording(const std::string& path) {
  greetbox::Pcm pcm;
  std::string error;
  if (!greetbox::readWav(path, pcm, error)) pcm.samples.clear();
  return pcm;
}

std::vector<std::pair<size_t, size_t>> sounds(const std::vector<int16_t>& x) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == 0) continue;
    if (!runs.empty() && i - runs.back().second < 2205)
      runs.back().second = i + 1;
    else
      runs.push_back({i, i + 1});
  }
  return runs;
}

long findExact(const std::vector<int16_t>& whole,
               const std::vector<int16_t>& part, size_t from, size_t to) {
  for (size_t o = from; o <= to && o + part.size() <= whole.size(); ++o) {
    size_t i = 0;
    while (i < part.size() && whole[o + i] == part[i]) ++i;
    if (i == part.size()) return static_cast<long>(o);
  }
  return -1;
}

}  // namespace device_runs
