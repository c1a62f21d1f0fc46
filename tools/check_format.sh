#!/usr/bin/env bash
# Checks that every C++ file of the repository is as clang-format (with the
# repository's .clang-format) leaves it: prints each file that differs and
# exits 1 when there is one. It first shows that it catches a file that
# differs. Run `clang-format -i FILE` to format a file.
# Usage: tools/check_format.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "formatting check skipped: clang-format is not installed (tools/setup.sh installs it)"
  exit 77
fi

# The self-test: a file that clang-format would change must be caught.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$root/.clang-format" "$tmp/"
printf 'int  main( ){return 0 ;}\n' >"$tmp/unformatted.cpp"
if "$format" --dry-run -Werror "$tmp/unformatted.cpp" 2>/dev/null; then
  echo "self-test FAILED: $format passed a file it would change"
  exit 1
fi

cd "$root"
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z '*.cpp' '*.h')
mapfile -t bad < <("$format" --dry-run "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s: not as clang-format leaves it\n' "${bad[@]}"
  echo "${#bad[@]} files differ from $("$format" --version)"
  exit 1
fi
echo "every C++ file (${#files[@]}) is as $("$format" --version | sed 's/.*version //') leaves it"
