#include "version.h"

#include <string_view>

namespace common {

std::string versionLine(const char* program) {
  std::string commit = kBuildCommit;
  std::string changes;
  if (!commit.empty() && commit.back() == '+') {
    commit.pop_back();
    changes = " with local changes";
  }
  return std::string(program) + " " + kProjectVersion + " (commit " + commit +
         changes + ")";
}

bool askedForVersion(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") return true;
  return false;
}

}  // namespace common
