// The serial link's side of the benchmarks, through the client's own code
// (greetbox::Port, greetbox::Client) and the virtual device's own pty reader
// (device::PtyPort), so that the device's figures and their baselines differ
// only in what sits behind the pty.
//
//   pty_link raw BYTES          a peer process reads BYTES that the client
//                               writes into a pty, 16 KiB at a time as its
//                               upload does: seconds from the first write
//                               to the last byte read
//   pty_link upload PORT BYTES  the client's upload of BYTES to a device
//   pty_link ping PORT N        N client pings of a device, and N of a peer
//                               process that answers each "P" with "p" on a
//                               pty, in turns of 100 so that both see the
//                               same load on the machine
//
// Each prints one line of JSON: {"seconds": S} for raw and upload;
// {"device": PINGS, "echo": PINGS} for ping, each PINGS being
// {"median_us": M, "p99_us": P, "n": N}.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "port.h"
#include "protocol.h"
#include "pty_port.h"
#include "upload_bytes.h"

namespace {

using greetbox::Clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pty_link: %s\n", what.c_str());
  std::exit(1);
}

double nowSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A peer process behind a pty of its own, read the way the virtual device
// reads its port: poll, then reads of up to 4 KiB in packet mode.
class Peer {
 public:
  enum class Role { Sink, Echo };

  Peer(Role role, size_t expect) {
    char dir[] = "/tmp/pty-link-XXXXXX";
    if (!mkdtemp(dir)) die("mkdtemp failed");
    dir_ = dir;
    link_ = dir_ + "/tty";
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[0]);
      run(role, expect, ready[1], done[1]);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(done[1]);
    done_ = done[0];
    char c;
    if (::read(ready[0], &c, 1) != 1) die("the peer did not start");
    ::close(ready[0]);
  }

  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    ::close(done_);
    unlink(link_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string& link() const { return link_; }

  // The wall time (steady clock, in seconds) at which the sink had read
  // every byte it expected.
  double finished() {
    double t = 0;
    if (::read(done_, &t, sizeof t) != sizeof t) die("the peer failed");
    return t;
  }

 private:
  void run(Role role, size_t expect, int ready, int done) {
    device::PtyPort port;
    std::string error;
    if (!port.open(link_, error)) die(error);
    char c = 1;
    if (::write(ready, &c, 1) != 1) _exit(1);
    std::vector<uint8_t> in;
    size_t got = 0;
    for (;;) {
      // Until a client comes, the master hangs up: wait on the open watch.
      pollfd p = port.status().hangup && got == 0 && port.openWatchFd() >= 0
                     ? pollfd{port.openWatchFd(), POLLIN, 0}
                     : pollfd{port.fd(), POLLIN | POLLPRI, 0};
      if (poll(&p, 1, -1) < 0) continue;
      if (p.fd != port.fd()) {
        port.drainOpenWatch();
        continue;
      }
      for (;;) {
        in.clear();
        device::PtyPort::Got g = port.read(in, 4096);
        if (g == device::PtyPort::Got::Control) {
          port.rearm();
          continue;
        }
        if (g != device::PtyPort::Got::Data) break;
        got += in.size();
        if (role == Role::Echo) {
          for (uint8_t b : in)
            if (b == 'P') {
              const uint8_t r = 'p';
              while (port.write(&r, 1) == 0) {
              }
            }
        } else if (got >= expect) {
          double t = nowSeconds();
          if (::write(done, &t, sizeof t) != sizeof t) _exit(1);
          got = 0;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int done_ = -1;
  std::string dir_, link_;
};

std::string pingFigures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const size_t n = us.size();
  const double median = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  const size_t p99 = (n * 99 + 99) / 100 - 1;  // nearest rank
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "{\"median_us\": %.2f, \"p99_us\": %.2f, \"n\": %zu}", median,
                us[std::min(p99, n - 1)], n);
  return buf;
}

void pings(greetbox::Client& c, size_t n, std::vector<double>& us) {
  for (size_t i = 0; i < n; ++i)
    us.push_back(std::chrono::duration<double, std::micro>(c.ping()).count());
}

size_t count(const char* s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (!*s || *end || v == 0) die(std::string("not a count: ") + s);
  return static_cast<size_t>(v);
}

int usage() {
  std::fprintf(stderr,
               "usage: pty_link raw BYTES | upload PORT BYTES | ping PORT N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  signal(SIGPIPE, SIG_IGN);
  try {
    if (mode == "raw" && argc == 3) {
      const size_t n = count(argv[2]);
      const std::vector<uint8_t> data = uploadBytes(n);
      Peer peer(Peer::Role::Sink, n);
      greetbox::Port port = greetbox::Port::open(peer.link());
      // The client's upload loop: 16 KiB at a time, each write waiting for
      // room as long as the port takes nothing.
      const double start = nowSeconds();
      size_t done = 0;
      while (done < n) {
        size_t w =
            port.write(data.data() + done, std::min<size_t>(n - done, 16384),
                       Clock::now() + std::chrono::seconds(20));
        if (w == 0) die("the peer stopped reading");
        done += w;
      }
      const double end = peer.finished();
      std::printf("{\"seconds\": %.6f}\n", end - start);
      return 0;
    }
    if (mode == "upload" && argc == 4) {
      const std::vector<uint8_t> data = uploadBytes(count(argv[3]));
      greetbox::Client c(greetbox::Port::open(argv[2]));
      greetbox::UploadResult r = c.upload("bench.bin", data);
      std::printf("{\"seconds\": %.6f}\n", r.seconds);
      return 0;
    }
    if (mode == "ping" && argc == 4) {
      const size_t n = count(argv[3]);
      Peer peer(Peer::Role::Echo, 0);
      greetbox::Client echo(greetbox::Port::open(peer.link()));
      greetbox::Client device(greetbox::Port::open(argv[2]));
      std::vector<double> echoUs, deviceUs;
      echoUs.reserve(n);
      deviceUs.reserve(n);
      for (int i = 0; i < 20; ++i) {  // warm both up
        echo.ping();
        device.ping();
      }
      constexpr size_t kTurn = 100;
      for (size_t done = 0; done < n; done += kTurn) {
        const size_t k = std::min(kTurn, n - done);
        pings(echo, k, echoUs);
        pings(device, k, deviceUs);
      }
      std::printf("{\"device\": %s, \"echo\": %s}\n",
                  pingFigures(deviceUs).c_str(), pingFigures(echoUs).c_str());
      return 0;
    }
  } catch (const greetbox::Error& e) {
    std::fprintf(stderr, "pty_link: %s\n", e.what());
    return e.exitStatus();
  }
  return usage();
}
