#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Tests that cannot run under the sanitizers carry the CTest label
# "nosanitize" and run from a plain build. "./test.sh tsan" runs them under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh locales clang-16 libclang-rt-16-dev lld-16

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
# Some tests read and write numbers under a locale whose decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  if grep -q '^# *de_DE.UTF-8 UTF-8' /etc/locale.gen; then
    $sudo sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  else
    echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen >/dev/null
fi

jobs=$(nproc)
# One more than the cores for the sanitizer build and tests and the plain build: a link or a
# test waiting on its files or a child process leaves its core to the next (on two cores the
# sanitizer tests take about a tenth less time). The fault tests keep to the cores: some time
# how long another thread takes to end the process.
busy=$((jobs + 1))

# A build folder without timings of its own (a clean one) is given those of an earlier run, so
# that CTest starts the longest tests first rather than leave one running alone at the end.
seed_test_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -f "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    grep -v '^#' tools/ctest-costs.txt >"$costs"
  fi
}

# "./test.sh tsan": the same tests under ThreadSanitizer instead (a build of its own).
if [ "${1:-}" = "tsan" ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVILMO_TSAN=ON \
    -DVILMO_SHARED_LIBS=ON -DVILMO_BUILD_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$jobs"
  export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp second_deadlock_stack=1"
  export QT_QPA_PLATFORM=offscreen
  exec ctest --test-dir build/tsan -j"$jobs" --output-on-failure -LE nosanitize
fi

# Both builds are made before any test runs, and at the same time: each keeps the cores busy but
# for a few seconds (its start, waiting on the precompiled headers, and its last links), and
# each configures on one core; side by side they fill each other's gaps (on two cores, about half
# a minute of the run). No test runs beside a build: tests that wait on other processes and on
# their timers failed beside one.
# Both compile each library and each program as one batch (see CMakeLists.txt): a batch parses
# the headers and instantiates the templates its files share once, and a build from nothing
# compiles the libraries in about a seventh less time than in batches of sixteen. It also checks,
# on every run, that each of them still compiles as one batch. (A developer's own builds keep the
# smaller batches, which recompile less after an edit.)
unity=(-DVILMO_UNITY_BATCH_SIZE=0 -DVILMO_TEST_UNITY_BATCH_SIZE=0)

# The module libraries are shared here, so that linking the test programs stays cheap. clang
# compiles this build in about two thirds of g++'s time (the application ships from g++, and the
# plain build below uses it); a folder an earlier g++ configured starts afresh. The benchmarks
# are compiled here too (never run), so that none falls behind the code it measures; the plain
# build, now from clang as well, would take as long over them (measured: about a minute and three
# quarters of compiling either way, the instrumentation a small part of it).
if [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build/asan/CMakeCache.txt; then
  rm -rf build/asan/CMakeCache.txt build/asan/CMakeFiles
fi

# Unoptimised and without sanitizers: the tests labelled "nosanitize" make real faults and need
# no speed, and the build, which takes in the application for the crash end to end, compiles in
# about half the time. Nothing here reads debugging information (crash reports name functions
# from the symbol tables and unwind by the unwind tables, which every build has), and the
# compiler spends about a fifth of its time writing it. clang compiles it, with the libraries'
# one precompiled header, in about two fifths of g++'s time (unoptimised, both give every
# function a frame pointer and its call-frame table; the application ships from g++, and an
# optimised build of it runs these tests too, see the README). Only the programs that hold such
# tests, not a second build of everything. Its output is shown once it has finished.
if [ -f build/plain/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build/plain/CMakeCache.txt; then
  rm -rf build/plain/CMakeCache.txt build/plain/CMakeFiles
fi
mkdir -p build
# A job of its own (a process group), so that it can be stopped when the script ends early.
set -m
{
  cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" \
    "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DVILMO_SANITIZE=OFF -DVILMO_SHARED_LIBS=ON -DVILMO_BUILD_BENCH=OFF "${unity[@]}" >/dev/null &&
    cmake --build build/plain -j"$busy" --target vilmo_nosanitize_tests
} </dev/null >build/plain.log 2>&1 &
plain_build=$!
set +m
trap 'kill -TERM -- "-$plain_build" 2>/dev/null || true' EXIT

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVILMO_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVILMO_SHARED_LIBS=ON -DVILMO_BUILD_BENCH=ON "${unity[@]}" >/dev/null
cmake --build build/asan -j"$busy"

plain_status=0
wait "$plain_build" || plain_status=$?
trap - EXIT
cat build/plain.log
if [ "$plain_status" -ne 0 ]; then
  echo "The plain build failed (exit status $plain_status)." >&2
  exit "$plain_status"
fi

# The leak checker's record of each thread's dynamically loaded thread-local blocks is kept by
# watching the C library's lookups of them, and on this C library it sometimes records an entry
# that points nowhere; the checker then crashes reading it ("Tracer caught signal 11"). Without
# that record the blocks are still scanned: they are heap blocks the thread's own table holds.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
seed_test_costs build/asan
ctest --test-dir build/asan -j"$busy" --output-on-failure -LE nosanitize

if ! ctest --test-dir build/plain -N -L nosanitize | grep -q "Total Tests: 0"; then
  seed_test_costs build/plain
  ctest --test-dir build/plain -j"$jobs" --output-on-failure -L nosanitize
fi
