// Where a virtual device's stream is and who it is, for clients that know
// only its port: an abstract socket named after the port's pseudo-terminal
// answers each connection with the facts and closes it. A thread of its own
// serves it, so the board's pacing never waits on a client.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "options.h"

namespace device {

using AboutFacts = std::vector<std::pair<std::string, std::string>>;

// The facts of a device run with `o`: its stream ("fifo:PATH", "wav:PATH",
// "pulse:NAME" or "stdout"), its card folder (empty for none), its USB
// identity, paths made absolute.
AboutFacts aboutFacts(const Options& o);
// The facts as the socket sends them: "key=value", each ended by a zero byte.
std::string aboutMessage(const AboutFacts& facts);
// The socket's name for the pseudo-terminal `slave` (without the leading
// zero byte of an abstract name).
std::string aboutSocketName(const std::string& slave);

class AboutServer {
 public:
  AboutServer() = default;
  ~AboutServer() { stop(); }
  AboutServer(const AboutServer&) = delete;
  AboutServer& operator=(const AboutServer&) = delete;

  // Answers every connection to the socket for `slave` with `message`;
  // false with a message in `error` when the socket cannot be had.
  bool start(const std::string& slave, std::string message, std::string& error);
  // Stops answering and removes the socket; a second call does nothing.
  void stop();

 private:
  void serve();
  int listen_ = -1, wake_ = -1;
  std::string message_;
  std::thread thread_;
};

}  // namespace device
