#!/usr/bin/env bash
# Builds the firmware for a real Teensy 4.0 or 4.1 with Debian's
# arm-none-eabi toolchain against a Teensyduino installation (PJRC's Teensy 4
# core and its Audio, SD, SdFat, SPI, Wire and SerialFlash libraries), the
# way Arduino builds the same sources as a sketch: the same compiler flags
# and defines as the Teensy boards' "Serial + MIDI + Audio" USB type at
# "Faster" (-O2). The core goes into an archive, the libraries and the
# firmware are linked as objects, with the core's linker script.
#
# Writes build-teensy/<board>/greetbox.elf and greetbox.hex and prints the
# image's use of FLASH, ITCM, DTCM and RAM2 against the board's sizes.
#
# Usage: tools/teensy-build.sh [--board teensy40|teensy41] [--teensyduino DIR]
#                              [--out DIR] [--print-config]
#   --board        the board (default: teensy41)
#   --teensyduino  the folder that holds cores/teensy4 and libraries/ (default:
#                  the newest Teensy boards that Arduino's board manager
#                  installed, ~/.arduino15/packages/teensy/hardware/avr/<version>,
#                  then PlatformIO's ~/.platformio/packages/framework-arduinoteensy)
#   --out          build folder (default: build-teensy/<board>)
#   --print-config print the sources, defines and flags of the build, one
#                  "key: value" a line, and stop (needs no toolchain)
# Exit status: 0 built, 1 the build failed, 2 bad usage or something to
# install (the message says what).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
board=teensy41
teensyduino=""
out=""
print_config=0

die_install() {
  echo "teensy-build: $*" >&2
  exit 2
}
usage() {
  echo "usage: $0 [--board teensy40|teensy41] [--teensyduino DIR] [--out DIR] [--print-config]" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --board) [ $# -ge 2 ] || usage; board=$2; shift ;;
    --teensyduino) [ $# -ge 2 ] || usage; teensyduino=$2; shift ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift ;;
    --print-config) print_config=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
  shift
done

case "$board" in
  teensy40) board_define=ARDUINO_TEENSY40 linker_script=imxrt1062.ld ;;
  teensy41) board_define=ARDUINO_TEENSY41 linker_script=imxrt1062_t41.ld ;;
  *) echo "teensy-build: unknown board \"$board\"; the boards are teensy40 and teensy41" >&2; exit 2 ;;
esac
out=${out:-$root/build-teensy/$board}

# --- What is built, and how. platformio.ini and the sketch (firmware/
# firmware.ino) name the same sources and the same USB type.
usb_type=USB_MIDI_AUDIO_SERIAL
libraries=(Audio SD SdFat SPI Wire SerialFlash)
cpu=(-mthumb -mcpu=cortex-m7 -mfloat-abi=hard -mfpu=fpv5-d16)
common=(-g -O2 -ffunction-sections -fdata-sections -nostdlib -MMD)
cppflags=(-std=gnu++17 -fno-exceptions -fpermissive -fno-rtti -fno-threadsafe-statics
  -felide-constructors -Wno-error=narrowing)
