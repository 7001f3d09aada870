#!/usr/bin/env bash
# Builds messim, runs its GoogleTest suites, runs each libFuzzer target
# briefly, the end-to-end tests against the real binary, and then the
# GoogleTest suites and the end-to-end tests again on an ASan+UBSan build and
# on a TSan build, failing on any sanitizer report.
#   messim/tests/run.sh [BUILD_DIR] [PYTHON]
# BUILD_DIR defaults to messim's test build in this checkout (build/messim),
# PYTHON to this checkout's 3.12 venv (.venvs/py312). Every step runs even
# after a failure; it ends with a table of the steps (scripts/steps.sh), or
# adds its rows to the table of the script that runs it. Exits non-zero when
# any step fails.
set -u -o pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"
checkout="$(dirname "$source_dir")"
source "$checkout/scripts/layout.env"
source "$checkout/scripts/steps.sh"
build="${1:-${QLN_BUILD_ROOT:-$checkout/$BUILD_ROOT}/$MESSIM_TEST_BUILD}"
python="${2:-$checkout/$VENVS/py312/bin/python}"
fuzz_seconds="${MESSIM_FUZZ_SECONDS:-20}"
jobs="${MESSIM_JOBS:-$(nproc)}"

# The test build always has its tests: a folder configured without them
# before (by hand, say) gets them back. Optimised (-O2), with line
# tables only (-g1): backtraces and sanitizer reports name file and line,
# and the builds take about a third less time than with full debug info.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
configure_and_build() { # dir cmake-args...
    local dir=$1; shift
    cmake -S "$source_dir" -B "$dir" "${line_tables[@]}" "$@" >/dev/null && cmake --build "$dir" -j"$jobs"
}
with_clang() { CXX=clang++ "$@"; }
unit_tests() { # dir timeout
    ctest_in_step --test-dir "$1" --output-on-failure -j"$jobs" --timeout "$2"
}
end_to_end() { # messim-binary
    MESSIM_BIN="$1" pytest_in_step "$python" -q -p no:cacheprovider "$here/e2e"
}
# The drivers these tests use beyond the project's own test requirements; a
# driver that can't be installed makes its tests skip, with the reason.
e2e_drivers() {
    "$python" -m pip install -q --disable-pip-version-check -r "$here/e2e/requirements.txt" \
        -c "$checkout/tests/constraints.txt" && return
    step_skip "could not install $here/e2e/requirements.txt; those drivers' tests skip"
}

if ! step "messim: build" configure_and_build "$build" \
        -DCMAKE_BUILD_TYPE="${MESSIM_BUILD_TYPE:-RelWithDebInfo}" -DMESSIM_TESTS=ON; then
    steps_summary
    exit 1
fi
tests "messim: GoogleTest suites" unit_tests "$build" 300

fuzz_one() { # target
    local target=$1 corpus log="$fuzz_build/$1.log"
    cmake --build "$fuzz_build" -j"$jobs" --target "$target" || return 1
    corpus="$(mktemp -d)"
    # The target's -max_len and seeds at messim's bounds, when it has them.
    local extra
    read -r -a extra <<<"$("$source_dir/fuzz/fuzz_args.sh" "$target" "$fuzz_build")"
    "$fuzz_build/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" "${extra[@]}" >"$log" 2>&1
    local rc=$?
    rm -rf "$corpus"
    if ((rc != 0)); then
        tail -n 60 "$log"
        return 1
    fi
    step_note "$(awk '/^stat::number_of_executed_units:/ { print $2 " runs" }' "$log")"
}

if command -v clang++ >/dev/null; then
    fuzz_build="$build-fuzz"
    if step "messim: fuzz targets' configure" \
            with_clang cmake -S "$source_dir" -B "$fuzz_build" -DMESSIM_FUZZ=ON -DMESSIM_TESTS=OFF; then
        while read -r target; do
            [[ -n $target ]] && step "messim: fuzz $target (${fuzz_seconds}s)" fuzz_one "$target"
        done <"$fuzz_build/fuzz/targets.txt"
    fi
else
    not_found "clang++: messim's fuzz targets and sanitizer builds need it"
    skipped "messim: fuzzing" "no clang++"
fi

step "messim: end-to-end tests' drivers" e2e_drivers
tests "messim: end-to-end" end_to_end "$build/$MESSIM_PROGRAM"

# A sanitizer build: the GoogleTest suites (which also run its messim
# binary) and the end-to-end tests against its binary. Any report fails the
# run: the runtimes stop at the first one, and the end-to-end tests look for
# reports in messim's log.
sanitized() { # name compile-and-link-flags
    local name=$1 flags=$2 dir="$build-$1"
    step "messim: $name build" with_clang configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMESSIM_TESTS=ON -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        || return
    tests "messim: $name GoogleTest suites" unit_tests "$dir" 600
    tests "messim: $name end-to-end" end_to_end "$dir/$MESSIM_PROGRAM"
}

if command -v clang++ >/dev/null; then
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    sanitized asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    sanitized tsan "-fsanitize=thread"
else
    skipped "messim: sanitizer builds" "no clang++"
fi

steps_summary
