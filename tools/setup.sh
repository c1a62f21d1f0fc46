#!/usr/bin/env bash
# Installs the Debian packages the project needs (those missing only) and
# builds it; --packages stops after the packages. --start installs and
# builds only what the virtual device and the client need (the packages
# marked "start" in tools/packages.txt; the targets greetbox-device and
# greetbox), for ./start's first run.
# Usage: tools/setup.sh [--sanitize] [BUILD_DIR] | tools/setup.sh --packages
#        tools/setup.sh --start [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0 packages_only=0 start=0
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi
if [ "${1:-}" = "--packages" ]; then packages_only=1; shift; fi
if [ "${1:-}" = "--start" ]; then start=1; shift; fi

# Each line of the list: a package and its marks. "start": ./start needs
# it; "no-recommends": installed without the packages it only recommends.
missing=() lean=()
while read -r pkg flags; do
  [ -z "$pkg" ] && continue
  [ $start = 1 ] && [[ " $flags " != *" start "* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && continue
  if [[ " $flags " == *" no-recommends "* ]]; then lean+=("$pkg"); else missing+=("$pkg"); fi
done < <(sed 's/#.*//' "$root/tools/packages.txt")
if [ $((${#missing[@]} + ${#lean[@]})) -gt 0 ]; then
  echo "greetbox: installing ${missing[*]} ${lean[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  install=($sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq)
  [ ${#missing[@]} -gt 0 ] && "${install[@]}" "${missing[@]}" >/dev/null
  [ ${#lean[@]} -gt 0 ] && "${install[@]}" --no-install-recommends "${lean[@]}" >/dev/null
fi
[ $packages_only = 1 ] && exit 0

if [ $sanitize = 1 ]; then
  build=${1:-$root/build-asan}
  CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGREETBOX_SANITIZE=ON \
    -DGREETBOX_TESTS=ON >/dev/null
elif [ $start = 1 ]; then
  build=${1:-$root/build}
  # A build folder that ./test has configured keeps its tests; a new one
  # leaves them out, and the test packages with them.
  tests=()
  [ -f "$build/CMakeCache.txt" ] || tests=(-DGREETBOX_TESTS=OFF)
  cmake -S "$root" -B "$build" -G Ninja "${tests[@]}" >/dev/null
  exec cmake --build "$build" -j"$(nproc)" --target greetbox-device greetbox
else
  build=${1:-$root/build}
  cmake -S "$root" -B "$build" -G Ninja -DGREETBOX_TESTS=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
