#include "run_device.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace devtest {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

Run runDevice(const std::vector<std::string>& args,
              const std::string& scratch) {
  return runProgram(GREETBOX_DEVICE, args, scratch);
}

Run runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& scratch) {
  std::vector<char*> argv;
  std::string exe = program;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = scratch + "/device.out", err = scratch + "/device.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Run r;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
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

}  // namespace devtest
