#include "run_outputs.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "paths.h"

namespace device {

namespace {

// The file a path names once links are followed, or for a path that does
// not exist yet, where it would be made; empty when its folder is missing.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  const std::string folder = folderOf(path);
  if (!realpath(folder.c_str(), buf)) return "";
  const size_t slash = path.rfind('/');
  return std::string(buf) + "/" +
         (slash == std::string::npos ? path : path.substr(slash + 1));
}

bool within(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// A name in `folder`, at any depth, of the file `st` describes (a hard link
// of it); empty when it has none there.
std::string nameIn(const std::string& folder, const struct stat& st) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat other {};
    if (lstat(it->path().c_str(), &other) == 0 && S_ISREG(other.st_mode) &&
        other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return it->path().string();
  }
  return "";
}

// Why `out` cannot be written for the card's folder `card`, or empty.
std::string cardClash(const std::string& option, const std::string& out,
                      const std::string& card) {
  const std::string where = resolved(out), folder = resolved(card);
  const std::string why = "; the card is the board's while the scenario runs";
  if (where == folder || within(where, folder))
    return option + " " + out + " is in the card's folder " + card + why;
  struct stat st {};
  if (stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
    if (std::string name = nameIn(card, st); !name.empty())
      return option + " " + out + " is another name of " + name +
             ", a file on the card" + why;
  return "";
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  const std::string ra = resolved(a);
  return !ra.empty() && ra == resolved(b);
}

std::string outputClash(
    const RunInputs& in,
    const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, out] = outputs[i];
    // The open says so when the folder is missing.
    if (out.empty() || resolved(out).empty()) continue;
    if (sameFile(out, in.script))
      return option + " " + out + " would overwrite the script";
    for (const std::string& f : in.sent)
      if (sameFile(out, f))
        return option + " " + out + " would overwrite " + f +
               ", which the script sends";
    for (size_t k = i + 1; k < outputs.size(); ++k)
      if (sameFile(out, outputs[k].second))
        return option + " and " + outputs[k].first + " name the same file " +
               out;
    if (!in.card.empty())
      if (std::string clash = cardClash(option, out, in.card); !clash.empty())
        return clash;
  }
  return "";
}

}  // namespace device
