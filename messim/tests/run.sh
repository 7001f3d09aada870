#!/usr/bin/env bash
# Builds messim, runs its GoogleTest suites, runs each libFuzzer target
# briefly, then the end-to-end tests against the real binary.
#   messim/tests/run.sh [BUILD_DIR] [PYTHON]
# BUILD_DIR defaults to build/messim in this checkout, PYTHON to this
# checkout's 3.12 venv (.venvs/py312).
# Exits non-zero when any step fails; every step runs even after a failure.
set -u -o pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"
checkout="$(dirname "$source_dir")"
build="${1:-$checkout/build/messim}"
python="${2:-$checkout/.venvs/py312/bin/python}"
fuzz_seconds="${MESSIM_FUZZ_SECONDS:-20}"
jobs="${MESSIM_JOBS:-$(nproc)}"
failed=()

step() { echo "== $*"; }

step "build ($build)"
if ! cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE="${MESSIM_BUILD_TYPE:-RelWithDebInfo}" \
    || ! cmake --build "$build" -j"$jobs"; then
    echo "messim: the build failed" >&2
    exit 1
fi

step "ctest"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 || failed+=("ctest")

step "fuzz (${fuzz_seconds}s per target)"
if command -v clang++ >/dev/null; then
    fuzz_build="$build-fuzz"
    if CXX=clang++ cmake -S "$source_dir" -B "$fuzz_build" -DMESSIM_FUZZ=ON -DMESSIM_TESTS=OFF >/dev/null; then
        for target in fuzz_packet fuzz_batch; do
            [ -f "$source_dir/fuzz/$target.cpp" ] || continue
            if ! cmake --build "$fuzz_build" -j"$jobs" --target "$target"; then
                failed+=("$target build")
                continue
            fi
            corpus="$(mktemp -d)"
            if ! "$fuzz_build/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
                    -print_final_stats=1 "$corpus" > "$fuzz_build/$target.log" 2>&1; then
                tail -n 60 "$fuzz_build/$target.log"
                failed+=("$target")
            else
                grep -E "^(Done|stat::number_of_executed_units)" "$fuzz_build/$target.log" || true
            fi
            rm -rf "$corpus"
        done
    else
        failed+=("fuzz configure")
    fi
else
    echo "clang++ not found: the fuzz targets need it" >&2
    failed+=("fuzz (no clang++)")
fi

step "end-to-end ($python)"
MESSIM_BIN="$build/src/cli/messim" "$python" -m pytest -q -p no:cacheprovider "$here/e2e" || failed+=("e2e")

if [ "${#failed[@]}" -gt 0 ]; then
    echo "messim tests failed: ${failed[*]}" >&2
    exit 1
fi
echo "messim tests passed"
