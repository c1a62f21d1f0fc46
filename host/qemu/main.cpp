// greetbox-qemu: runs a scenario script on the emulated Cortex-M7 board
// (QEMU's mps2-an500 with instruction counting, so virtual time follows the
// instructions run and every run of the same script is the same), and
// writes the same trace and recording as the virtual device's scenario mode.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "options.h"
#include "paths.h"
#include "results.h"
#include "script.h"
#include "session_files.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitLoader = 4;

const char kUsage[] =
    "usage: greetbox-qemu --script FILE [--card DIR | --no-card] [--until MS]\n"
    "                     [--trace OUT.jsonl] [--record OUT.wav] [--stats "
    "OUT.json]\n"
    "                     [--costs OUT.csv] [--clock-start MS]\n"
    "                     [--host open|configured|none] [--audio-phase TICKS]\n"
    "                     [--image ELF] [--qemu PATH] [--timeout S] [--keep "
    "DIR]\n";

struct Options {
  std::string script, card = GREETBOX_SAMPLE_CARD, trace, record, stats, costs;
  std::string image = GREETBOX_QEMU_IMAGE, qemu = "qemu-system-arm", keep;
  bool noCard = false;
  std::optional<uint64_t> untilMs;
  uint32_t clockStartMs = 0, audioPhase = 0;
  uint64_t timeoutS = 300;
  qemu_runner::HostStart host = qemu_runner::HostStart::Open;
};

int fail(const std::string& msg, int status) {
  std::fprintf(stderr, "greetbox-qemu: %s\n", msg.c_str());
  return status;
}

// The options that take a path or a file name.
const std::pair<const char*, std::string Options::*> kPathOptions[] = {
    {"--script", &Options::script}, {"--card", &Options::card},
    {"--trace", &Options::trace},   {"--record", &Options::record},
    {"--stats", &Options::stats},   {"--costs", &Options::costs},
    {"--image", &Options::image},   {"--qemu", &Options::qemu},
    {"--keep", &Options::keep}};

bool parse(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    auto value = [&]() {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    uint64_t n = 0;
    auto num = [&](uint64_t min, uint64_t max) {
      if (!value()) return false;
      if (!device::parseNumber(v, max, n) || n < min) {
        error = a + ": '" + v + "' is not a number from " +
                std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      return true;
    };
    auto path = std::find_if(std::begin(kPathOptions), std::end(kPathOptions),
                             [&](const auto& p) { return a == p.first; });
    if (path != std::end(kPathOptions)) {
      if (!value()) return false;
      o.*(path->second) = v;
    } else if (a == "--no-card") {
      o.noCard = true;
    } else if (a == "--until") {
      if (!num(0, uint64_t{1} << 32)) return false;
      o.untilMs = n;
    } else if (a == "--clock-start") {
      if (!num(0, UINT32_MAX)) return false;
      o.clockStartMs = static_cast<uint32_t>(n);
    } else if (a == "--audio-phase") {
      if (!num(0, 72563)) return false;
      o.audioPhase = static_cast<uint32_t>(n);
    } else if (a == "--timeout") {
      if (!num(1, 86400)) return false;
      o.timeoutS = n;
    } else if (a == "--host") {
      if (!value()) return false;
      if (v == "open") {
        o.host = qemu_runner::HostStart::Open;
      } else if (v == "configured") {
        o.host = qemu_runner::HostStart::Configured;
      } else if (v == "none") {
        o.host = qemu_runner::HostStart::None;
      } else {
        error = "--host is open, configured or none, not '" + v + "'";
        return false;
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    } else {
      error = "unknown argument '" + a + "'";
      return false;
    }
  }
  if (o.script.empty()) error = "--script FILE is needed";
  return error.empty();
}

// Runs the emulator in `dir` until it exits or `timeoutS` pass; its exit
// status, or -1 with a message.
int runQemu(const Options& o, const std::string& image, const std::string& dir,
            std::string& error) {
  const std::string semihosting = "enable=on,target=native";
  std::vector<std::string> args = {
      o.qemu,
      "-M",
      "mps2-an500",
      "-icount",
      "shift=" + std::to_string(qemu_runner::kIcountShift) + ",sleep=off",
      "-display",
      "none",
      "-serial",
      "null",
      "-monitor",
      "none",
      "-semihosting-config",
      semihosting,
      "-kernel",
      image};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start the emulator: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "greetbox-qemu: cannot run %s: %s\n", argv[0],
                 std::strerror(errno));
    _exit(127);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutS);
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 127) error = "the emulator did not start";
        return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
      }
      error = "the emulator died of signal " + std::to_string(WTERMSIG(status));
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      error = "the emulator ran longer than " + std::to_string(o.timeoutS) +
              " s and was stopped";
      return -1;
    }
    struct timespec ts = {0, 2000000};
    nanosleep(&ts, nullptr);
  }
}

