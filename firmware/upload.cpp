// File upload. The contents go to a temporary file in the target's folder;
// only when every chunk is written and the file closed does it replace the
// target, so a failed upload leaves the old file as it was. When the device
// itself fails once the size was accepted, it still reads and drops the rest
// of the announced contents before answering, so no content byte is ever
// taken for a command.
#include <string.h>

#include "greetbox.h"
#include "internal.h"

namespace {

constexpr uint16_t MAX_NAME_LEN = 63;
constexpr uint32_t MAX_UPLOAD_BYTES = 16777216UL;  // 16 MiB
constexpr uint16_t CHUNK_SIZE = 512;
constexpr uint16_t NAME_TIMEOUT_MS = 8000;
constexpr uint16_t CHUNK_TIMEOUT_MS = 15000;
constexpr uint16_t UPLOAD_LIMIT_MS = 60000;

// Leaf name of the temporary file; reserved, so uploads under it are refused.
constexpr char UPLOAD_TMP[] = "~greetbox-upload.tmp";

// The temporary file's path: the target's folder, then UPLOAD_TMP.
void tempPathFor(const char* name, char* out) {
  const char* slash = strrchr(name, '/');
  size_t dirLen = slash ? static_cast<size_t>(slash - name) + 1 : 0;
  memcpy(out, name, dirLen);
  memcpy(out + dirLen, UPLOAD_TMP, sizeof(UPLOAD_TMP));
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the target's leaf names the temporary file on the card, where case
// does not count and trailing dots and spaces are dropped.
bool isTempName(const char* name) {
  const char* slash = strrchr(name, '/');
  const char* leaf = slash ? slash + 1 : name;
  size_t n = strlen(leaf);
  while (n > 0 && (leaf[n - 1] == '.' || leaf[n - 1] == ' ')) --n;
  if (n != sizeof(UPLOAD_TMP) - 1) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(leaf[i]) != UPLOAD_TMP[i]) return false;
  return true;
}

// Closes and deletes an unfinished temporary file.
void abandon(File& f, const char* tmp) {
  if (f) cardClose(f);
  cardRemove(tmp);
}

}  // namespace

void cmdWriteFile() {
  uint16_t n = readU16LE();
  if (n == 0 || n > MAX_NAME_LEN) {
    reply('E');
    return;
  }
  uint8_t nameBuf[64];
  if (!readExact(nameBuf, n, NAME_TIMEOUT_MS)) {
    reply('E');
    return;
  }
  nameBuf[n] = 0;
  uint32_t size = readU32LE();
  if (size == 0 || size > MAX_UPLOAD_BYTES) {
    reply('E');
    return;
  }

  const char* name = reinterpret_cast<const char*>(nameBuf);
  char tmp[sizeof(nameBuf) + sizeof(UPLOAD_TMP)];
  tempPathFor(name, tmp);
  File f;
  bool failed = isTempName(name);
  if (!failed) {
    // A temporary file left by an upload cut short would be appended to.
    if (cardExists(tmp)) cardRemove(tmp);
    f = cardOpenWrite(tmp);
    failed = !f;
  }

  uint8_t chunk[CHUNK_SIZE];
  uint32_t remaining = size;
  uint32_t start = millis();
  while (remaining > 0) {
    uint32_t take = remaining >= CHUNK_SIZE ? CHUNK_SIZE : remaining;
    if (!readExact(chunk, take, CHUNK_TIMEOUT_MS)) {
      // The host fell silent: what it sends later is read as commands.
      if (!failed) abandon(f, tmp);
      reply('E');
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
    reply('E');
    return;
  }

  cardClose(f);
  if (cardExists(name)) cardRemove(name);
  if (!cardRename(tmp, name)) {
    cardRemove(tmp);
    reply('E');
    return;
  }
  reply('D');
}
