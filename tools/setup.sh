#!/usr/bin/env bash
# Installs the Debian packages the project needs (those missing only) and
# builds it; --packages stops after the packages.
# Usage: tools/setup.sh [--sanitize] [BUILD_DIR] | tools/setup.sh --packages
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0 packages_only=0
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi
if [ "${1:-}" = "--packages" ]; then packages_only=1; shift; fi

# A package marked "no-recommends" in the list is installed without the
# packages it only recommends.
missing=() lean=()
while read -r pkg flag; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && continue
  if [ "${flag:-}" = "no-recommends" ]; then lean+=("$pkg"); else missing+=("$pkg"); fi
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
  CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGREETBOX_SANITIZE=ON >/dev/null
else
  build=${1:-$root/build}
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
