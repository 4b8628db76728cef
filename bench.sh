#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks and runs them all: the encoder
# against memcpy, then the whole converter against import_only (the model read
# and the output files alone) on generated scenes. Prints every ratio with its
# target; exits non-zero when a target is missed.
#     ./bench.sh [--runs N]     (alternating runs per scene, default 5)
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev time python3

runs=5
if [ "${1:-}" = "--runs" ]; then runs=$2; fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVEXALOOM_BENCH=ON -DVEXALOOM_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null

status=0
echo "== encoder alone (texture coordinate, normal and vertex per vertex) against memcpy"
build/bench/bench/encoder_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out=build/bench/encoder.json --benchmark_out_format=json >/dev/null
python3 bench/encoder_ratio.py build/bench/encoder.json || status=1

echo
echo "== whole process: converter against import_only (the model read and the output files alone)"
python3 bench/compare.py build/bench/converter/vexaloom build/bench/bench/import_only build/bench/scenes \
    --runs "$runs" || status=1
exit $status
