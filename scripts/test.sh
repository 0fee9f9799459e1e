#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs the whole test suite,
# then again built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the suites whose code runs threads built with ThreadSanitizer
# (docs/testing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh -DMIRVANE_WERROR=ON
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)

cmake -S . -B build-asan -G Ninja -DMIRVANE_WERROR=ON -DMIRVANE_SANITIZE=ON
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 600)

cmake -S . -B build-tsan -G Ninja -DMIRVANE_WERROR=ON -DMIRVANE_TSAN=ON
cmake --build build-tsan -j"$(nproc)"
(cd build-tsan && ctest --output-on-failure -j"$(nproc)" --timeout 600)
