#!/usr/bin/env bash
# Installs what the build needs (Debian packages) and builds into build/.
# Usage: scripts/setup.sh [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib ninja-build make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev
          tar cpio diffutils clang libclang-rt-dev mt-st sg3-utils
          gzip libarchive-tools afio pax mbuffer dump e2fsprogs util-linux mount libhbaapi-dev ncompress)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B build -G Ninja "$@"
cmake --build build -j"$(nproc)"
