# Writes OUT, a C++ source that holds the project's version (the VERSION
# file) and the commit the build is made from, with "+" when the work tree
# differs from it. Run at every build; OUT is rewritten only when its text
# changes, so an unchanged commit rebuilds nothing.
# Usage: cmake -DSOURCE_DIR=... -DOUT=... -P version.cmake
file(STRINGS ${SOURCE_DIR}/VERSION version LIMIT_COUNT 1)
set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head)
    set(commit ${head})
    # Without optional locks, so that a build never holds the index while
    # someone commits.
    execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR}
                            diff --quiet HEAD --
                    RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      string(APPEND commit "+")
    endif()
  endif()
endif()
set(text "// Made by cmake/version.cmake at build time.
#include \"version.h\"

namespace common {
const char* const kProjectVersion = \"${version}\";
const char* const kBuildCommit = \"${commit}\";
}  // namespace common
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
