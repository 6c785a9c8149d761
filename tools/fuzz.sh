#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its seed corpus in fuzz/corpus/<target>/ (which is not changed). An input
# that fails a target is kept in build-fuzz/artifacts/ and fails the run;
# add it to the target's corpus folder as a regression case once mended.
#   FUZZ_SECONDS  seconds per target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTO_FUZZ=ON -DBUILD_TESTING=OFF -DVANTO_WERROR=ON >/dev/null
ninja -C build-fuzz
rm -rf build-fuzz/artifacts build-fuzz/work
mkdir -p build-fuzz/artifacts build-fuzz/work
status=0
for target in build-fuzz/fuzz_*; do
  name=$(basename "$target")
  work="build-fuzz/work/$name"
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "fuzzing $name for ${seconds}s"
  if ! (cd build-fuzz/work && "../$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
          -timeout=10 -artifact_prefix="../artifacts/$name-" "$name" >"$name.log" 2>&1); then
    tail -n 40 "build-fuzz/work/$name.log" >&2
    echo "fuzz target $name failed; the input is in build-fuzz/artifacts/" >&2
    status=1
  else
    grep -E "^Done [0-9]+ runs" "build-fuzz/work/$name.log" || true
  fi
done
exit "$status"
