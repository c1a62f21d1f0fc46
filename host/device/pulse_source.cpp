#include "pulse_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "clock.h"
#include "paths.h"
#include "process.h"

namespace device {

namespace {

// A sound server that does not answer within this is taken as gone.
constexpr int kPactlTimeoutMs = 10000;

struct Run {
  bool started = false;  // false: pactl could not be run at all
  int status = -1;       // exit status, -1 when killed or not started
  std::string out, err;
  bool ok() const { return started && status == 0; }
  // The first line pactl wrote on stderr, for messages.
  std::string why() const {
    std::string s = err.substr(0, err.find('\n'));
    return s.empty() ? "pactl exit status " + std::to_string(status) : s;
  }
};

// Runs pactl with `args`, in its own process group (a Ctrl-C at the
// terminal is the device's to handle, not pactl's) with untranslated output.
Run pactlOnce(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions o;
  o.setEnv["LC_ALL"] = "C";
  o.ownProcessGroup = true;
  o.timeout = std::chrono::milliseconds(kPactlTimeoutMs);
  common::ProcessResult p = common::runProcess(argv, o);
  Run r;
  r.started = p.started;
  if (!p.started) return r;
  r.out = std::move(p.out);
  if (p.timedOut) {
    r.err = "pactl got no answer from the sound server within " +
            std::to_string(kPactlTimeoutMs / 1000) + " s";
  } else {
    r.err = std::move(p.err);
    r.status = p.status;
  }
  return r;
}

// The server refuses connections while its queue of them is full, and
// drops one it has no file descriptors left for before the command is
// sent (many devices starting or stopping at once): for a while, that is
// tried again.
constexpr int kRefusedForMs = 3000;

bool serverBusy(const std::string& err) {
  return err.find("Connection refused") != std::string::npos ||
         err.find("Connection failure: Connection terminated") !=
             std::string::npos;
}

Run pactl(const std::vector<std::string>& args) {
  const int64_t until = common::monotonicMs() + kRefusedForMs;
  for (int attempt = 1;; ++attempt) {
    Run r = pactlOnce(args);
    if (r.ok() || !serverBusy(r.err) || common::monotonicMs() > until) return r;
    // Spread out, so that the processes that were refused together do not
    // come back together.
    const int ms =
        std::min(200, 20 * attempt) + static_cast<int>(getpid() % 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

struct SourceInfo {
  std::string name;
  int module = -1;
  long pid = 0;  // greetbox.pid of a source a greetbox-device loaded
};

// The sources in `pactl list sources` (untranslated).
std::vector<SourceInfo> parseSources(const std::string& text) {
  std::vector<SourceInfo> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) continue;
    std::string s = line.substr(i);
    auto value = [&](const char* key) -> const char* {
      size_t k = std::strlen(key);
      return s.compare(0, k, key) == 0 ? s.c_str() + k : nullptr;
    };
    if (i == 0 && s.rfind("Source #", 0) == 0) {
      v.emplace_back();
    } else if (v.empty()) {
      continue;
    } else if (const char* p = value("Name: ")) {
      if (v.back().name.empty()) v.back().name = p;
    } else if (const char* p = value("Owner Module: ")) {
      v.back().module = std::atoi(p);
    } else if (const char* p = value("greetbox.pid = \"")) {
      v.back().pid = std::atol(p);
    }
  }
  return v;
}

bool isRunningDevice(long pid) {
  if (pid <= 0 || pid == getpid()) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  return std::getline(f, comm) && comm == "greetbox-device";
}

std::string noServer(const Run& r) {
  if (!r.started)
    return "--audio pulse needs pactl (Debian: apt-get install "
           "pulseaudio-utils)";
  return "--audio pulse: no sound server answers (" + r.why() +
         "); start PulseAudio or PipeWire's pulse server, or point "
         "PULSE_SERVER at one";
}

// A folder of our own for the FIFO, where the user's sound server can make
// it: the user's runtime folder, else /tmp.
std::string makeFolder(const std::string& name, std::string& error) {
  std::string base = "/tmp";
  if (const char* x = std::getenv("XDG_RUNTIME_DIR")) {
    std::string s = x;
    if (!s.empty() && s.find_first_of("'\" \t\n\\") == std::string::npos &&
        isDirectory(s))
      base = s;
  }
  std::string tmpl = base + "/greetbox-" + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    error = "cannot make a folder in " + base + ": " + std::strerror(errno);
    return "";
  }
  return tmpl;
}

// The name is ours to take: no source has it, or one that a device which
// is gone left behind, which is removed.
bool takeName(const std::string& name, const PulseSource::Log& log,
              std::string& error) {
  Run list = pactl({"list", "sources"});
  if (!list.ok()) {
    error = noServer(list);
    return false;
  }
  for (const SourceInfo& s : parseSources(list.out)) {
    if (s.name != name) continue;
    if (s.pid == 0) {
      error = "--audio pulse:" + name + ": the sound server has a source " +
              "named " + name + " already; give another name";
      return false;
    }
    if (isRunningDevice(s.pid)) {
      error = "--audio pulse:" + name + ": greetbox-device (pid " +
              std::to_string(s.pid) + ") has that source; give another name";
      return false;
    }
    // Left behind by a device that could not unload it (killed).
    Run un = pactl({"unload-module", std::to_string(s.module)});
    if (!un.ok()) {
      error = "--audio pulse:" + name + ": cannot remove the source a " +
              "greetbox-device (pid " + std::to_string(s.pid) +
              ") left behind: " + un.why();
      return false;
    }
    if (log)
      log("removed the source " + name + " that greetbox-device (pid " +
          std::to_string(s.pid) + ") left behind");
  }
  return true;
}

}  // namespace

bool validSourceName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool PulseSource::load(const std::string& name, const Log& log,
                       std::string& error) {
  if (!takeName(name, log, error)) return false;
  folder_ = makeFolder(name, error);
  if (folder_.empty()) return false;
  fifo_ = folder_ + "/stream";
  const std::string description =
      name == kDefaultSourceName
          ? "greetbox virtual device (USB audio)"
          : "greetbox virtual device " + name + " (USB audio)";
  Run load =
      pactl({"load-module", "module-pipe-source", "source_name=" + name,
             "file=" + fifo_, "format=s16le", "rate=44100", "channels=2",
             "source_properties='device.description=\"" + description +
                 "\" device.icon_name=audio-input-microphone greetbox.pid=" +
                 std::to_string(getpid()) + "'"});
  if (!load.ok()) {
    error = load.started && load.status > 0
                ? "--audio pulse:" + name +
                      ": the sound server refused the pipe source (" +
                      load.why() + ")"
                : noServer(load);
    unload();
    return false;
  }
  module_ = std::atoi(load.out.c_str());
  // Another program may have taken the name in the meantime, in which case
  // the server gave ours another one.
  Run check = pactl({"list", "sources"});
  if (!check.ok()) {
    error = noServer(check);
    unload();
    return false;
  }
  std::string got;
  for (const SourceInfo& s : parseSources(check.out))
    if (s.module == module_) got = s.name;
  if (got != name) {
    error = "--audio pulse:" + name +
            ": another source took the name while the device started; try "
            "again or give another name";
    unload();
    return false;
  }
  struct stat st {};
  if (stat(fifo_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    error = "--audio pulse:" + name + ": the sound server made no FIFO at " +
            fifo_ + " (does it run as another user?)";
    unload();
    return false;
  }
  name_ = name;
  return true;
}

bool PulseSource::unload(std::string* error) {
  bool ok = true;
  if (module_ >= 0) {
    // Unload it only if that module is still ours: a server that restarted
    // may have given its number to another.
    Run list = pactl({"list", "short", "modules"});
    const std::string mine = "greetbox.pid=" + std::to_string(getpid());
    bool found = false;
    std::istringstream in(list.out);
    std::string line;
    while (std::getline(in, line))
      if (std::atoi(line.c_str()) == module_ &&
          line.find(mine) != std::string::npos)
        found = true;
    if (found) {
      Run un = pactl({"unload-module", std::to_string(module_)});
      if (!un.ok()) {
        ok = false;
        if (error)
          *error = "cannot unload the source " + name_ + " (module " +
                   std::to_string(module_) + "): " + un.why();
      }
    } else if (!list.ok()) {
      ok = false;
      if (error)
        *error = "cannot reach the sound server to unload the source " + name_ +
                 ": " + list.why();
    }
    module_ = -1;
  }
  if (!folder_.empty()) {
    unlink(fifo_.c_str());
    rmdir(folder_.c_str());
    folder_.clear();
  }
  return ok;
}

}  // namespace device
