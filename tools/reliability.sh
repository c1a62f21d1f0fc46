#!/usr/bin/env bash
# Reliability runs beyond the unit tests: fuzzing runs seeded with the
# corpora (the device's input, and sound files for the analysis), the device killed during uploads, and a flood of random bytes at
# the device's port. The protocol-step, fault-matrix, power-loss and soak
# tests, and the corpus replay, run with every ./test; --long runs the soak
# again for an hour of device time.
#
# Usage: tools/reliability.sh --short            CI: 60 s fuzzing each, 10 kills,
#                                                10 MB flood
#        tools/reliability.sh --long [PART...]   PART: fuzz (30 min, nice'd,
#                                                one worker), kill (50),
#                                                soak (1 h of device time),
#                                                flood (10 MB); default all
# FUZZ_SECONDS, KILLS, SOAK_MINUTES and FLOOD_MB override the figures;
# GREETBOX_BUILD names the build to use (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:---short}
shift || true
case "$mode" in
  --short) parts=(fuzz kill flood); fuzz_s=60 kills=10 ;;
  --long)
    parts=(fuzz kill soak flood); [ $# -gt 0 ] && parts=("$@")
    fuzz_s=1800 kills=50 soak_min=60 ;;
  *) echo "usage: $0 --short | --long [fuzz|kill|soak|flood]..." >&2; exit 2 ;;
esac
fuzz_s=${FUZZ_SECONDS:-$fuzz_s}
kills=${KILLS:-$kills}
soak_min=${SOAK_MINUTES:-${soak_min:-}}
flood_mb=${FLOOD_MB:-10}
build=${GREETBOX_BUILD:-$root/build}
corpus="$root/tests/reliability/corpus"
failed=0 passed=0

step() { echo "== reliability: $*"; }
result() {
  if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# The suite's own build (greetbox-device, the soak) when it is missing.
need_build() {
  if [ ! -x "$build/host/device/greetbox-device" ] ||
     [ ! -x "$build/tests/reliability/reliability_test" ]; then
    "$root/tools/setup.sh" "$build" >/dev/null
  fi
}

for part in "${parts[@]}"; do
  case "$part" in
    fuzz)
      step "fuzzer build (clang, ASan + UBSan + libFuzzer) in build-fuzz"
      "$root/tools/setup.sh" --packages >/dev/null  # clang among them
      CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREETBOX_FUZZ=ON >/dev/null
      cmake --build "$root/build-fuzz" -j"$(nproc)" --target greetbox_fuzz \
        greetbox_fuzz_sound
      fuzzer="$root/build-fuzz/tests/reliability/greetbox_fuzz"
      work=$(mktemp -d /tmp/greetbox-fuzz-corpus-XXXXXX)
      step "fuzzer: ${fuzz_s} s of fuzzing from the corpus (new inputs in $work)"
      set +e
      nice=()
      [ "$mode" = --long ] && nice=(nice -n 15)
      "${nice[@]}" "$fuzzer" "$work" "$corpus" -max_total_time="$fuzz_s" \
        -max_len=4096 -artifact_prefix="$work/" -print_final_stats=1 \
        > "$work.log" 2>&1
      status=$?
      set -e
      grep -E "^#[0-9]+ +(INITED|DONE)|stat::number_of_executed_units|stat::average_exec_per_sec|ERROR|crash-|Test unit written" "$work.log" || true
      echo "corpus after the run: $(ls "$work" | grep -vc '^crash-\|^leak-\|^timeout-\|^oom-') inputs; log $work.log"
      # A short run that found nothing leaves nothing behind.
      if [ "$status" -eq 0 ] && [ "$mode" = --short ]; then rm -rf "$work" "$work.log"; fi
      result $status
      # Sound files: no header may make the reader or the analysis hang,
      # crash or allocate past 512 MB.
      fuzzer="$root/build-fuzz/tests/reliability/greetbox_fuzz_sound"
      work=$(mktemp -d /tmp/greetbox-fuzz-sound-XXXXXX)
      step "sound fuzzer: ${fuzz_s} s from the sound corpus (new inputs in $work)"
      set +e
      "${nice[@]}" "$fuzzer" "$work" "$root/tests/reliability/sound_corpus" \
        -max_total_time="$fuzz_s" -max_len=65536 -malloc_limit_mb=512 \
        -rss_limit_mb=1024 -timeout=20 -artifact_prefix="$work/" \
        -print_final_stats=1 > "$work.log" 2>&1
      status=$?
      set -e
      grep -E "^#[0-9]+ +(INITED|DONE)|stat::number_of_executed_units|stat::average_exec_per_sec|ERROR|crash-|Test unit written" "$work.log" || true
      if [ "$status" -eq 0 ] && [ "$mode" = --short ]; then rm -rf "$work" "$work.log"; fi
      result $status
      ;;
    kill)
      need_build
      step "$kills kills during real-time uploads"
      set +e
      /usr/bin/python3 "$root/tests/reliability/realtime_reliability.py" \
        "$build/host/device/greetbox-device" kill "$kills"
      result $?
      set -e
      ;;
    soak)
      need_build
      step "soak: $soak_min minutes of device time"
      set +e
      GREETBOX_SOAK_MINUTES=$soak_min "$build/tests/reliability/reliability_test" \
        --gtest_filter='Soak.*'
      result $?
      set -e
      ;;
    flood)
      need_build
      step "flood: $flood_mb MB of random bytes at the port"
      set +e
      /usr/bin/python3 "$root/tests/reliability/realtime_reliability.py" \
        "$build/host/device/greetbox-device" flood "$flood_mb"
      result $?
      set -e
      ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
echo "reliability: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
