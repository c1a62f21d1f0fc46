// The SD card on a host folder through semihosting. Semihosting can open,
// read, write, remove and rename files by host path, but it cannot list a
// folder or make one, its rename replaces an existing target, and it follows
// links. So the card keeps its own table of the folder's entries (read from
// card.bin, which the runner writes from the folder at start) and applies
// the card's rules to it: names from the volume root, "/" between
// components, control characters and "*:<>?\| refused, trailing dots and
// spaces of a component dropped, names matched without regard to case,
// parent folders never created, a rename never replaces, and anything that
// is neither file nor folder (a link among them) refused like a name the
// card cannot open. Host paths are built only from the table's names, so no
// name the firmware sends reaches outside the folder.
//
// Each main-loop operation takes virtual time, as a card does, and marks the
// card busy meanwhile: a player read in the audio interrupt during that time
// is a card-access conflict.
#include <SD.h>
#include <string.h>

#include "board_model.h"
#include "emulated_board.h"
#include "semihost.h"

namespace {

constexpr int kMaxEntries = 256;
constexpr int kMaxFiles = board_model::CARD_MAX_FILES;
constexpr int kRoot = -1;
constexpr size_t kMaxHostPath = qemu_session::kMaxPath + 512;
static_assert(qemu_session::kMaxEntryName == board_model::CARD_MAX_COMPONENT);

// Virtual time of each operation.
constexpr board_model::CardLatency kLatency;

struct Entry {
  bool used;
  int16_t parent;
  qemu_session::EntryType type;
  bool readOnly;
  char name[qemu_session::kMaxEntryName + 1];
};

struct OpenFile {
  int fd = -1;
  uint32_t gen = 0;  // tells a stale handle from the slot's next file
  uint32_t pos = 0;
  bool writable = false;
  bool player = false;
};

Entry entries[kMaxEntries];
// Host paths and records are built here rather than on the stack, so that
// the stack the firmware's card calls use on this board stays close to what
// a card library would take. Main loop only: the player's reads in the
// audio interrupt build no path.
struct Scratch {
  char path[kMaxHostPath];
  char other[kMaxHostPath];
  struct {
    uint8_t op, ok, pad[2];
    uint32_t bytes;
    char name[256];
  } done;
} scratch;
OpenFile files[kMaxFiles];
bool mounted = false;
volatile bool busy = false;
unsigned conflicts = 0;

// Marks the card busy for an operation's virtual time, its own work
// included: end() lets the rest of that time pass.
class Busy {
 public:
  explicit Busy(uint32_t us)
      : until_(emulated_board::ticks() +
               uint64_t{us} * emulated_board::kTicksPerUs) {
    busy = true;
  }
  ~Busy() { end(); }
  void end() {
    while (emulated_board::ticks() < until_) {
    }
    busy = false;
  }

