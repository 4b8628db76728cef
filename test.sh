#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build, then one with AddressSanitizer and UndefinedBehaviorSanitizer
# (no recovery, so any finding fails the run). Then runs the fuzz targets for a
# fixed number of inputs, and the corruption run over the fixtures.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev clang libclang-rt-14-dev python3

jobs=$(nproc)

echo "== optimised build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVEXALOOM_TESTS=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== sanitizer build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXALOOM_SANITIZE=ON -DVEXALOOM_TESTS=ON >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== fuzz targets"
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXALOOM_FUZZ=ON \
    -DVEXALOOM_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"
# New inputs go to a scratch directory, never into the committed seeds. Paths are
# absolute: the export target works in a temporary directory of its own.
# An optional third argument is the largest input, 600 bytes by default.
run_fuzzer() {
    local name=$1 runs=$2 maxlen=${3:-600} dir="$PWD/build/fuzz/run-$1"
    rm -rf "$dir" && mkdir -p "$dir/corpus"
    if ! "$PWD/build/fuzz/tests/fuzz/${name}_fuzz" -runs="$runs" -seed=1 -max_len="$maxlen" -timeout=60 \
            -artifact_prefix="$dir/" "$dir/corpus" "$PWD/tests/fuzz/corpus/$name" >"$dir/log" 2>&1; then
        tail -n 60 "$dir/log"
        echo "${name}_fuzz found a fault; the input is in $dir"
        return 1
    fi
    echo "${name}_fuzz: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$dir/log")"
}
run_fuzzer export_mesh 6000
run_fuzzer texture_size 2000000
run_fuzzer fbx_file 600000 1200 # binary records are wordy: its seeds run to 900 bytes
run_fuzzer fbx_scene 300000 3000 # whole scenes: its seeds run to 2,600 bytes
run_fuzzer vertex_chain 200000

echo "== corruption run"
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVEXALOOM_BENCH=ON -DVEXALOOM_TESTS=OFF >/dev/null
cmake --build build/bench -j"$jobs" --target vexaloom import_only
python3 tests/corruption_run.py build/bench/converter/vexaloom build/bench/bench/import_only tests/fixtures \
    build/bench/corruption
