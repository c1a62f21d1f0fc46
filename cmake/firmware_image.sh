#!/bin/sh
# Links the firmware's objects into one and moves its initialised data, zeroed
# data and constructor list into sections of their own, so that the simulated
# board, not the program's start, constructs the firmware at each power-up.
# Usage: firmware_image.sh OUT.o OBJCOPY LD OBJ...
set -eu
out=$1 objcopy=$2 ld=$3
shift 3
"$ld" -r -o "$out.tmp" "$@"
renames=$("$objcopy" --version >/dev/null && readelf -SW "$out.tmp" |
  sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' | while read -r s; do
    case "$s" in
      .data.rel.ro*) ;;
      .data|.data.*) printf ' --rename-section %s=firmware_data' "$s" ;;
      .bss|.bss.*) printf ' --rename-section %s=firmware_bss' "$s" ;;
      .init_array) printf ' --rename-section %s=firmware_init' "$s" ;;
    esac
  done)
# shellcheck disable=SC2086
"$objcopy" $renames "$out.tmp" "$out"
rm -f "$out.tmp"
