#!/usr/bin/env bash
# The benchmarks: builds what they need in release mode, runs them, prints
# the table and writes it, with the machine it ran on, the board build's
# figures and those of the firmware on the emulated board, to
# docs/benchmarks.md.
#
# Usage: tools/bench.sh [--build DIR] [--md FILE] [--quick] [--many N]
#                       [--many-only]
#   --build DIR  release build directory (default: build-release)
#   --md FILE    markdown report (default: docs/benchmarks.md)
#   --quick      single short runs, to try the command out
#   --many N     devices at once in the many-devices benchmark (default 256,
#                16 with --quick)
#   --many-only  only the many-devices benchmark; its section of the page is
#                replaced
# Needs the packages tools/setup.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release
md=$root/docs/benchmarks.md
quick=()
many=()
many_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --md) md=$2; shift ;;
    --quick) quick=(--quick) ;;
    --many) many=(--many "$2"); shift ;;
    --many-only) many_only=1 ;;
    *) echo "usage: $0 [--build DIR] [--md FILE] [--quick] [--many N] [--many-only]" >&2; exit 2 ;;
  esac
  shift
done

start=$(date +%s)
echo "== release build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target greetbox-device greetbox \
  pty_link platform_bench upload_bench stream_reader paced_writer
built=$(date +%s)

if [ $many_only = 1 ]; then
  echo "== many devices at once"
  python3 "$root/bench/benchmarks.py" --build "$build" --md "$md" \
    --many-only "${many[@]}" "${quick[@]}"
  echo "build $((built - start)) s, in all $(($(date +%s) - start)) s"
  exit 0
fi

# The board build's figures go on the same page; the toolchain may be absent.
board_md=$build/board-build.md
board_args=(--board-md "$board_md")
echo "== board build"
rm -f "$board_md"
set +e
"$root/tools/board-build.sh" --out "$build/board" --md "$board_md" >/dev/null
status=$?
set -e
if [ $status -eq 77 ]; then
  board_args=(--board-note "Not built in this run: the arm-none-eabi toolchain is not installed (tools/setup.sh installs it).")
elif [ $status -ne 0 ]; then
  board_args=(--board-note "The board build failed in this run (tools/board-build.sh, status $status).")
fi

echo "== benchmarks"
python3 "$root/bench/benchmarks.py" --build "$build" --md "$md" \
  "${board_args[@]}" "${quick[@]}" "${many[@]}"
echo "== analyze beside sox | multimon-ng"
/usr/bin/python3 "$root/bench/analyze_bench.py" --build "$build" --md "$md" \
  "${quick[@]}"
# The firmware on the emulated Cortex-M7 board, appended to the same page.
echo "== emulated board"
if cmake --build "$build" -j"$(nproc)" --target qemu_board greetbox-qemu >/dev/null 2>&1; then
  [ -f "$board_md" ] || board_md=$root/docs/board-build.md
  python3 "$root/host/qemu/measure.py" --runner "$build/host/qemu/greetbox-qemu" \
    --image "$build/platform/qemu-board/greetbox.elf" --card "$root/card" \
    --board-md "$board_md" --md "$build/qemu-board.md" >/dev/null
  { echo; cat "$build/qemu-board.md"; } >>"$md"
else
  printf '\n## The firmware on the emulated Cortex-M7 (QEMU)\n\nNot measured in this run: the emulated board needs arm-none-eabi-g++ and qemu-system-arm (tools/setup.sh installs them).\n' >>"$md"
fi
echo "build $((built - start)) s, in all $(($(date +%s) - start)) s"
