#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang in build/fuzz, runs each over its
# seed corpus (fuzz/corpus/<name>/), then fuzzes each for a short, bounded time.
# FUZZ_SECONDS sets the bounded run per target (default 20); FUZZ_SEED its seed (default 1, so CI
# runs are repeatable). A slow target gets at least twice the time its seed pass took, so the
# bounded run gets through its corpus and still fuzzes. New inputs the fuzzer finds go to a
# scratch folder per target, all under one folder that is removed when the script ends however
# it ends, so the committed corpus is never changed by a run and nothing is left behind.
# Warnings are errors here as in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
seconds="${FUZZ_SECONDS:-20}"

targets=()
for f in fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  targets+=("$(basename "$f" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets"
  exit 0
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEPHRA_FUZZ=ON -DZEPHRA_BENCH=OFF -DZEPHRA_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
scratchRoot="$(mktemp -d)"
trap 'rm -rf "$scratchRoot"' EXIT
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  corpus="fuzz/corpus/$t"
  scratch="$scratchRoot/$t"
  mkdir "$scratch"
  if [ -d "$corpus" ]; then
    echo "fuzz-smoke: $t over its seed corpus"
    started=$SECONDS
    "$bin" -runs=0 "$corpus"
    budget=$(( (SECONDS - started + 1) * 2 ))
    [ "$budget" -gt "$seconds" ] || budget=$seconds
    echo "fuzz-smoke: $t for ${budget}s"
    "$bin" -max_total_time="$budget" -seed="${FUZZ_SEED:-1}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$scratch" "$corpus"
  else
    echo "fuzz-smoke: $t has no seed corpus in $corpus"
    "$bin" -max_total_time="$seconds" -seed="${FUZZ_SEED:-1}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$scratch"
  fi
  rm -rf "$scratch"
done
echo "fuzz-smoke: all ${#targets[@]} fuzz targets ran clean"