 private:
  uint64_t until_;
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(const char* a, const char* b, size_t bLen) {
  for (size_t i = 0; i < bLen; ++i)
    if (a[i] == 0 || lower(a[i]) != lower(b[i])) return false;
  return a[bLen] == 0;
}

int find(int parent, const char* name, size_t len) {
  for (int i = 0; i < kMaxEntries; ++i)
    if (entries[i].used && entries[i].parent == parent &&
        sameName(entries[i].name, name, len))
      return i;
  return -1;
}

// A card path taken apart: the folder it is in, its last component and the
// entry that bears that name, if any.
struct Resolved {
  int folder = kRoot;
  int entry = -1;
  bool root = false;
  const char* leaf = nullptr;  // in the name walked, without what was dropped
  size_t leafLength = 0;
};

// Walks a card path by the card's rules; false when the card cannot open
// such a name.
bool resolve(const char* path, Resolved& r) {
  r = Resolved{};
  if (!mounted || !path || !*path) return false;
  const char* p = path;
  bool any = false;
  for (;;) {
    while (*p == '/') ++p;  // repeated or leading "/"
    if (!*p) break;
    const char* start = p;
    while (*p && *p != '/') {
      if (board_model::cardRefuses(static_cast<unsigned char>(*p)))
        return false;
      ++p;
    }
    size_t len = static_cast<size_t>(p - start);
    while (len > 0 && board_model::cardDropsTrailing(start[len - 1])) --len;
    if (len == 0 || len > qemu_session::kMaxEntryName) return false;
    // The previous component must be a folder that exists.
    if (any) {
      if (r.entry < 0 ||
          entries[r.entry].type != qemu_session::EntryType::Folder)
        return false;
      r.folder = r.entry;
    }
    r.leaf = start;
    r.leafLength = len;
    r.entry = find(r.folder, start, len);
    any = true;
  }
  r.root = !any;
  if (r.entry >= 0 && entries[r.entry].type == qemu_session::EntryType::Other)
    return false;
  return true;
}

// The host path of a name `leaf` (`leafLength` bytes) in `folder`, from
// the table's names.
bool hostPath(int folder, const char* leaf, size_t leafLength, char* out) {
  int chain[64];
  int depth = 0;
  for (int f = folder; f != kRoot; f = entries[f].parent) {
    if (depth == 64) return false;
    chain[depth++] = f;
  }
  size_t n = strlen(emulated_board::session().cardDir);
  if (n + 1 > kMaxHostPath) return false;
  memcpy(out, emulated_board::session().cardDir, n);
  auto add = [&](const char* part, size_t k) {
    if (n + 1 + k + 1 > kMaxHostPath) return false;
    out[n++] = '/';
    memcpy(out + n, part, k);
    n += k;
    return true;
  };
  while (depth > 0) {
    const char* name = entries[chain[--depth]].name;
    if (!add(name, strlen(name))) return false;
  }
  if (leaf && !add(leaf, leafLength)) return false;
  out[n] = 0;
  return true;
}

bool entryPath(int e, char* out) {
  return hostPath(entries[e].parent, entries[e].name, strlen(entries[e].name),
                  out);
}

int addEntry(int parent, const char* name, size_t length,
             qemu_session::EntryType type) {
  for (int i = 0; i < kMaxEntries; ++i) {
    if (entries[i].used) continue;
    entries[i].used = true;
    entries[i].parent = static_cast<int16_t>(parent);
    entries[i].type = type;
    entries[i].readOnly = false;
    memcpy(entries[i].name, name, length);
    entries[i].name[length] = 0;
    return i;
  }
  return -1;
}

// Whether folder `e` is `inner` or holds it.
bool contains(int e, int inner) {
  for (int f = inner; f != kRoot; f = entries[f].parent)
    if (f == e) return true;
  return false;
}

void done(qemu_session::CardOp op, const char* name, bool ok,
          uint32_t bytes = 0) {
  auto& r = scratch.done;
  r.op = static_cast<uint8_t>(op);
  r.ok = ok;
  r.pad[0] = r.pad[1] = 0;
  r.bytes = bytes;
  size_t n = name ? strlen(name) : 0;
  if (n > sizeof r.name) n = sizeof r.name;
  if (n) memcpy(r.name, name, n);
  emulated_board::record(qemu_session::Record::Card, &r, 8 + n);
}

// A handle is the slot's index and, above it, the slot's generation.
OpenFile* fileOf(int h) {
  if (h < 0) return nullptr;
  if ((h & 0xFF) >= kMaxFiles) return nullptr;
  OpenFile& f = files[h & 0xFF];
  if (f.fd < 0 || (f.gen & 0x7FFFFF) != static_cast<uint32_t>(h >> 8))
    return nullptr;
  return &f;
}

int newHandle(int fd, bool writable, bool player) {
  for (int i = 0; i < kMaxFiles; ++i) {
    OpenFile& f = files[i];
    if (f.fd >= 0) continue;
    f.fd = fd;
    ++f.gen;
    f.pos = 0;
    f.writable = writable;
    f.player = player;
    return i | static_cast<int>((f.gen & 0x7FFFFF) << 8);
  }
  semihost::close(fd);
  return -1;
}

// Reads card.bin into the table.
bool loadTable() {
  int fd = semihost::open(qemu_session::kCardFile, semihost::kReadBinary);
  if (fd < 0) return false;
  uint32_t count = 0;
  bool ok = semihost::read(fd, &count, 4) == 4 && count <= kMaxEntries;
  for (uint32_t i = 0; ok && i < count; ++i) {
    qemu_session::CardEntryHeader h;
    Entry& e = entries[i];
    ok = semihost::read(fd, &h, sizeof h) == static_cast<long>(sizeof h) &&
         h.nameLength > 0 && h.nameLength <= qemu_session::kMaxEntryName &&
         h.parent < static_cast<int32_t>(i) && h.parent >= kRoot &&
         semihost::read(fd, e.name, h.nameLength) == h.nameLength;
    if (!ok) break;
    e.name[h.nameLength] = 0;
    e.used = true;
    e.parent = h.parent;
    e.type = static_cast<qemu_session::EntryType>(h.type);
    e.readOnly = h.readOnly != 0;
  }
  semihost::close(fd);
  return ok;
}

}  // namespace

namespace emulated_board {

unsigned cardConflicts() { return conflicts; }

int cardOpenForPlayer(const char* name) {
  Busy b(kLatency.open);
  Resolved r;
  char* path = scratch.path;
  if (!resolve(name, r) || r.entry < 0 ||
      entries[r.entry].type != qemu_session::EntryType::File ||
      !entryPath(r.entry, path))
    return -1;
  int fd = semihost::open(path, semihost::kReadBinary);
  return fd < 0 ? -1 : newHandle(fd, false, true);
}

int cardReadPiece(int h, uint32_t offset, uint8_t* buf, size_t n) {
  if (busy) {
    // The main loop is in the middle of a card operation and the file
    // system has no lock: on the board this read would corrupt its state.
    ++conflicts;
    record(qemu_session::Record::Conflict);
  }
  OpenFile* f = fileOf(h);
  if (!f || !semihost::seek(f->fd, offset)) return -1;
  return static_cast<int>(semihost::read(f->fd, buf, n));
}

void cardCloseForPlayer(int h) {
  OpenFile* f = fileOf(h);
  if (!f) return;
  semihost::close(f->fd);
  f->fd = -1;
}

}  // namespace emulated_board

SDClass SD;

bool SDClass::begin(uint8_t) {
  Busy b(kLatency.open);
  if (mounted) return true;
  if (!emulated_board::session().hasCard) return false;
  mounted = loadTable();
  return mounted;
}

bool SDClass::exists(const char* filepath) {
  Busy b(kLatency.exists);
  Resolved r;
  bool ok = resolve(filepath, r) && (r.root || r.entry >= 0);
  b.end();
  done(qemu_session::CardOp::Exists, filepath, ok);
  return ok;
}

// Removes a file, a writable one; never a folder.
bool SDClass::remove(const char* filepath) {
  Busy b(kLatency.remove);
  Resolved r;
  bool ok = resolve(filepath, r) && r.entry >= 0 &&
            entries[r.entry].type == qemu_session::EntryType::File &&
            !entries[r.entry].readOnly && entryPath(r.entry, scratch.path) &&
            semihost::remove(scratch.path);
  if (ok) entries[r.entry].used = false;
  b.end();
  done(qemu_session::CardOp::Remove, filepath, ok);
  return ok;
}

bool SDClass::rename(const char* oldpath, const char* newpath) {
  Busy b(kLatency.rename);
  Resolved from, to;
  char* a = scratch.path;
  char* z = scratch.other;
  bool ok = resolve(oldpath, from) && from.entry >= 0 && resolve(newpath, to) &&
            !to.root && to.entry < 0 && !contains(from.entry, to.folder) &&
            entryPath(from.entry, a) &&
            hostPath(to.folder, to.leaf, to.leafLength, z) &&
            semihost::rename(a, z);
  if (ok) {
    entries[from.entry].parent = static_cast<int16_t>(to.folder);
    memcpy(entries[from.entry].name, to.leaf, to.leafLength);
    entries[from.entry].name[to.leafLength] = 0;
  }
  b.end();
  done(qemu_session::CardOp::Rename, oldpath, ok);
  return ok;
}

File SDClass::open(const char* filepath, uint8_t mode) {
  Busy b(kLatency.open);
  Resolved r;
  char* path = scratch.path;
  int h = -1;
  const bool write = mode != FILE_READ;
  if (resolve(filepath, r) && !r.root) {
    const Entry* e = r.entry >= 0 ? &entries[r.entry] : nullptr;
    int fd = -1;
    if (e && e->type == qemu_session::EntryType::File &&
        entryPath(r.entry, path)) {
      if (!write)
        fd = semihost::open(path, semihost::kReadBinary);
      else if (!e->readOnly)
        fd = semihost::open(path, semihost::kReadWriteBinary);
    } else if (!e && write && hostPath(r.folder, r.leaf, r.leafLength, path)) {
      // A new file: its entry is taken back if the host cannot make it.
      int added = addEntry(r.folder, r.leaf, r.leafLength,
                           qemu_session::EntryType::File);
      if (added >= 0) {
        fd = semihost::open(path, semihost::kCreateRwBinary);
        if (fd < 0) entries[added].used = false;
      }
    }
    if (fd >= 0) {
      h = newHandle(fd, write, false);
      if (h >= 0 && mode == FILE_WRITE) {
        long end = semihost::length(fd);
        fileOf(h)->pos = end < 0 ? 0 : static_cast<uint32_t>(end);
      }
    }
  }
  b.end();
  done(qemu_session::CardOp::Open, filepath, h >= 0);
  return File(h);
}

File::operator bool() const { return fileOf(handle_) != nullptr; }

size_t File::write(const uint8_t* buf, size_t size) {
  Busy b(kLatency.write(size));
  OpenFile* f = fileOf(handle_);
  long n = -1;
  if (f && f->writable && semihost::seek(f->fd, f->pos))
    n = semihost::write(f->fd, buf, size);
  size_t took = n < 0 ? 0 : static_cast<size_t>(n);
  if (f) f->pos += static_cast<uint32_t>(took);
  b.end();
  done(qemu_session::CardOp::Write, "", f && took == size,
       static_cast<uint32_t>(took));
  return took;
}

int File::read(void* buf, size_t size) {
  Busy b(kLatency.read(size));
  OpenFile* f = fileOf(handle_);
  if (!f || !semihost::seek(f->fd, f->pos)) return -1;
  long n = semihost::read(f->fd, buf, size);
  if (n < 0) return -1;
  f->pos += static_cast<uint32_t>(n);
  return static_cast<int>(n);
}

uint64_t File::size() {
  OpenFile* f = fileOf(handle_);
  long n = f ? semihost::length(f->fd) : -1;
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

void File::close() {
  Busy b(kLatency.close);
  OpenFile* f = fileOf(handle_);
  if (f) {
    semihost::close(f->fd);
    f->fd = -1;
  }
  b.end();
  done(qemu_session::CardOp::Close, "", f != nullptr);
  handle_ = -1;
}
