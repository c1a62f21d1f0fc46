// File upload. The contents go to a temporary file in the target's folder;
// only when every chunk is written and the file closed does it replace the
// target, so a failed upload leaves the old file as it was. When the device
// itself fails once the size was accepted, it still reads and drops the rest
// of the announced contents before answering, so no content byte is ever
// taken for a command.
//
// The card can lose power at any moment of an upload, so each upload keeps
// a job file in the card's root that names its target:
//   UPLOAD_JOB  written before the temporary file (UPLOAD_TMP) is created:
//               the contents are still coming;
//   UPLOAD_CMT  the job file renamed once the temporary file is complete
//               and closed: the replace is under way.
// The replace removes the old file, renames the temporary file to the
// target and last removes the job file. The start-up (and every upload,
// before its own) takes a job file up again: an upload still receiving
// loses its temporary file, a replace under way is finished. After any power
// loss the target thus holds the old file or the complete new one once the
// device has started again, never a part.
#include <string.h>

#include "greetbox.h"
#include "internal.h"

using protocol::CHUNK_BYTES;
using protocol::CHUNK_TIMEOUT_MS;
using protocol::MAX_NAME_LEN;
using protocol::MAX_UPLOAD_BYTES;
using protocol::NAME_BUFFER_SIZE;
using protocol::NAME_TIMEOUT_MS;
using protocol::REPLY_FILE_REFUSED;
using protocol::UPLOAD_CMT;
using protocol::UPLOAD_JOB;
using protocol::UPLOAD_LIMIT_MS;
using protocol::UPLOAD_TMP;

namespace {

// Names the upload keeps for itself; uploads under any of them (in any
// folder) are refused.
constexpr const char* RESERVED[] = {UPLOAD_TMP, UPLOAD_JOB, UPLOAD_CMT};
constexpr size_t LEAF_LEN = sizeof(UPLOAD_TMP) - 1;  // all three alike

// The temporary file of an upload to `name`: in the target's folder.
void tempPathFor(const char* name, char* out) {
  const char* slash = strrchr(name, '/');
  size_t dirLen = slash ? static_cast<size_t>(slash - name) + 1 : 0;
  memcpy(out, name, dirLen);
  memcpy(out + dirLen, UPLOAD_TMP, sizeof(UPLOAD_TMP));
}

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
  if (n != LEAF_LEN) return false;
  for (const char* r : RESERVED) {
    size_t i = 0;
    while (i < n && lower(leaf[i]) == r[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

// Writes the job file for an upload to `name`; false when the card did not
// take it whole.
bool startJob(const char* name) {
  File job = cardOpenWrite(UPLOAD_JOB);
  if (!job) return false;
  size_t n = strlen(name);
  bool ok = cardWrite(job, reinterpret_cast<const uint8_t*>(name), n) == n;
  cardClose(job);
  if (!ok) cardRemove(UPLOAD_JOB);
  return ok;
}

// The target named by a job file; false when it holds no usable name.
bool readJob(const char* path, char* name) {
  File job = cardOpenRead(path);
  if (!job) return false;
  int n = cardRead(job, reinterpret_cast<uint8_t*>(name), NAME_BUFFER_SIZE);
  cardClose(job);
  if (n < 1 || n > MAX_NAME_LEN) return false;
  name[n] = 0;
  return strlen(name) == static_cast<size_t>(n) && !isReservedName(name);
}

// Puts the complete temporary file in the target's place; it can stop at
// any step and run again from the start. True when the target holds the new
// file; otherwise the temporary file is gone. A target that cannot be
// removed (a folder, a read-only file) stays as it was and the rename fails.
bool replaceTarget(const char* name, const char* tmp) {
  if (!cardExists(tmp)) return true;  // renamed before the power went
  if (cardExists(name)) cardRemove(name);
  if (cardRename(tmp, name)) return true;
  cardRemove(tmp);
  return false;
}

// Closes and deletes an unfinished temporary file, and its job file.
void abandon(File& f, const char* tmp) {
  if (f) cardClose(f);
  cardRemove(tmp);
  cardRemove(UPLOAD_JOB);
}

}  // namespace

bool recoverUpload() {
  bool committing = cardExists(UPLOAD_CMT);
  if (!committing && !cardExists(UPLOAD_JOB)) return true;
  char name[NAME_BUFFER_SIZE];
  if (readJob(committing ? UPLOAD_CMT : UPLOAD_JOB, name)) {
    char tmp[sizeof(name) + LEAF_LEN];
    tempPathFor(name, tmp);
    if (committing)
      replaceTarget(name, tmp);
    else
      cardRemove(tmp);
  }
  // The marker goes last: until then a start-up takes the job up again.
  bool clean = !cardExists(UPLOAD_JOB) || cardRemove(UPLOAD_JOB);
  return (!cardExists(UPLOAD_CMT) || cardRemove(UPLOAD_CMT)) && clean;
}

void cmdWriteFile() {
  uint16_t n = readU16LE();
  if (n == 0 || n > MAX_NAME_LEN) {
    reply(REPLY_FILE_REFUSED);
    return;
  }
  uint8_t nameBuf[NAME_BUFFER_SIZE];
  if (!readExact(nameBuf, n, NAME_TIMEOUT_MS)) {
    reply(REPLY_FILE_REFUSED);
    return;
  }
  nameBuf[n] = 0;
  uint32_t size = readU32LE();
  if (size == 0 || size > MAX_UPLOAD_BYTES) {
    reply(REPLY_FILE_REFUSED);
    return;
  }

  const char* name = reinterpret_cast<const char*>(nameBuf);
  char tmp[sizeof(nameBuf) + LEAF_LEN];
  tempPathFor(name, tmp);
  File f;
  // A job left by an earlier upload is settled first: its job file must not
  // stand for this one.
  bool failed = isReservedName(name) || !recoverUpload() || !startJob(name);
  if (!failed) {
    // A temporary file without a job file would be appended to.
    if (cardExists(tmp)) cardRemove(tmp);
    f = cardOpenWrite(tmp);
    failed = !f;
    if (failed) cardRemove(UPLOAD_JOB);
  }

  uint8_t chunk[CHUNK_BYTES];
  uint32_t remaining = size;
  uint32_t start = millis();
  while (remaining > 0) {
    uint32_t take = remaining >= CHUNK_BYTES ? CHUNK_BYTES : remaining;
    if (!readExact(chunk, take, CHUNK_TIMEOUT_MS)) {
      // The host fell silent: what it sends later is read as commands.
      if (!failed) abandon(f, tmp);
      reply(REPLY_FILE_REFUSED);
      return;
    }
    remaining -= take;
    if (failed) continue;  // drop the rest of the contents
    if (cardWrite(f, chunk, take) != take ||
        static_cast<uint32_t>(millis() - start) > UPLOAD_LIMIT_MS) {
      abandon(f, tmp);
      failed = true;
    }
  }
  if (failed) {
    reply(REPLY_FILE_REFUSED);
    return;
  }

  cardClose(f);
  if (!cardRename(UPLOAD_JOB, UPLOAD_CMT)) {
    abandon(f, tmp);
    reply(REPLY_FILE_REFUSED);
    return;
  }
  bool replaced = replaceTarget(name, tmp);
  cardRemove(UPLOAD_CMT);
  reply(replaced ? protocol::REPLY_FILE_STORED : REPLY_FILE_REFUSED);
}
