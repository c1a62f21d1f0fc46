// A file that the client writes (a recording, a plot) appears whole or not
// at all. Its bytes go to a temporary file beside it, which takes the
// file's name only once everything is written and on the disk; a write that
// fails part way (a full disk) removes the temporary file, so no partial
// output is left and an older file of that name is kept as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace greetbox {

class OutputFile {
 public:
  // Starts the file; check ok() and error(). A path that names a device or
  // a FIFO (/dev/stdout, a pipe) is written straight through, as there is
  // nothing to replace; a symbolic link keeps pointing where it pointed. A
  // file that may be written in a folder that may not is written in place,
  // and removed should that fail.
  explicit OutputFile(const std::string& path);
  // Removes the temporary file unless commit() succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool ok() const { return error_.empty(); }
  // "cannot write PATH: No space left on device" and the like.
  const std::string& error() const { return error_; }
  // Appends bytes; false (and error()) once anything failed.
  bool write(const void* data, size_t n);
  // Flushes the file to the disk and gives it its name; false (and error(),
  // with the temporary file removed) when that fails.
  bool commit();

 private:
  void fail(const char* what, int err);
  void discard();

  std::string path_;      // as the caller named it, for messages
  std::string target_;    // the file that gets replaced (links resolved)
  std::string temp_;      // empty when writing straight through
  bool inPlace_ = false;  // a file written in place, its folder closed
  int fd_ = -1;
  std::string error_;
  bool committed_ = false;
};

// Writes `bytes` to `path` through an OutputFile; false with a message in
// `error` when that fails, leaving nothing behind.
bool writeFileWhole(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error);

}  // namespace greetbox
