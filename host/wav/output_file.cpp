#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace greetbox {

namespace fs = std::filesystem;

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
  std::error_code ec;
  // Replacing a link would cut it from the file it names: the file it
  // names is the one to replace.
  if (fs::is_symlink(path, ec)) {
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target_ = resolved.string();
  }
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) fail("create", errno);
    return;
  }
  fs::path dir = fs::path(target_).parent_path();
  if (dir.empty()) dir = ".";
  // Visible, so that one left by a killed client is found, and not named
  // like the outputs themselves (*.wav, *.png).
  std::string pattern =
      (dir / (fs::path(target_).filename().string().substr(0, 200) +
              ".partial-XXXXXX"))
          .string();
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0 && exists && ::access(target_.c_str(), W_OK) == 0) {
    // A file that may be written in a folder that may not: written in
    // place, and removed should that fail part way.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) fail("create", errno);
    inPlace_ = fd_ >= 0;
    return;
  }
  if (fd_ < 0) {
    fail("create", errno);
    return;
  }
  temp_ = pattern;
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  // The mode a plain create would give, or the replaced file's.
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) fail("create", errno);
}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::fail(const char* what, int err) {
  const bool first = error_.empty(), temp = !temp_.empty(), inPlace = inPlace_;
  discard();
  if (!first) return;
  error_ =
      std::string("cannot ") + what + " " + path_ + ": " + std::strerror(err);
  struct stat st {};
  if (temp || (inPlace && ::stat(target_.c_str(), &st) != 0))
    error_ += " (no partial file left behind)";
  else if (inPlace)
    error_ += " (left empty, as its folder may not be written)";
}

void OutputFile::discard() {
  // A file written in place goes; where its folder keeps it, it is emptied.
  if (inPlace_ && ::unlink(target_.c_str()) != 0 && fd_ >= 0)
    (void)!::ftruncate(fd_, 0);
  inPlace_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool OutputFile::write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (ok() && n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fail("write", w < 0 ? errno : ENOSPC);
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

bool OutputFile::commit() {
  if (!ok()) return false;
  if (temp_.empty()) {  // written straight through, or in place
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) fail("write", errno);
    committed_ = ok();
    return ok();
  }
  // On the disk before it takes the name: a crash afterwards must not
  // leave an empty file where the old one was.
  if (::fsync(fd_) != 0) {
    fail("write", errno);
    return false;
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    fail("write", errno);
    return false;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail("write", errno);
    return false;
  }
  temp_.clear();
  committed_ = true;
  return true;
}

bool writeFileWhole(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
  OutputFile out(path);
  if (out.write(bytes.data(), bytes.size()) && out.commit()) return true;
  error = out.error();
  return false;
}

}  // namespace greetbox
