// Helpers for the client's tests: running the greetbox program, a fake
// device on a pseudo-terminal whose answers the test scripts, and the
// virtual device as a process of the test's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "process.h"

namespace client_test {

using namespace std::chrono_literals;

// Exit status (-1 when killed), output and seconds of a program's run.
using RunResult = common::ProcessResult;

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) ours
  std::chrono::milliseconds timeout = 30s;
};
RunOptions withEnv(const std::string& key, const std::string& value);
RunOptions withTimeout(std::chrono::milliseconds timeout);

// Whether `part` occurs in `s`.
inline bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Runs a program to its end and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& o = {});

// A program running in the background; killed if the test ends first.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv,
                      const RunOptions& o = {});
  bool running() { return proc_.running(); }
  // Waits for the end and returns what it did.
  RunResult wait();
  pid_t pid() const { return proc_.pid(); }

 private:
  common::Process proc_;
};

// The greetbox program under test.
std::vector<std::string> greetbox(std::vector<std::string> args);

// A device on a pseudo-terminal that answers as the test says. It holds
// both ends, so the port stays valid while clients come and go.
class FakePeer {
 public:
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& path() const { return path_; }
  // Sends `reply` once `afterBytes` bytes in all have arrived.
  void replyAfter(size_t afterBytes, std::string reply);
  // A peer that does not read leaves the client's bytes in the port.
  void setReading(bool reading) { reading_ = reading; }
  // Bytes for the client, sent now, before any request (stale input); waits
  // until they are in the client's end.
  void inject(const std::string& bytes);
  std::string received();
  // Closes the device's end: the device is gone.
  void vanish();

 private:
  void serve();
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::mutex mu_;
  std::string received_;
  std::vector<std::pair<size_t, std::string>> replies_;
  std::atomic<bool> reading_{true}, stop_{false};
  std::thread thread_;
};

// greetbox-device in real time with a card folder, port and audio FIFO of
// the test's own.
class VirtualDevice {
 public:
  explicit VirtualDevice(const std::string& card,
                         std::vector<std::string> extra = {});
  ~VirtualDevice();
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;
  const std::string& port() const { return port_; }
  const std::string& audio() const { return audio_; }
  // Ends the device (SIGTERM) and returns its exit status and output.
  RunResult stop();
  static bool available();

 private:
  harness::TempDir dir_;
  std::string port_, audio_;
  std::unique_ptr<Background> proc_;
};

// A 16-bit WAV greeting: `seconds` of a sine at `hz`, full scale `amp`.
std::vector<uint8_t> toneWav(double seconds, double hz, double amp);

}  // namespace client_test
