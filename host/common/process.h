// Running another program: its output collected, its environment adjusted,
// a time limit after which it is killed. Children start with standard input
// from /dev/null and default signal handling, whatever the caller blocks or
// ignores.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace common {

struct ProcessOptions {
  // Added to the caller's environment, or replacing what is there.
  std::map<std::string, std::string> setEnv;
  // False: the child writes to the caller's standard error.
  bool captureErr = true;
  // A process group of the child's own, so that a Ctrl-C at the terminal
  // reaches only the caller, which decides what becomes of the child.
  bool ownProcessGroup = false;
  // Killed (SIGKILL) once this has passed; zero for no limit.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  bool started = false;   // false: the program could not be run (see `err`)
  int status = -1;        // exit status; -1 when not started or killed
  bool timedOut = false;  // the time limit passed and the child was killed
  std::string out, err;
  double seconds = 0;  // from the start to the end
};

// A program running beside the caller. argv[0] is looked for in PATH when
// it holds no slash.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv,
                   const ProcessOptions& o = {});
  // A child still running is killed and reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Collects what output is there without waiting; false once the child
  // has ended and its output is read.
  bool running();
  // Waits for the end (or the time limit) and returns what it did.
  const ProcessResult& wait();

 private:
  // Reads what the pipes hold, waiting up to `timeoutMs` for anything.
  void pump(int timeoutMs);
  // Collects the exit status if the child has ended, and the rest of its
  // output.
  bool reap();
  int64_t msLeft() const;
  void closePipes();

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // the child's standard output and error
  bool done_ = false;
  ProcessResult result_;
  int64_t startUs_ = 0, deadlineUs_ = INT64_MAX;
};

// Runs a program to its end.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& o = {});

}  // namespace common
