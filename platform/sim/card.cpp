// The SD card on a host folder, with the card's name rules: paths from the
// volume root, "/" between components, control characters and "*:<>?\|
// refused, trailing dots and spaces of a component dropped, names matched
// without regard to case, parent folders never created. Every path is walked
// from the folder's descriptor one component at a time and links are
// refused, so no name reaches outside the folder.
//
// A file on a card is complete once closed, and a remove or rename is done
// once it returns; so the host folder's copy is made durable at the same
// moments (the file and its folder synced), and a host that crashes leaves
// the card as the board would have left it.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "SD.h"
#include "machine.h"

namespace sim {

namespace {

constexpr size_t kReadAhead = size_t{64} * 1024;

// Splits a card path into components with the card's rules; false when the
// card cannot open such a name.
bool components(const char* name, std::vector<std::string>& out, bool& root) {
  out.clear();
  root = false;
  if (!name || !*name) return false;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur.empty()) return true;  // repeated or leading "/"
    while (!cur.empty() && board_model::cardDropsTrailing(cur.back()))
      cur.pop_back();
    if (cur.empty() || cur.size() > board_model::CARD_MAX_COMPONENT)
      return false;
    out.push_back(cur);
    cur.clear();
    return true;
  };
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/') {
      if (!flush()) return false;
      continue;
    }
    if (board_model::cardRefuses(c)) return false;
    cur.push_back(static_cast<char>(c));
  }
  if (!flush()) return false;
  root = out.empty();
  return true;
}

// The entry of `dir` that matches `want` without regard to case.
bool lookup(int dir, const std::string& want, std::string& actual) {
  struct stat st;
  if (fstatat(dir, want.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    actual = want;
    return true;
  }
  int fd = dup(dir);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  rewinddir(d);
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, want.c_str()) == 0 &&
        std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      actual = e->d_name;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The folder's entries that name the same file as `leaf` ignoring case.
int sameNameIgnoringCase(int dir, const std::string& leaf) {
  int fd = dup(dir);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return 0;
  }
  rewinddir(d);
  int n = 0;
  while (dirent* e = readdir(d)) n += strcasecmp(e->d_name, leaf.c_str()) == 0;
  closedir(d);
  return n;
}

}  // namespace

Card::Card(Machine& m, const BoardConfig& cfg)
    : m_(m), dir_(cfg.cardDir), lat_(cfg.latency), faults_(cfg.faults) {}

Card::~Card() {
  for (OpenFile& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    if (f.dirFd >= 0) ::close(f.dirFd);
  }
  if (rootFd_ >= 0) ::close(rootFd_);
}

bool Card::begin() {
  if (rootFd_ >= 0) return true;
  if (faults_.noCard || dir_.empty()) return false;
  rootFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return rootFd_ >= 0;
}