firmware_warnings=(-Wall -Wextra -Werror)
firmware_sources=("$root"/firmware/*.cpp)

if [ $print_config = 1 ]; then
  echo "board: $board"
  echo "usb_type: $usb_type"
  echo "board_define: $board_define"
  echo "linker_script: $linker_script"
  echo "libraries: ${libraries[*]}"
  echo "sources: $(cd "$root" && echo firmware/*.cpp)"
  echo "cxxflags: ${cppflags[*]}"
  echo "firmware_warnings: ${firmware_warnings[*]}"
  exit 0
fi

# --- The toolchain: Debian's, with newlib and libstdc++ for the Cortex-M7.
tools_missing=()
for t in arm-none-eabi-gcc arm-none-eabi-g++ arm-none-eabi-ar arm-none-eabi-objcopy arm-none-eabi-objdump; do
  command -v "$t" >/dev/null || tools_missing+=("$t")
done
if [ ${#tools_missing[@]} -eq 0 ]; then
  for lib in libc.a libstdc++.a; do
    [ "$(arm-none-eabi-g++ "${cpu[@]}" -print-file-name=$lib)" = $lib ] && tools_missing+=("$lib")
  done
fi
if [ ${#tools_missing[@]} -gt 0 ]; then
  die_install "the arm-none-eabi toolchain is missing (${tools_missing[*]}): install" \
    "Debian's gcc-arm-none-eabi, libnewlib-arm-none-eabi and" \
    "libstdc++-arm-none-eabi-newlib (sudo apt-get install gcc-arm-none-eabi" \
    "libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib, or tools/setup.sh)"
fi
command -v ninja >/dev/null ||
  die_install "ninja is missing: install Debian's ninja-build (sudo apt-get install ninja-build)"
command -v python3 >/dev/null ||
  die_install "python3 is missing: install Debian's python3 (sudo apt-get install python3)"

# --- Teensyduino: where Arduino's board manager or PlatformIO put it.
is_teensyduino() { [ -f "$1/cores/teensy4/$linker_script" ] && [ -d "$1/libraries" ]; }
looked=()
if [ -n "$teensyduino" ]; then
  is_teensyduino "$teensyduino" ||
    die_install "--teensyduino $teensyduino holds no Teensyduino: it needs cores/teensy4" \
      "(with $linker_script) and libraries/"
else
  arduino_data=${ARDUINO_DIRECTORIES_DATA:-$HOME/.arduino15}
  looked+=("$arduino_data/packages/teensy/hardware/avr/<version>")
  while IFS= read -r dir; do
    if is_teensyduino "$dir"; then teensyduino=$dir; fi
  done < <(ls -d "$arduino_data"/packages/teensy/hardware/avr/*/ 2>/dev/null | sed 's:/$::' | sort -V)
  if [ -z "$teensyduino" ]; then
    pio=${PLATFORMIO_CORE_DIR:-$HOME/.platformio}/packages/framework-arduinoteensy
    looked+=("$pio")
    is_teensyduino "$pio" && teensyduino=$pio
  fi
  [ -n "$teensyduino" ] ||
    die_install "no Teensyduino found (looked in ${looked[*]}): install the Teensy boards" \
      "(Arduino IDE 2: Boards Manager, \"Teensy\"; arduino-cli core install teensy:avr)," \
      "or PlatformIO's teensy platform, or give --teensyduino DIR"
fi
teensyduino=$(cd "$teensyduino" && pwd)
core=$teensyduino/cores/teensy4
for lib in "${libraries[@]}"; do
  [ -d "$teensyduino/libraries/$lib" ] ||
    die_install "Teensyduino at $teensyduino lacks the $lib library ($teensyduino/libraries/$lib)"
done

# Teensyduino's version as its define wants it (1.62 -> 162): from the board
# manager's folder name, or PlatformIO's package (1.162.0 -> 162).
version=$(basename "$teensyduino")
if [[ $version =~ ^1\.([0-9]+) ]]; then
  teensyduino_version=1${BASH_REMATCH[1]}
