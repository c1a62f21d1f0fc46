// File upload. The contents go to a temporary file in the target's folder;
// only when every chunk is written and the file closed does it take the
// target's name, so a failed upload leaves the old file as it was. Bytes the
// host announced never run as commands: when the device itself fails once
// the size was accepted, it reads and drops the rest of the contents before
// it answers; a header refused for its form is answered at once, and what it
// announced is then dropped for as long as the host goes on sending it.
//
// The card can lose power at any moment, so each upload keeps a journal in
// the card's root, in the first of a few slots whose names are free:
//   job  written before the temporary file is created: the target's name
//        and the announced size. The contents are still coming.
//   cmt  the job renamed once the temporary file is complete and closed:
//        the replace is under way.
// The replace moves the old file aside (to the slot's "old" name in its
// folder), gives the temporary file the target's name, removes the old file
// and last the journal; a step that fails puts the old file back. The
// start-up, and every upload before its own, settles a journal left behind:
// the temporary file takes the target's name only under a commit marker,
// and only when it is a regular file of exactly the recorded size; anything
// else of the upload is removed and the old file put back if it was moved
// aside. After any power loss the target thus holds the old file or the
// complete new one once the device has started again, never a part.
#include <string.h>

#include "greetbox.h"
#include "internal.h"

using protocol::CHUNK_BYTES;
using protocol::CHUNK_TIMEOUT_MS;
using protocol::DRAIN_QUIET_MS;
using protocol::MAX_NAME_LEN;
using protocol::MAX_UPLOAD_BYTES;
using protocol::NAME_BUFFER_SIZE;
using protocol::NAME_TIMEOUT_MS;
using protocol::REPLY_FILE_REFUSED;
using protocol::UPLOAD_FILE_PREFIX;
using protocol::UPLOAD_LIMIT_MS;
using protocol::UPLOAD_SLOTS;