bool Card::resolve(const char* name, Resolved& r) const {
  r = Resolved{};
  if (rootFd_ < 0) return false;
  std::vector<std::string> comps;
  bool root = false;
  if (!components(name, comps, root)) return false;
  r.dirFd = dup(rootFd_);
  if (r.dirFd < 0) return false;
  if (root) {
    r.root = true;
    r.exists = true;
    fstat(r.dirFd, &r.st);
    return true;
  }
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    std::string actual;
    struct stat st;
    if (!lookup(r.dirFd, comps[i], actual) ||
        fstatat(r.dirFd, actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      release(r);
      return false;
    }
    int next = openat(r.dirFd, actual.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(r.dirFd);
    r.dirFd = next;
    if (next < 0) return false;
  }
  std::string actual;
  if (lookup(r.dirFd, comps.back(), actual)) {
    if (fstatat(r.dirFd, actual.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(r.st.st_mode) ||
        !(S_ISREG(r.st.st_mode) || S_ISDIR(r.st.st_mode))) {
      release(r);
      return false;
    }
    r.leaf = actual;
    r.exists = true;
  } else {
    r.leaf = comps.back();
  }
  return true;
}

bool Card::ambiguous(const Resolved& r) const {
  return r.exists && !r.root && sameNameIgnoringCase(r.dirFd, r.leaf) > 1;
}

void Card::release(Resolved& r) const {
  if (r.dirFd >= 0) ::close(r.dirFd);
  r.dirFd = -1;
}

void Card::busy(Micros latency) {
  busy_ = true;
  struct Clear {
    bool& b;
    ~Clear() { b = false; }
  } clear{busy_};
  double t = std::round(static_cast<double>(latency) * faults_.slow);
  m_.kernel.advanceBy(static_cast<Micros>(t < 0 ? 0 : t));
}

void Card::done(CardOp op, const char* name, bool ok, uint32_t bytes) {
  Micros t = m_.kernel.now();
  m_.notify([&](Observer& o) { o.onCard(op, name, ok, bytes, t); });
}

bool Card::exists(const char* name) {
  busy(lat_.exists);
  Resolved r;
  bool ok = resolve(name, r) && r.exists;
  release(r);
  done(CardOp::Exists, name, ok, 0);
  return ok;
}

// Removes a file; like a rename, not one whose name two entries answer to.
bool Card::remove(const char* name) {
  busy(lat_.remove);
  const bool refused =
      faults_.failRemove || removes_++ == faults_.failRemoveCall;
  Resolved r;
  bool ok = !refused && resolve(name, r) && r.exists && !r.root &&
            S_ISREG(r.st.st_mode) && (r.st.st_mode & 0222) != 0 &&
            !ambiguous(r) && unlinkat(r.dirFd, r.leaf.c_str(), 0) == 0;
  if (ok) fsync(r.dirFd);
  release(r);
  done(CardOp::Remove, name, ok, 0);
  return ok;
}

// A name that two entries answer to (they differ only in case, which a
// card cannot hold) is one the card cannot move: whichever entry moved, the
// other would still hold the name and nothing could take the first back.
bool Card::rename(const char* from, const char* to) {
  busy(lat_.rename);
  const bool refused =
      faults_.failRename || renames_++ == faults_.failRenameCall;
  Resolved a, b;
  bool ok = !refused && resolve(from, a) && a.exists && !a.root &&
            !ambiguous(a) && resolve(to, b) && !b.exists &&
            renameat(a.dirFd, a.leaf.c_str(), b.dirFd, b.leaf.c_str()) == 0;
  if (ok) {
    fsync(b.dirFd);
    struct stat da {
    }, db{};
    if (fstat(a.dirFd, &da) == 0 && fstat(b.dirFd, &db) == 0 &&
        (da.st_dev != db.st_dev || da.st_ino != db.st_ino))
      fsync(a.dirFd);
  }
  release(a);
  release(b);
  done(CardOp::Rename, from, ok, 0);
  return ok;
}

int Card::newHandle(int fd, bool writable, bool player) {
  for (int i = 0; i < kMaxFiles; ++i) {
    OpenFile& f = files_[i];
    if (f.fd >= 0) continue;
    f.fd = fd;
    f.dirFd = -1;
    ++f.gen;
    f.writable = writable;
    f.created = f.dirty = false;
    f.player = player;
    f.pos = 0;
    f.cacheLen = 0;
    f.cacheAt = 0;
    return i | static_cast<int>((f.gen & 0x7FFFFF) << 8);
  }
  ::close(fd);
  return -1;
}

Card::OpenFile* Card::file(int h) {
  return const_cast<OpenFile*>(std::as_const(*this).file(h));
}

const Card::OpenFile* Card::file(int h) const {
  if (h < 0) return nullptr;
  int i = h & 0xFF;
  if (i >= kMaxFiles) return nullptr;
  const OpenFile& f = files_[i];
  if (f.fd < 0 || static_cast<int>(f.gen & 0x7FFFFF) != (h >> 8))
    return nullptr;
  return &f;
}

bool Card::valid(int h) const { return file(h) != nullptr; }

int Card::open(const char* name, uint8_t mode) {
  busy(lat_.open);
  Resolved r;
  int h = -1;
  bool write = mode != FILE_READ;
  if (write && faults_.refuseOpensFrom >= 0 &&
      writeOpens_++ >= faults_.refuseOpensFrom) {
    done(CardOp::Open, name, false, 0);
    return -1;
  }
  if (resolve(name, r) && !r.root) {
    int fd = -1;
    if (!write) {
      if (r.exists && S_ISREG(r.st.st_mode))
        fd = openat(r.dirFd, r.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else if (!r.exists ||
               (S_ISREG(r.st.st_mode) && (r.st.st_mode & 0222) != 0)) {
      fd = openat(r.dirFd, r.leaf.c_str(),
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
      h = newHandle(fd, write, false);
      OpenFile* f = file(h);
      if (f && write) {
        f->created = !r.exists;
        f->dirFd = dup(r.dirFd);
      }
      if (f && mode == FILE_WRITE) {
        off_t end = lseek(fd, 0, SEEK_END);
        f->pos = end < 0 ? 0 : static_cast<uint64_t>(end);
      }
    }
  }
  release(r);
  done(CardOp::Open, name, h >= 0, 0);
  return h;
}

size_t Card::write(int h, const uint8_t* buf, size_t n) {
  busy(lat_.write(n));
  OpenFile* f = file(h);
  size_t take = 0;
  bool failing =
      faults_.failWritesFrom >= 0 && writes_ >= faults_.failWritesFrom;
  ++writes_;
  if (f && f->writable && !failing) {
    take = n;
    if (faults_.fullAfterBytes >= 0) {
      uint64_t room =
          static_cast<uint64_t>(faults_.fullAfterBytes) > written_
              ? static_cast<uint64_t>(faults_.fullAfterBytes) - written_
              : 0;
      take = static_cast<size_t>(std::min<uint64_t>(take, room));
    }
    ssize_t w = take ? pwrite(f->fd, buf, take, static_cast<off_t>(f->pos)) : 0;
    take = w < 0 ? 0 : static_cast<size_t>(w);
    f->pos += take;
    f->dirty |= take > 0;
    written_ += take;
    f->cacheLen = 0;
  }
  done(CardOp::Write, "", f && take == n, static_cast<uint32_t>(take));
  return take;
}

int Card::read(int h, uint8_t* buf, size_t n) {
  busy(lat_.read(n));
  OpenFile* f = file(h);
  if (!f) return -1;
  ssize_t r = pread(f->fd, buf, n, static_cast<off_t>(f->pos));
  if (r < 0) return -1;
  f->pos += static_cast<uint64_t>(r);
  return static_cast<int>(r);
}

uint64_t Card::size(int h) const {
  const OpenFile* f = file(h);
  struct stat st {};
  if (!f || fstat(f->fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void Card::close(int h) {
  busy(lat_.close);
  OpenFile* f = file(h);
  if (f) {
    if (f->dirty || f->created) fsync(f->fd);
    if (f->created && f->dirFd >= 0) fsync(f->dirFd);
    if (f->dirFd >= 0) ::close(f->dirFd);
    f->dirFd = -1;
    ::close(f->fd);
    f->fd = -1;
    f->cacheLen = 0;
  }
  done(CardOp::Close, "", f != nullptr, 0);
}

int Card::openForPlayer(const char* name) {
  busy(lat_.open);
  Resolved r;
  int h = -1;
  if (resolve(name, r) && r.exists && !r.root && S_ISREG(r.st.st_mode)) {
    int fd = openat(r.dirFd, r.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) h = newHandle(fd, false, true);
  }
  release(r);
  return h;
}

int Card::readPiece(int h, uint64_t offset, uint8_t* buf, size_t n) {
  if (busy_) {
    // The main loop is in the middle of a card operation and the file
    // system has no lock: on the board this read would corrupt its state.
    ++conflicts_;
    Micros t = m_.kernel.now();
    m_.notify([&](Observer& o) { o.onConflict(t); });
  }
  OpenFile* f = file(h);
  if (!f) return -1;
  if (offset < f->cacheAt || offset + n > f->cacheAt + f->cacheLen) {
    if (!f->cache) f->cache.reset(new uint8_t[kReadAhead]);
    ssize_t r =
        pread(f->fd, f->cache.get(), kReadAhead, static_cast<off_t>(offset));
    f->cacheLen = r < 0 ? 0 : static_cast<size_t>(r);
    f->cacheAt = offset;
  }
  uint64_t avail = f->cacheAt + f->cacheLen - offset;
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, avail));
  std::memcpy(buf, f->cache.get() + (offset - f->cacheAt), k);
  return static_cast<int>(k);
}

void Card::closeForPlayer(int h) {
  OpenFile* f = file(h);
  if (!f) return;
  ::close(f->fd);
  f->fd = -1;
  f->cacheLen = 0;
}

unsigned Card::openCount(bool player) const {
  unsigned n = 0;
  for (const OpenFile& f : files_)
    if (f.fd >= 0 && f.player == player) ++n;
  return n;
}

}  // namespace sim

// ---- The platform's SD and File objects. ----

SDClass SD;

bool SDClass::begin(uint8_t) {
  sim::Machine& m = sim::machine();
  m.kernel.advanceBy(m.config.latency.open);
  return m.card.begin();
}

File SDClass::open(const char* filepath, uint8_t mode) {
  return File(sim::machine().card.open(filepath, mode));
}

bool SDClass::exists(const char* filepath) {
  return sim::machine().card.exists(filepath);
}

bool SDClass::rename(const char* oldpath, const char* newpath) {
  return sim::machine().card.rename(oldpath, newpath);
}

bool SDClass::remove(const char* filepath) {
  return sim::machine().card.remove(filepath);
}

File::operator bool() const {
  return sim::hasMachine() && sim::machine().card.valid(handle_);
}

size_t File::write(const uint8_t* buf, size_t size) {
  return sim::machine().card.write(handle_, buf, size);
}

int File::read(void* buf, size_t size) {
  return sim::machine().card.read(handle_, static_cast<uint8_t*>(buf), size);
}

uint64_t File::size() { return sim::machine().card.size(handle_); }

void File::close() {
  sim::machine().card.close(handle_);
  handle_ = -1;
}
