#!/usr/bin/env bash
# Installs what is needed, builds VANTO three times (plain; with AddressSanitizer
# and UndefinedBehaviorSanitizer; with ThreadSanitizer) and runs every test
# against each build; then runs each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTO_WERROR=ON >/dev/null
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs")
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTO_SANITIZE=ON -DVANTO_WERROR=ON >/dev/null
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTO_TSAN=ON -DVANTO_WERROR=ON >/dev/null
ninja -C build-tsan
# ThreadSanitizer cannot place its shadow memory under the wide address
# randomisation of newer kernels ("unexpected memory mapping"); the tests
# then run without address randomisation.
norandom=()
if ! build-tsan/vanto --version >/dev/null 2>&1; then
  norandom=(setarch "$(uname -m)" -R)
fi
# A data race fails the program that has it (exit status 66), and its report
# is kept in build-tsan/reports, which must stay empty: a program whose exit
# status no test looks at still fails the build.
rm -rf build-tsan/reports && mkdir build-tsan/reports
(cd build-tsan && \
   TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$PWD/reports/tsan" \
   ${norandom[@]+"${norandom[@]}"} ctest --output-on-failure -j "$jobs")
if [ -n "$(ls -A build-tsan/reports)" ]; then
  cat build-tsan/reports/* >&2
  echo "ThreadSanitizer reported the races above" >&2
  exit 1
fi
# The parsers of outside input under libFuzzer, 20 seconds each.
bash tools/fuzz.sh
