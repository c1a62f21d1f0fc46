#!/usr/bin/env bash
# clang-tidy's checks (the repository's .clang-tidy: bugprone, with its
# exceptions explained there) over firmware/, platform/ and host/: the
# host build's files from its compilation database, and the files only the
# board's toolchain builds (the emulated board, the board build's stub) for
# the Cortex-M7 against newlib's headers. Prints each warning and exits 1
# when there is one.
# Usage: tools/tidy.sh [BUILD_DIR]   (default: build, configured by tools/setup.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$tidy" ] || [ -z "$runner" ]; then
  echo "tidy skipped: clang-tidy is not installed (tools/setup.sh installs it)"
  exit 77
fi
[ -f "$build/compile_commands.json" ] ||
  { echo "tidy: no $build/compile_commands.json; run tools/setup.sh first" >&2; exit 2; }
cd "$root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

"$runner" -clang-tidy-binary "$tidy" -p "$build" -j "$(nproc)" -quiet \
  "$root/(firmware|platform|host)/" >"$log" 2>&1 || true

gcc=$(dirname "$(arm-none-eabi-g++ -print-libgcc-file-name 2>/dev/null)")
arm=/usr/lib/arm-none-eabi/include
if [ -d "$gcc" ] && [ -d "$arm" ]; then
  version=$(basename "$gcc")
  for f in platform/qemu/*.cpp platform/board/*.cpp; do
    "$tidy" -quiet "$f" -- --target=arm-none-eabi -mcpu=cortex-m7 -mthumb \
      -mfloat-abi=hard -mfpu=fpv5-d16 -std=c++17 -fno-exceptions -fno-rtti \
      -nostdinc -nostdinc++ -isystem "$arm/c++/$version" \
      -isystem "$arm/c++/$version/arm-none-eabi/thumb/v7e-m+dp/hard" \
      -isystem "$gcc/include" -isystem "$gcc/include-fixed" -isystem "$arm" \
      -Iplatform/qemu -Iplatform/include -Iplatform/board_model \
      -Iplatform/audio -Ifirmware -Ifirmware/protocol >>"$log" 2>&1 || true
  done
else
  echo "tidy: the board's toolchain is missing: the emulated board's files left out"
fi

warnings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E ': (warning|error): ' | sort -u || true)
if [ -n "$warnings" ]; then
  echo "$warnings"
  echo "$(echo "$warnings" | wc -l) warnings"
  exit 1
fi
echo "clang-tidy: no warnings in firmware/, platform/ and host/"
