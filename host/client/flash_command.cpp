#include "flash_command.h"

#include <fmt/core.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "discover.h"
#include "port.h"
#include "process.h"

namespace greetbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FlashArgs {
  std::string image;
  std::string board = "teensy41";
  std::string loader = "teensy_loader_cli";
  double timeout = 30;
};

FlashArgs& flashArgs() {
  static FlashArgs a;
  return a;
}

constexpr double kMaxTimeout = 600;
// Once the loader has the board, writing takes seconds even for the 4.1's
// 8 MB of flash; a loader still at it after this is stuck.
constexpr auto kWriteLimit = 300s;
// A loader that says it found the board but cannot open it may have caught
// it before udev applied the rule that lets this user in; one that still
// cannot after this lacks the permission.
constexpr auto kPermissionGrace = 3s;

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

std::string boardName(const std::string& board) {
  return board == "teensy40" ? "Teensy 4.0" : "Teensy 4.1";
}

// The processor as teensy_loader_cli names it.
std::string mcuOf(const std::string& board) {
  return board == "teensy40" ? "TEENSY40" : "TEENSY41";
}

[[noreturn]] void localError(const std::string& msg) {
  throw Error(Failure::kUsage, msg);
}

// An Intel HEX image: text records, each starting with ':', the last one the
// end-of-file record. An ELF, a binary or a file cut short is refused before
// the board is touched.
void checkImage(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    localError(fmt::format("{}: not a readable file", path));
  std::ifstream f(path, std::ios::binary);
  if (!f) localError(fmt::format("{}: not a readable file", path));
  std::string line, last;
  bool any = false;
  while (std::getline(f, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ':') {
      any = false;
      break;
    }
    any = true;
    last = line;
  }
  for (char& c : last) c = static_cast<char>(std::toupper(c));
  if (!any || last != ":00000001FF")
    localError(fmt::format(
        "{}: not a firmware image in Intel HEX ending with its end-of-file "
        "record (tools/teensy-build.sh writes build-teensy/BOARD/greetbox.hex)",
        path));
}

// The loader program: a path, or a name looked for in PATH.
std::optional<std::string> findProgram(const std::string& name) {
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return runnable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (runnable(dir / name)) return (dir / name).string();
    start = end + 1;
  }
  return std::nullopt;
}

// The port of a board that runs this firmware: --port, $GREETBOX_PORT, or
// the first serial device with the board's USB id. The virtual device's
// default port is not looked at: it has no flash to write.
std::optional<FoundPort> boardPort(const std::optional<std::string>& flag) {
  if (flag) return FoundPort{*flag, "--port"};
  if (const char* env = std::getenv("GREETBOX_PORT"); env && *env)
    return FoundPort{env, "$GREETBOX_PORT"};
  std::vector<UsbIdentity> boards = findUsbBoards();
  if (boards.empty()) return std::nullopt;
  if (boards.size() > 1)
    fmt::print(
        "{} boards with USB id {:04x}:{:04x}; flashing the first, {} (name "
        "another with --port)\n",
        boards.size(), kVendorId, kProductId, boards.front().tty);
  return FoundPort{boards.front().tty,
                   fmt::format("USB id {:04x}:{:04x}", kVendorId, kProductId)};
}

// Sets the port's line rate to 134 baud, at which the board's USB serial
// port restarts it into its loader.
void restartIntoLoader(const std::string& path) {
  Port port = Port::open(path);
  termios tio{};
  if (tcgetattr(port.fd(), &tio) != 0 || cfsetispeed(&tio, B134) != 0 ||
      cfsetospeed(&tio, B134) != 0 || tcsetattr(port.fd(), TCSANOW, &tio) != 0)
    throw Error(Failure::kNoDevice, fmt::format("cannot set {} to 134 baud: {}",
                                                path, std::strerror(errno)));
}

// Passes on what the loader writes as it comes.
class Echo {
 public:
  void show(const common::ProcessResult& r) {
    shown(r.out, out_, stdout);
    shown(r.err, err_, stderr);
  }

 private:
  static void shown(const std::string& s, size_t& done, FILE* to) {
    if (s.size() <= done) return;
    std::fwrite(s.data() + done, 1, s.size() - done, to);
    std::fflush(to);
    done = s.size();
  }
  size_t out_ = 0, err_ = 0;
};