elif [ -f "$teensyduino/package.json" ] &&
  [[ $(cat "$teensyduino/package.json") =~ \"version\":\ *\"1\.1([0-9]+) ]]; then
  teensyduino_version=1${BASH_REMATCH[1]}
else
  teensyduino_version=162
fi
defs=(-D__IMXRT1062__ -DTEENSYDUINO="$teensyduino_version" -DARDUINO=10819
  -D"$board_define" -DF_CPU=600000000 -D"$usb_type" -DLAYOUT_US_ENGLISH)

# A library's source folder and its sources, as Arduino compiles them: src/
# and everything below it, or (the older layout) the folder itself and its
# utility/ folder.
lib_include() {
  local dir=$teensyduino/libraries/$1
  if [ -d "$dir/src" ]; then echo "$dir/src"; else echo "$dir"; fi
}
lib_sources() {
  local dir=$teensyduino/libraries/$1
  if [ -d "$dir/src" ]; then
    find "$dir/src" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.S' \) | sort
  else
    find "$dir" "$dir/utility" -maxdepth 1 -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.S' \) \
      2>/dev/null | sort
  fi
}

# The core and every library's source folder are on the include path; a
# library of the older layout compiles with its utility/ folder there too.
includes=(-I"$core")
system_includes=(-isystem "$core")
for lib in "${libraries[@]}"; do
  inc=$(lib_include "$lib")
  includes+=(-I"$inc")
  system_includes+=(-isystem "$inc")
done
library_includes=("${includes[@]}")
for lib in "${libraries[@]}"; do
  utility=$teensyduino/libraries/$lib/utility
  [ -d "$teensyduino/libraries/$lib/src" ] || [ ! -d "$utility" ] || library_includes+=(-I"$utility")
done

# --- The build, written for ninja: it compiles what changed, two at a time
# or as many as the machine has.
mkdir -p "$out"
ninja_file=$out/build.ninja
quote() { printf '%q ' "$@"; }
escape() { printf '%s' "$1" | sed 's/\$/$$/g; s/ /$ /g; s/:/$:/g'; }
{
  echo "ninja_required_version = 1.10"
  echo "builddir = $(escape "$out")"
  echo "cpu = $(quote "${cpu[@]}")"
  echo "common = $(quote "${common[@]}") $(quote "${defs[@]}")"
  echo "cppflags = $(quote "${cppflags[@]}")"
  echo "rule cxx"
  echo "  command = arm-none-eabi-g++ \$cpu \$common \$cppflags \$flags -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = C++ \$in"
  echo "rule cc"
  echo "  command = arm-none-eabi-gcc \$cpu \$common \$flags -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = C \$in"
  echo "rule asm"
  echo "  command = arm-none-eabi-gcc \$cpu \$common -x assembler-with-cpp \$flags -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = ASM \$in"
  echo "rule ar"
  echo "  command = rm -f \$out && arm-none-eabi-ar rcs \$out \$in"
  echo "  description = AR \$out"
  echo "rule link"
  echo "  command = arm-none-eabi-gcc -O2 -Wl,--gc-sections,--relax -T$(quote "$core/$linker_script") \$cpu -o \$out \$in -lm -lstdc++"
  echo "  description = LINK \$out"
  echo "rule hex"
  echo "  command = arm-none-eabi-objcopy -O ihex -R .eeprom \$in \$out"
  echo "  description = HEX \$out"

  # Every source as one object; its rule by its extension.
  compile() {  # group source flags...
    local group=$1 src=$2 rule
    shift 2
    case "$src" in
      *.cpp | *.ino) rule=cxx ;;
      *.c) rule=cc ;;
      *.S) rule=asm ;;
    esac
    local obj=$out/obj/$group/${src#"$group_base"/}.o
    echo "build $(escape "$obj"): $rule $(escape "$src")"
    echo "  flags = $(quote "$@")"
    objects+=("$obj")
  }

  objects=()
  group_base=$core
  while IFS= read -r src; do
    compile core "$src" -w "${includes[@]}"
  done < <(find "$core" -maxdepth 1 -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.S' \) | sort)
  core_objects=("${objects[@]}")

  objects=()
  for lib in "${libraries[@]}"; do
    group_base=$teensyduino/libraries/$lib
    while IFS= read -r src; do
      [ -n "$src" ] && compile "lib/$lib" "$src" -w "${library_includes[@]}"
    done < <(lib_sources "$lib")
  done
  group_base=$root/firmware
  for src in "${firmware_sources[@]}"; do
    compile firmware "$src" "${firmware_warnings[@]}" "${system_includes[@]}"
  done
  # The board model's facts that the platform fixes (the audio block and
  # rate), checked against its own headers; the object holds nothing.
  group_base=$root/platform/board
  compile board_model "$root/platform/board/board_model_check.cpp" \
    "${firmware_warnings[@]}" "${system_includes[@]}" -I"$root/platform/board_model"

  core_archive=$out/core.a
  echo "build $(escape "$core_archive"): ar $(for o in "${core_objects[@]}"; do escape "$o"; echo -n ' '; done)"
  echo "build $(escape "$out/greetbox.elf"): link $(for o in "${objects[@]}"; do escape "$o"; echo -n ' '; done) $(escape "$core_archive")"
  echo "build $(escape "$out/greetbox.hex"): hex $(escape "$out/greetbox.elf")"
  echo "default $(escape "$out/greetbox.hex")"
} >"$ninja_file.new"
mv "$ninja_file.new" "$ninja_file"

echo "teensy-build: $board against Teensyduino $teensyduino_version at $teensyduino"
ninja -f "$ninja_file" || { echo "teensy-build: the build failed" >&2; exit 1; }
echo "teensy-build: wrote $out/greetbox.elf and $out/greetbox.hex"
python3 "$root/tools/teensy_image.py" report --board "$board" "$out/greetbox.elf"
