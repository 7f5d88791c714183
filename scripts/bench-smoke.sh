#!/usr/bin/env bash
# Builds the release preset's benchmarks (bench/*_bench.cpp) and runs each once, briefly: a smoke
# test that they build, run and measure, not a measurement. BENCH_MIN_TIME overrides the
# per-benchmark time (seconds, default 0.01).
set -euo pipefail
cd "$(dirname "$0")/.."
min_time="${BENCH_MIN_TIME:-0.01}"

benches=()
for f in bench/*_bench.cpp; do
  [ -e "$f" ] || continue
  benches+=("$(basename "$f" .cpp)")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench-smoke: no benchmarks"
  exit 0
fi

cmake --preset release -DZEPHRA_BENCH=ON >/dev/null
cmake --build --preset release --target "${benches[@]}"
for b in "${benches[@]}"; do
  echo "bench-smoke: $b"
  "build/release/bench/$b" --benchmark_min_time="$min_time"
done
echo "bench-smoke: all ${#benches[@]} benchmarks ran"
