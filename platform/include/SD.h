// The SD card in the board's built-in slot, and its files.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define FILE_READ 0
#define FILE_WRITE 1
#define BUILTIN_SDCARD 254

class File {
 public:
  File() : handle_(-1) {}
  // True while the file is open.
  operator bool();
  // Writes at the current position; returns the number of bytes written.
  size_t write(const uint8_t* buf, size_t size);
  // Reads from the current position; the number of bytes read, or on a
  // failure the file system's -1 as a count (SIZE_MAX): a count above `size`
  // is a failure.
  size_t read(void* buf, size_t size);
  // The file's length in bytes.
  uint64_t size();
  // Writes what is outstanding and the directory entry, and releases the
  // handle. The file is complete on the card only after this.
  void close();

 private:
  friend class SDClass;
  explicit File(int handle) : handle_(handle) {}
  // The board's own number for the open file (what it stands for is the
  // board's business); negative when none.
  int handle_;
};

class SDClass {
 public:
  // Mounts the card's first partition; false when no card or volume answers.
  // BUILTIN_SDCARD is the board's own slot; the default is an SPI card's
  // chip select pin.
  bool begin(uint8_t csPin = 10);
  // FILE_WRITE opens for reading and writing, creates the file when missing
  // and places the position at its end.
  File open(const char* filepath, uint8_t mode = FILE_READ);
  // True when the name opens for reading, file or directory.
  bool exists(const char* filepath);
  // Fails when the new name exists.
  bool rename(const char* oldpath, const char* newpath);
  // Deletes a file; fails for a directory or a read-only file.
  bool remove(const char* filepath);
};

extern SDClass SD;