namespace {

constexpr size_t PREFIX_LEN = sizeof(UPLOAD_FILE_PREFIX) - 1;
constexpr size_t EXT_LEN = sizeof(protocol::UPLOAD_JOB_EXT) - 1;
static_assert(sizeof(protocol::UPLOAD_CMT_EXT) - 1 == EXT_LEN &&
                  sizeof(protocol::UPLOAD_TMP_EXT) - 1 == EXT_LEN &&
                  sizeof(protocol::UPLOAD_OLD_EXT) - 1 == EXT_LEN,
              "the upload's names are all of one length");
static_assert(UPLOAD_SLOTS >= 1 && UPLOAD_SLOTS <= 10, "one digit a slot");
// The prefix, the slot's digit, the extension.
constexpr size_t LEAF_LEN = PREFIX_LEN + 1 + EXT_LEN;
// A journal name in the root; a name in the folder of a target.
constexpr size_t ROOT_PATH_SIZE = LEAF_LEN + 1;
constexpr size_t PATH_SIZE = NAME_BUFFER_SIZE + LEAF_LEN;

// The upload's file `ext` of `slot`, in the folder of `beside`, or in the
// card's root when that is null.
void slotPath(const char* beside, uint8_t slot, const char* ext, char* out) {
  size_t dirLen = 0;
  if (beside) {
    const char* slash = strrchr(beside, '/');
    dirLen = slash ? static_cast<size_t>(slash - beside) + 1 : 0;
    memcpy(out, beside, dirLen);
  }
  char* p = out + dirLen;
  memcpy(p, UPLOAD_FILE_PREFIX, PREFIX_LEN);
  p += PREFIX_LEN;
  *p++ = static_cast<char>('0' + slot);
  memcpy(p, ext, EXT_LEN + 1);
}

// A slot's journal, in the card's root.
struct Journal {
  char job[ROOT_PATH_SIZE];
  char cmt[ROOT_PATH_SIZE];
  explicit Journal(uint8_t slot) {
    slotPath(nullptr, slot, protocol::UPLOAD_JOB_EXT, job);
    slotPath(nullptr, slot, protocol::UPLOAD_CMT_EXT, cmt);
  }
};

// A slot's files beside a target: the contents as they come, and the old
// file while the new one takes its name.
struct Aside {
  char tmp[PATH_SIZE];
  char old[PATH_SIZE];
  Aside(const char* name, uint8_t slot) {
    slotPath(name, slot, protocol::UPLOAD_TMP_EXT, tmp);
    slotPath(name, slot, protocol::UPLOAD_OLD_EXT, old);
  }
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the target's leaf names one of the upload's own files on the
// card, where case does not count and trailing dots and spaces are dropped.
bool isReservedName(const char* name) {
  const char* slash = strrchr(name, '/');
  const char* leaf = slash ? slash + 1 : name;
  size_t n = strlen(leaf);
  while (n > 0 && (leaf[n - 1] == '.' || leaf[n - 1] == ' ')) --n;
  if (n < PREFIX_LEN) return false;
  for (size_t i = 0; i < PREFIX_LEN; ++i)
    if (lower(leaf[i]) != UPLOAD_FILE_PREFIX[i]) return false;
  return true;
}

// The job's record: the target's name, a zero byte, then the size in four
// bytes, least significant first.
constexpr size_t SIZE_BYTES = 4;

// Writes the job for an upload of `size` bytes to `name`; false when the
// card did not take it whole.
bool writeJob(const char* path, const char* name, uint32_t size) {
  File job = cardOpenWrite(path);
  if (!job) return false;
  uint8_t rec[NAME_BUFFER_SIZE + SIZE_BYTES];
  size_t n = strlen(name) + 1;
  memcpy(rec, name, n);
  for (size_t i = 0; i < SIZE_BYTES; ++i)
    rec[n + i] = static_cast<uint8_t>(size >> (8 * i));
  n += SIZE_BYTES;
  bool ok = cardWrite(job, rec, n) == n;
  cardClose(job);
  if (!ok) cardRemove(path);
  return ok;
}

// The target and size a job records; false when it holds no such record.
bool readJob(const char* path, char* name, uint32_t& size) {
  File job = cardOpenRead(path);
  if (!job) return false;
  // One byte more than the longest record, so that a longer file shows.
  uint8_t rec[NAME_BUFFER_SIZE + SIZE_BYTES + 1];
  size_t got = cardRead(job, rec, sizeof(rec));
  cardClose(job);
  if (got < 2 + SIZE_BYTES || got > sizeof(rec)) return false;
  size_t len = got - SIZE_BYTES - 1;
  if (len > MAX_NAME_LEN || rec[len] != 0 || memchr(rec, 0, len)) return false;
  memcpy(name, rec, len + 1);
  size = 0;
  for (size_t i = 0; i < SIZE_BYTES; ++i)
    size |= static_cast<uint32_t>(rec[len + 1 + i]) << (8 * i);
  return size >= 1 && size <= MAX_UPLOAD_BYTES && !isReservedName(name);
}

// Whether the name holds a file that can be written (a folder or a
// read-only file cannot be opened for writing), and its size.
bool writableFile(const char* path, uint64_t& size) {
  if (!cardExists(path)) return false;
  File f = cardOpenWrite(path);
  if (!f) return false;
  size = f.size();
  cardClose(f);
  return true;
}

// Whether the upload can give a file this name later: a file of its own
// there is removed; a name that something else holds (a folder, or on a
// host folder a FIFO or a link, which the card cannot even see) refuses
// the file that tries it.
bool canTakeName(const char* path) {
  if (cardExists(path)) return cardRemove(path);
  File f = cardOpenWrite(path);
  if (!f) return false;
  cardClose(f);
  return cardRemove(path);
}

// Gives the complete temporary file the target's name. An old file is
// moved aside first, and only one that can be written: a folder or a
// read-only file is never replaced. When the new file cannot take the name
// the old one goes back. True when the target holds the new file.
bool install(const char* name, const Aside& a) {
  bool hadOld = cardExists(name);
  uint64_t size = 0;
  if (hadOld && (!writableFile(name, size) || !cardRename(name, a.old)))
    return false;
  if (cardRename(a.tmp, name)) return true;
  if (hadOld) cardRename(a.old, name);
  return false;
}

// Clears up beside the target once a replace has ended or stopped: the
// temporary file goes, and the old file with it once the target holds the
// new one; otherwise it goes back to its name. True when nothing of the
// upload is left there.
bool tidy(const char* name, const Aside& a) {
  bool clean = !cardExists(a.tmp) || cardRemove(a.tmp);
  if (cardExists(a.old))
    clean = (cardExists(name) ? cardRemove(a.old) : cardRename(a.old, name)) &&
            clean;
  return clean;
}

// Settles one journal file of a slot: a commit marker lets the temporary
// file in, if it holds the whole upload; a job only clears up. The journal
// goes once nothing else of the upload is left; false when it stays (the
// card refused a step, or something that is no file of ours holds the
// name), and the slot is then passed over.
[[gnu::noinline]] bool settle(const char* path, uint8_t slot, bool committed) {
  if (!cardExists(path)) return true;
  char name[NAME_BUFFER_SIZE];
  uint32_t size = 0;
  if (readJob(path, name, size)) {
    Aside a(name, slot);
    uint64_t have = 0;
    if (committed && writableFile(a.tmp, have) && have == size)
      install(name, a);
    if (!tidy(name, a)) return false;
  } else {
    // A record that names no target cannot lead to its folder; the slot's
    // temporary file in the root, where it would be for a target there, is
    // this journal's and goes with it. An old file moved aside stays: its
    // name is lost with the record, its contents are not.
    char tmp[ROOT_PATH_SIZE];
    slotPath(nullptr, slot, protocol::UPLOAD_TMP_EXT, tmp);
    if (cardExists(tmp)) cardRemove(tmp);
  }
  return cardRemove(path);
}

// Starts an upload of `size` bytes to `name` in the first slot whose names
// can all be used: its job is written and its temporary file open in `f`.
// `f` stays closed when no slot can take it (or the card cannot).
[[gnu::noinline]] void startUpload(const char* name, uint32_t size,
                                   uint8_t& slot, File& f) {
  const bool replacing = cardExists(name);
  for (slot = 0; slot < UPLOAD_SLOTS; ++slot) {
    Journal j(slot);
    if (cardExists(j.job) || cardExists(j.cmt)) continue;
    if (!writeJob(j.job, name, size)) continue;
    Aside a(name, slot);
    // A temporary file left without a job would be appended to.
    if ((!cardExists(a.tmp) || cardRemove(a.tmp)) &&
        (replacing ? canTakeName(a.old)
                   : !cardExists(a.old) || cardRemove(a.old))) {
      f = cardOpenWrite(a.tmp);
      if (f) return;
    }
    cardRemove(j.job);
  }
}

// Closes and deletes an unfinished temporary file, and its job.
void abandon(File& f, const char* name, uint8_t slot) {
  if (f) cardClose(f);
  char path[PATH_SIZE];
  slotPath(name, slot, protocol::UPLOAD_TMP_EXT, path);
  cardRemove(path);
  slotPath(nullptr, slot, protocol::UPLOAD_JOB_EXT, path);
  cardRemove(path);
}

// Takes the contents: written to the temporary file while `f` is open,
// dropped once it is not (the device has failed). False when the host fell
// silent or closed the port. Kept out of its caller's frame, as the frames
// below are: its chunk buffer is not live while the card is settled or the
// replace made, and the stack stays small.
[[gnu::noinline]] bool takeContents(File& f, uint32_t size, const char* name,
                                    uint8_t slot) {
  uint8_t chunk[CHUNK_BYTES];
  uint32_t remaining = size;
  uint32_t start = millis();
  while (remaining > 0) {
    uint32_t take = remaining >= CHUNK_BYTES ? CHUNK_BYTES : remaining;
    if (!readExact(chunk, take, CHUNK_TIMEOUT_MS)) {
      if (f) abandon(f, name, slot);
      return false;
    }
    remaining -= take;
    if (!f) continue;  // drop the rest of the contents
    if (cardWrite(f, chunk, take) != take ||
        static_cast<uint32_t>(millis() - start) > UPLOAD_LIMIT_MS)
      abandon(f, name, slot);
  }
  return true;
}

// Gives the complete temporary file of `slot` the target's name, and clears
// up. True when the target holds the new file.
[[gnu::noinline]] bool commit(const char* name, uint8_t slot) {
  Journal j(slot);
  Aside a(name, slot);
  // From the mark on, a start-up finishes the replace; should the card
  // refuse the mark, a start-up undoes it instead.
  bool marked = cardRename(j.job, j.cmt);
  bool replaced = install(name, a);
  // With something of the upload left beside the target, the journal stays
  // for the next start to settle.
  if (tidy(name, a)) cardRemove(marked ? j.cmt : j.job);
  return replaced;
}

// What a header refused for its name's length announced: the name, the
// size, then as many bytes of contents as the size says.
void dropAnnounced(uint16_t nameLen) {
  uint8_t b[SIZE_BYTES];
  if (!readQuietly(nullptr, nameLen, DRAIN_QUIET_MS) ||
      !readQuietly(b, SIZE_BYTES, DRAIN_QUIET_MS))
    return;
  uint32_t size =
      static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
      (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  readQuietly(nullptr, size, DRAIN_QUIET_MS);
}

}  // namespace

void recoverUpload() {
  for (uint8_t slot = 0; slot < UPLOAD_SLOTS; ++slot) {
    Journal j(slot);
    settle(j.cmt, slot, true);
    settle(j.job, slot, false);
  }
}

void cmdWriteFile() {
  // A header read that times out or finds the port closed announced
  // nothing: what the host sends later is read as commands.
  uint16_t n = 0;
  if (!readU16LE(n)) {
    reply(REPLY_FILE_REFUSED);
    return;
  }
  if (n == 0 || n > MAX_NAME_LEN) {
    reply(REPLY_FILE_REFUSED);
    dropAnnounced(n);
    return;
  }
  uint8_t nameBuf[NAME_BUFFER_SIZE];
  if (!readExact(nameBuf, n, NAME_TIMEOUT_MS)) {
    reply(REPLY_FILE_REFUSED);
    return;
  }
  nameBuf[n] = 0;
  uint32_t size = 0;
  if (!readU32LE(size)) {
    reply(REPLY_FILE_REFUSED);
    return;
  }
  if (size == 0 || size > MAX_UPLOAD_BYTES) {
    reply(REPLY_FILE_REFUSED);
    readQuietly(nullptr, size, DRAIN_QUIET_MS);
    return;
  }

  const char* name = reinterpret_cast<const char*>(nameBuf);
  File f;
  uint8_t slot = 0;
  // A zero byte would cut the name short, and the card would take another
  // file for the target. A job left by an earlier upload is settled first.
  if (!memchr(nameBuf, 0, n) && !isReservedName(name)) {
    recoverUpload();
    startUpload(name, size, slot, f);
  }
  // A host that fell silent or left: what it sends later is read as
  // commands.
  if (!takeContents(f, size, name, slot) || !f) {
    reply(REPLY_FILE_REFUSED);
    return;
  }
  cardClose(f);
  reply(commit(name, slot) ? protocol::REPLY_FILE_STORED : REPLY_FILE_REFUSED);
}
