// The host's end of the serial link: a port opened in raw mode and held
// exclusively, with reads and writes that give up at a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace greetbox {

using Clock = std::chrono::steady_clock;

// Why a request did not complete. Each maps to one exit status of the
// command-line client.
enum class Failure {
  kDeviceError,  // the device answered with an error (or with nonsense)
  kUsage,        // bad arguments or local input
  kNoDevice,     // no port, the port is held by another client, or no answer
};

class Error : public std::runtime_error {
 public:
  Error(Failure kind, const std::string& what)
      : std::runtime_error(what), kind_(kind) {}
  Failure kind() const { return kind_; }
  // 1 device error, 2 bad usage or local input, 3 no device or no answer.
  int exitStatus() const;

 private:
  Failure kind_;
};

class Port {
 public:
  // Opens `path` in raw mode (8N1, no echo, no line editing, 115200 baud,
  // never the 134 baud that restarts a board into its loader) and holds it
  // exclusively (a lock, and the terminal's exclusive mode), so that a
  // second client fails with "port busy" and another program's open with
  // EBUSY instead of interleaving its bytes with ours. The exclusive mode
  // is given up on close, and on a signal that ends the process. Throws
  // Error(kNoDevice).
  static Port open(const std::string& path);

  Port(Port&& other) noexcept;
  Port& operator=(Port&& other) noexcept;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Drops every byte that arrived before now: replies to earlier requests
  // that nobody waited for, noise of a board that just started.
  void discardInput();
  // Writes what the port takes before `deadline`; returns the count.
  // Throws Error(kNoDevice) when the port goes away.
  size_t write(const uint8_t* data, size_t n, Clock::time_point deadline);
  // Writes all of it or throws Error(kNoDevice) at the deadline.
  void writeAll(const uint8_t* data, size_t n, Clock::time_point deadline);
  // The next received byte, or nothing at the deadline.
  std::optional<uint8_t> readByte(Clock::time_point deadline);

 private:
  Port(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  // This port set the terminal's exclusive mode, which belongs to the
  // terminal, not to the descriptor: only the one that set it clears it.
  bool exclusive_ = false;
};

}  // namespace greetbox