bool writeText(const std::string& path, const std::string& text,
               std::string& error) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) error = "cannot write " + path;
  return static_cast<bool>(f);
}

// The trace, figures, costs and recording the options ask for.
bool writeOutputs(const Options& o, const qemu_runner::Results& r,
                  const std::string& stream, uint64_t untilUs,
                  std::string& error) {
  if (!o.trace.empty() && !writeText(o.trace, r.trace, error)) return false;
  if (!o.stats.empty() && !writeText(o.stats, qemu_runner::statsJson(r), error))
    return false;
  if (!o.costs.empty()) {
    std::string csv = "block,instructions\n";
    for (const auto& c : r.costs)
      csv +=
          std::to_string(c.block) + "," + std::to_string(c.instructions) + "\n";
    if (!writeText(o.costs, csv, error)) return false;
  }
  return o.record.empty() ||
         qemu_runner::writeRecording(stream, r, untilUs, o.record, error);
}

int run(const Options& o) {
  namespace fs = std::filesystem;
  qemu_runner::SessionSpec spec;
  std::string error;
  if (!device::loadScript(o.script, spec.events, error))
    return fail(error, kExitUsage);
  if (!o.noCard && !device::isDirectory(o.card))
    return fail("--card " + o.card + ": no such folder", kExitUsage);
  if (access(o.image.c_str(), R_OK) != 0)
    return fail("no board image at " + o.image, kExitUsage);
  // The emulator runs in the work folder.
  std::error_code ec;
  const std::string image = fs::absolute(o.image, ec).string();
  uint64_t last = 0;
  for (const auto& e : spec.events) last = std::max<uint64_t>(last, e.t);
  spec.untilUs = o.untilMs ? *o.untilMs * 1000 : last + 10000000;
  spec.host = o.host;
  spec.clockStartMs = o.clockStartMs;
  spec.audioPhaseTicks = o.audioPhase;
  if (!o.noCard) spec.cardDir = fs::canonical(o.card, ec).string();

  std::string dir = o.keep;
  if (dir.empty()) {
    char tmpl[] = "/tmp/greetbox-qemu.XXXXXX";
    if (!mkdtemp(tmpl)) return fail("cannot make a work folder", kExitFailed);
    dir = tmpl;
  } else if (fs::create_directories(dir, ec), ec) {
    return fail("cannot make " + dir + ": " + ec.message(), kExitUsage);
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      if (!dir.empty()) fs::remove_all(dir, ignored);
    }
  } cleanup{o.keep.empty() ? dir : ""};

  if (!qemu_runner::writeSession(spec, dir + "/" + qemu_session::kSessionFile,
                                 error) ||
      (!o.noCard &&
       !qemu_runner::writeCardTable(
           spec.cardDir, dir + "/" + qemu_session::kCardFile, error)))
    return fail(error, kExitUsage);
  fs::remove(dir + "/" + qemu_session::kEventsFile, ec);
  fs::remove(dir + "/" + qemu_session::kStreamFile, ec);

  const int status = runQemu(o, image, dir, error);
  if (status < 0) return fail(error, kExitFailed);
  qemu_runner::Results r;
  r.audioPhaseTicks = o.audioPhase;
  if (!qemu_runner::readEvents(dir + "/" + qemu_session::kEventsFile, r, error))
    return fail(error, kExitFailed);
  if (!writeOutputs(o, r, dir + "/" + qemu_session::kStreamFile, spec.untilUs,
                    error))
    return fail(error, kExitUsage);
  if (r.halt == qemu_session::HaltReason::LoaderRestart) {
    std::fprintf(stderr,
                 "greetbox-qemu: the host set 134 baud: the board restarts "
                 "into its loader\n");
    return kExitLoader;
  }
  if (r.halt == qemu_session::HaltReason::Fault)
    return fail("the board faulted (the emulator's message above says where)",
                kExitFailed);
  if (r.halt)
    return fail("the board could not read its session file", kExitFailed);
  if (status != 0 || !r.ended)
    return fail("the emulator exited with status " + std::to_string(status) +
                    " before the run's end",
                kExitFailed);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) {
    std::fputs(kUsage, stderr);
    return fail(error, kExitUsage);
  }
  return run(o);
}