std::string lastLine(const std::string& s) {
  size_t end = s.find_last_not_of("\r\n ");
  if (end == std::string::npos) return "";
  size_t start = s.find_last_of('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1,
                  end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// Runs the loader until it has written the image, with our own time-out for
// the board's loader to appear (the loader itself waits for ever).
void writeImage(const std::string& loader, const FlashArgs& a,
                const std::string& whenNoBoard) {
  common::Process p({loader, "--mcu=" + mcuOf(a.board), "-w", "-v", a.image});
  if (!p.started())
    localError(fmt::format("cannot run {}: {}", loader, p.wait().err));
  const auto waitLimit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(a.timeout));
  Clock::time_point deadline = Clock::now() + waitLimit;
  std::optional<Clock::time_point> refusedSince;
  bool found = false;
  Echo echo;
  while (p.running()) {
    const common::ProcessResult& r = p.sofar();
    echo.show(r);
    const std::string said = r.out + r.err;
    const Clock::time_point now = Clock::now();
    if (!found &&
        (contains(said, "Found HalfKay") || contains(said, "Programming"))) {
      found = true;
      deadline = now + kWriteLimit;
    }
    if (!found && !refusedSince && contains(said, "unable to open"))
      refusedSince = now;
    if (!found && refusedSince &&
        (now - *refusedSince > kPermissionGrace || now > deadline))
      throw Error(
          Failure::kNoDevice,
          "the board's loader is there, but this user may not open it: "
          "install the udev rule for Teensy boards (Debian's "
          "teensy-loader-cli puts it in /lib/udev/rules.d/49-teensy.rules; "
          "see \"On a real board\" in the README), then unplug the board and "
          "plug it in again");
    if (now > deadline) {
      if (found)
        throw Error(Failure::kDeviceError,
                    fmt::format("{} found the board but did not finish writing "
                                "within {} s; unplug the board, plug it in "
                                "and press its button, then flash again",
                                loader, kWriteLimit.count()));
      throw Error(Failure::kNoDevice,
                  fmt::format("no board in its loader appeared within {} s: {}",
                              a.timeout, whenNoBoard));
    }
    std::this_thread::sleep_for(20ms);
  }
  const common::ProcessResult& r = p.wait();
  echo.show(r);
  if (r.status != 0) {
    std::string why = lastLine(r.err.empty() ? r.out : r.err);
    throw Error(
        Failure::kDeviceError,
        fmt::format("{} failed{}{}", loader,
                    r.status < 0 ? " (killed)"
                                 : fmt::format(" (exit status {})", r.status),
                    why.empty() ? "" : ": " + why));
  }
}

}  // namespace

std::string flashHelp() {
  return "Writes a firmware image (FILE.hex, as tools/teensy-build.sh, the "
         "Arduino IDE or PlatformIO make it) to a Teensy 4.1 or 4.0. A board "
         "that runs greetbox is restarted into its loader first; without one "
         "(no --port, no $GREETBOX_PORT and no serial device with the board's "
         "USB id) it waits for a board already in its loader (press the "
         "board's button). PJRC's teensy_loader_cli (Debian's "
         "teensy-loader-cli) writes the image.\n"
         "Sends: nothing on the command link; sets the board's port to 134 "
         "baud, which restarts it into its loader.\n"
         "Prints: the loader's progress, then 'flashed FILE.hex onto the "
         "Teensy 4.1'.\n"
         "Exit status: 0 flashed; 1 the loader failed; 2 no such image or "
         "loader program; 3 no board appeared in its loader within "
         "--timeout, or the user may not open it (the udev rule).";
}

void addFlashOptions(CLI::App& cmd) {
  FlashArgs& a = flashArgs();
  cmd.add_option("FILE.hex", a.image, "the firmware image in Intel HEX")
      ->required();
  cmd.add_option("--board", a.board, "the board: teensy41 (default), teensy40")
      ->check(CLI::IsMember({"teensy40", "teensy41"}));
  cmd.add_option("--loader", a.loader,
                 "the loader program (default: teensy_loader_cli in PATH)");
  cmd.add_option("--timeout", a.timeout,
                 "seconds to wait for the board's loader to appear (default "
                 "30)")
      ->check(CLI::Range(1.0, kMaxTimeout));
}

int runFlash(const std::optional<std::string>& port) {
  const FlashArgs& a = flashArgs();
  checkImage(a.image);
  std::optional<std::string> loader = findProgram(a.loader);
  if (!loader) {
    if (a.loader.find('/') != std::string::npos)
      localError(fmt::format("--loader {}: no such program", a.loader));
    localError(fmt::format(
        "the loader program {} is not installed: install Debian's "
        "teensy-loader-cli (sudo apt-get install teensy-loader-cli), or name "
        "it with --loader",
        a.loader));
  }

  std::string whenNoBoard;
  if (std::optional<FoundPort> found = boardPort(port)) {
    std::optional<PtyServer> server = ptyServerOf(found->path);
    if (server)
      fmt::print(
          "{} is a pseudo-terminal of {} (pid {}): a virtual board, which "
          "stops where a real one restarts into its loader\n",
          found->path, fs::path(server->exe).filename().string(), server->pid);
    restartIntoLoader(found->path);
    fmt::print("restarted the board on {} ({}) into its loader\n", found->path,
               found->how);
    std::fflush(stdout);
    whenNoBoard =
        server ? fmt::format("{} is a virtual board, which has no loader",
                             found->path)
               : fmt::format(
                     "the board on {} did not restart into it (a "
                     "board that runs other firmware may ignore the "
                     "134-baud request): press the board's button",
                     found->path);
  } else {
    fmt::print(
        "no board runs greetbox on a serial port (no --port, no "
        "$GREETBOX_PORT, no serial device with USB id {:04x}:{:04x}); waiting "
        "{} s for a {} in its loader: press its button\n",
        kVendorId, kProductId, a.timeout, boardName(a.board));
    std::fflush(stdout);
    whenNoBoard =
        "plug the board in and press its button, which starts its loader";
  }
  writeImage(*loader, a, whenNoBoard);
  fmt::print("flashed {} onto the {}\n", a.image, boardName(a.board));
  return 0;
}

}  // namespace greetbox
