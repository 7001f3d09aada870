#!/usr/bin/env bash
# Builds messim, runs its GoogleTest suites, runs each libFuzzer target
# briefly, the end-to-end tests against the real binary, and then the
# GoogleTest suites and the end-to-end tests again on an ASan+UBSan build and
# on a TSan build, failing on any sanitizer report.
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
        for target in fuzz_packet fuzz_batch fuzz_session fuzz_channel; do
            [ -f "$source_dir/fuzz/$target.cpp" ] || continue
            if ! cmake --build "$fuzz_build" -j"$jobs" --target "$target"; then
                failed+=("$target build")
                continue
            fi
            corpus="$(mktemp -d)"
            # The target's -max_len and seeds at messim's bounds, when it has them.
            read -r -a extra <<< "$("$source_dir/fuzz/fuzz_args.sh" "$target" "$fuzz_build")"
            if ! "$fuzz_build/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
                    -print_final_stats=1 "$corpus" "${extra[@]}" > "$fuzz_build/$target.log" 2>&1; then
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
# The drivers these tests use beyond the project's own test requirements; a
# driver that can't be installed makes its tests skip, with the reason.
"$python" -m pip install -q --disable-pip-version-check -r "$here/e2e/requirements.txt" \
        -c "$checkout/tests/constraints.txt" || echo "messim: could not install $here/e2e/requirements.txt; those drivers' tests skip" >&2
MESSIM_BIN="$build/src/cli/messim" "$python" -m pytest -q -p no:cacheprovider "$here/e2e" || failed+=("e2e")

# A sanitizer build: the GoogleTest suites (which also run its messim
# binary) and the end-to-end tests against its binary. Any report fails the
# run: the runtimes stop at the first one, and the end-to-end tests look for
# reports in messim's log.
sanitized() { # name compile-and-link-flags
    local name=$1 flags=$2 dir="$build-$1"
    step "$name build ($dir)"
    if ! CXX=clang++ cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null \
        || ! cmake --build "$dir" -j"$jobs"; then
        failed+=("$name build")
        return
    fi
    step "$name ctest"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 || failed+=("$name ctest")
    step "$name end-to-end"
    MESSIM_BIN="$dir/src/cli/messim" "$python" -m pytest -q -p no:cacheprovider "$here/e2e" || failed+=("$name e2e")
}

if command -v clang++ >/dev/null; then
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    sanitized asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    sanitized tsan "-fsanitize=thread"
else
    echo "clang++ not found: the sanitizer builds need it" >&2
    failed+=("sanitizers (no clang++)")
fi

if [ "${#failed[@]}" -gt 0 ]; then
    echo "messim tests failed: ${failed[*]}" >&2
    exit 1
fi
echo "messim tests passed"
