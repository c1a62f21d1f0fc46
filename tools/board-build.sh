#!/usr/bin/env bash
# Builds the firmware for the board's processor (i.MX RT1062, a Cortex-M7)
# with the arm-none-eabi toolchain, against the platform's headers, with the
# audio library (platform/audio) and a board stub that only links
# (platform/board). Prints the flash, RAM and stack the firmware costs,
# writes the same report as markdown, and fails when the firmware or the
# audio library pulls in heap allocation, exceptions or RTTI.
#
# Usage: tools/board-build.sh [--self-test] [--out DIR] [--md FILE]
#   --self-test  also build fixtures that break that rule and fail unless the
#                check catches each of them, in its objects and in an image
#   --out DIR    build directory (default: build-board)
#   --md FILE    markdown report (default: docs/board-build.md)
# Exits 77, building nothing, when the toolchain is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-board
md=$root/docs/board-build.md
selftest=0
while [ $# -gt 0 ]; do
  case "$1" in
    --self-test) selftest=1 ;;
    --out) out=$2; shift ;;
    --md) md=$2; shift ;;
    *) echo "usage: $0 [--self-test] [--out DIR] [--md FILE]" >&2; exit 2 ;;
  esac
  shift
done

cxx=arm-none-eabi-g++
cpu=(-mcpu=cortex-m7 -mthumb -mfloat-abi=hard -mfpu=fpv5-d16)
cxxflags=(-Os -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections -std=c++17)
warnings=(-Wall -Wextra -Werror)
ldflags=(-nostartfiles --specs=nano.specs --specs=nosys.specs
  -T "$root/platform/board/imxrt1062.ld" -Wl,--gc-sections -Wl,--no-demangle)
report=(python3 "$root/platform/board/board_report.py")

if ! command -v "$cxx" >/dev/null ||
  [ "$("$cxx" "${cpu[@]}" -print-file-name=nano.specs)" = nano.specs ] ||
  [ "$("$cxx" "${cpu[@]}" -print-file-name=libstdc++_nano.a)" = libstdc++_nano.a ]; then
  echo "board build skipped: the arm-none-eabi toolchain (gcc-arm-none-eabi," \
    "libnewlib-arm-none-eabi, libstdc++-arm-none-eabi-newlib) is not installed;" \
    "tools/setup.sh installs it"
  exit 77
fi

mkdir -p "$out/firmware" "$out/audio" "$out/board" "$out/selftest"
cd "$root"
now() { date +%s.%N; }

# --- The build: each firmware object with its stack use and call graph.
start=$(now)
firmware=() su=() ci=()
for src in firmware/*.cpp; do
  obj=$out/firmware/$(basename "$src" .cpp).o
  "$cxx" "${cpu[@]}" "${cxxflags[@]}" "${warnings[@]}" -Iplatform/include \
    -Ifirmware/protocol -fstack-usage -fcallgraph-info=su -c "$src" -o "$obj"
  firmware+=("$obj") su+=("${obj%.o}.su") ci+=("${obj%.o}.ci")
done
audio=()
for src in platform/audio/*.cpp; do
  obj=$out/audio/$(basename "$src" .cpp).o
  "$cxx" "${cpu[@]}" "${cxxflags[@]}" "${warnings[@]}" -Iplatform/include \
    -Iplatform/board_model -c "$src" -o "$obj"
  audio+=("$obj")
done
board=()
for src in platform/board/*.cpp; do
  obj=$out/board/$(basename "$src" .cpp).o
  "$cxx" "${cpu[@]}" "${cxxflags[@]}" "${warnings[@]}" -Iplatform/include -Iplatform/audio \
    -Iplatform/board_model -c "$src" -o "$obj"
  board+=("$obj")
done
"$cxx" "${cpu[@]}" "${ldflags[@]}" -Wl,-Map="$out/greetbox.map" \
  -o "$out/greetbox.elf" "${board[@]}" "${audio[@]}" "${firmware[@]}"
seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')

# --- The self-test: each fixture must fail the check, alone and linked in.
failed=0
if [ $selftest = 1 ]; then
  for kind in heap exceptions rtti; do
    extra=()
    [ $kind = exceptions ] && extra=(-fexceptions)
    [ $kind = rtti ] && extra=(-frtti)
    fixture=$out/selftest/$kind
    "$cxx" "${cpu[@]}" "${cxxflags[@]}" "${extra[@]}" "${warnings[@]}" \
      -c "platform/board/selftest/$kind.cpp" -o "$fixture.o"
    "$cxx" "${cpu[@]}" "${ldflags[@]}" -Wl,-u,selftest_entry -Wl,-Map="$fixture.map" \
      -o "$fixture.elf" "${board[@]}" "${audio[@]}" "${firmware[@]}" "$fixture.o"
    for what in object image; do
      if [ $what = object ]; then
        args=(--objs "$fixture.o")
      else
        args=(--elf "$fixture.elf" --map "$fixture.map")
      fi
      if found=$("${report[@]}" check "${args[@]}"); then
        echo "self-test FAILED: the check passed the $kind fixture's $what" >&2
        failed=1
      elif ! grep -q "^$kind:" <<<"$found"; then
        echo "self-test FAILED: the $kind fixture's $what was refused, but not for $kind:" >&2
        echo "$found" >&2
        failed=1
      else
        echo "self-test: $kind fixture's $what refused ($(grep -c . <<<"$found") findings), e.g." \
          "$(grep -m1 "^$kind:" <<<"$found")"
      fi
    done
  done
  echo
fi

# --- The report, and the rule on the firmware itself.
mkdir -p "$(dirname "$md")"
status=0
"${report[@]}" report --firmware "${firmware[@]}" --audio "${audio[@]}" --su "${su[@]}" --ci "${ci[@]}" \
  --elf "$out/greetbox.elf" --map "$out/greetbox.map" --md "$md" \
  --toolchain "$cxx $("$cxx" -dumpversion)" \
  --flags "${cpu[*]} ${cxxflags[*]}" --build-seconds "$seconds" || status=$?
echo
echo "markdown report: $md"
if [ $failed = 1 ]; then
  echo "board build: the rule check's self-test failed" >&2
  exit 1
fi
exit $status
