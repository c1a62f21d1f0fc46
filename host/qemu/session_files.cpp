#include "session_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qemu_runner {

namespace {

struct Event {
  uint64_t tUs;
  qemu_session::EventKind kind;
  uint32_t value;
  const std::vector<uint8_t>* bytes = nullptr;
};

// The host's events in time order, ties in the order given: the start the
// host makes, then the script's. As on the simulated board, opening the
// port configures the device first, and the host reaches the device's
// port only once the device is on the bus.
std::vector<Event> hostEvents(const SessionSpec& spec) {
  using K = device::ScriptEvent::Kind;
  std::vector<Event> out;
  if (spec.host != HostStart::None)
    out.push_back(
        {device::kHostConfiguresAt, qemu_session::EventKind::Configure, 0});
  if (spec.host == HostStart::Open)
    out.push_back({device::kHostOpensAt, qemu_session::EventKind::Open, 0});
  for (const device::ScriptEvent& e : spec.events) {
    const uint64_t onBus = std::max<uint64_t>(e.t, board_model::USB_UP_US);
    switch (e.kind) {
      case K::Configure:
        out.push_back({e.t, qemu_session::EventKind::Configure, 0});
        break;
      case K::Unconfigure:
        out.push_back({e.t, qemu_session::EventKind::Unconfigure, 0});
        break;
      case K::Open:
        out.push_back({e.t, qemu_session::EventKind::Configure, 0});
        out.push_back({onBus, qemu_session::EventKind::Open, 0});
        break;
      case K::Close:
        out.push_back({e.t, qemu_session::EventKind::Close, 0});
        break;
      case K::Baud:
        out.push_back({onBus, qemu_session::EventKind::Baud, e.baud});
        break;
      case K::Send:
        out.push_back({e.t, qemu_session::EventKind::Send,
                       static_cast<uint32_t>(e.bytes.size()), &e.bytes});
        break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    return a.tUs < b.tUs;
  });
  return out;
}

template <typename T>
void put(std::ofstream& f, const T& v) {
  f.write(reinterpret_cast<const char*>(&v), sizeof v);
}

struct Walk {
  std::ofstream& out;
  uint32_t count = 0;
  std::string error;

  bool entry(int16_t parent, const std::string& name,
             qemu_session::EntryType type, bool readOnly) {
    if (count == kMaxCardEntries) {
      error = "the card holds more than " + std::to_string(kMaxCardEntries) +
              " files and folders, more than the emulated card takes";
      return false;
    }
    if (name.size() > qemu_session::kMaxEntryName) {
      error = "a name on the card is longer than 255 bytes: " + name;
      return false;
    }
    qemu_session::CardEntryHeader h{parent, static_cast<uint8_t>(type),
                                    static_cast<uint8_t>(readOnly ? 1 : 0),
                                    static_cast<uint16_t>(name.size()), 0};
    put(out, h);
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    ++count;
    return true;
  }

  bool folder(const std::string& path, int16_t self) {
    DIR* d = opendir(path.c_str());
    if (!d) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      struct stat st {};
      const std::string full = path + "/" + n;
      if (lstat(full.c_str(), &st) != 0) continue;
      const bool ro = (st.st_mode & 0222) == 0;
      if (S_ISREG(st.st_mode)) {
        if (!entry(self, n, qemu_session::EntryType::File, ro)) return false;
      } else if (S_ISDIR(st.st_mode)) {
        const auto index = static_cast<int16_t>(count);
        if (!entry(self, n, qemu_session::EntryType::Folder, ro) ||
            !folder(full, index))
          return false;
      } else if (!entry(self, n, qemu_session::EntryType::Other, ro)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

bool writeSession(const SessionSpec& spec, const std::string& path,
                  std::string& error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    error = "cannot create " + path;
    return false;
  }
  const std::vector<Event> events = hostEvents(spec);
  qemu_session::SessionHeader h{};
  h.magic = qemu_session::kMagic;
  h.clockStartMs = spec.clockStartMs;
  h.untilUs = spec.untilUs;
  h.audioPhaseTicks = spec.audioPhaseTicks;
  h.hasCard = spec.cardDir.empty() ? 0 : 1;
  h.eventCount = static_cast<uint32_t>(events.size());
  if (spec.cardDir.size() >= sizeof h.cardDir) {
    error = "the card folder's path is longer than " +
            std::to_string(sizeof h.cardDir - 1) + " bytes: " + spec.cardDir;
    return false;
  }
  std::memcpy(h.cardDir, spec.cardDir.data(), spec.cardDir.size());
  put(f, h);
  uint64_t total = sizeof h;
  for (const Event& e : events) {
    qemu_session::HostEvent he{e.tUs, static_cast<uint32_t>(e.kind), e.value};
    put(f, he);
    total += sizeof he + (e.bytes ? e.bytes->size() : 0);
    if (e.bytes)
      f.write(reinterpret_cast<const char*>(e.bytes->data()),
              static_cast<std::streamsize>(e.bytes->size()));
  }
  if (total > UINT32_MAX) {
    error = "the script sends more than the board's session file takes (4 GiB)";
    return false;
  }
  f.close();
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool writeCardTable(const std::string& dir, const std::string& path,
                    std::string& error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    error = "cannot create " + path;
    return false;
  }
  put(f, uint32_t{0});
  Walk w{f, 0, {}};
  if (!w.folder(dir, -1)) {
    error = w.error;
    return false;
  }
  f.seekp(0);
  put(f, w.count);
  f.close();
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace qemu_runner
