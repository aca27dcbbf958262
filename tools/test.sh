#!/usr/bin/env bash
# The whole test command: installs what is missing, builds the Windows programs and their tests
# with the mingw-w64 cross compiler, builds the portable libraries natively with the sanitizers,
# and runs every test (the Windows ones under Wine).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${KV_BUILD_DIR:-$root/build}"
jobs="${KV_JOBS:-$(nproc)}"

bash "$root/tools/setup-debian.sh"

cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKV_NATIVE=ON -DKV_SANITIZE=ON -DKV_WERROR=ON -DKV_BUILD_BENCH=OFF
cmake --build "$build/native" -j "$jobs"

cmake -S "$root" -B "$build/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DKV_WERROR=ON
cmake --build "$build/windows" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir "$build/native" --output-on-failure -j "$jobs"
# A failed test is a fault to find, not to run again (see docs/building.md).
bash "$root/tools/ctest.sh" "$build/windows" -j "$jobs"
