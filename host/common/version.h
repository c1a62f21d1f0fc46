// The project's version and the commit a program was built from, as
// --version prints them.
#pragma once

#include <string>

namespace common {

// From the VERSION file, and the commit's short hash ("unknown" outside a
// git work tree) with "+" when the work tree held changes.
extern const char* const kProjectVersion;
extern const char* const kBuildCommit;

// "greetbox 0.1.0 (commit 0173add1b2c3)"
std::string versionLine(const char* program);

// True when an argument is --version, which every program answers before
// anything else.
bool askedForVersion(int argc, const char* const* argv);

}  // namespace common
