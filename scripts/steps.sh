# A test command's steps and the table it ends with. Sourced by scripts/test,
# messim/tests/run.sh and scripts/station-kit-test; a script that another one
# runs adds its rows to the outer script's table ($QLN_STEPS_FILE), and only
# the outermost prints it.
#
#   step NAME COMMAND...        runs COMMAND: passed when it exits 0
#   tests NAME COMMAND...       the same for a command that runs tests: pytest
#                               and ctest within it write JUnit XML into
#                               $STEP_REPORTS (pytest_in_step, ctest_in_step
#                               add the options), and the row shows their
#                               passed/failed/skipped counts. A test step
#                               that ran no test fails.
#   skipped NAME REASON         a row for a step that could not run here
#   not_found WHAT              something this machine lacks, listed below
#                               the table
#   nested NAME COMMAND...      runs a script that sources this file too
#   steps_summary               prints the table (outermost script only);
#                               its status is 0 only when no step failed
#
# Within a step's COMMAND: `step_note TEXT` adds TEXT to the row (a fuzz run's
# figures), `step_skip REASON` makes the row "skipped" with that reason when
# COMMAND exits 0 (for a step that finds out only when it runs that it can't).

if [[ -z ${QLN_STEPS_FILE:-} ]]; then
    QLN_STEPS_FILE=$(mktemp -t qln-steps.XXXXXX)
    _steps_owner=1
    trap 'rm -f "$QLN_STEPS_FILE"' EXIT
else
    _steps_owner=
fi
export QLN_STEPS_FILE
_steps_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# This script's own rows start after the rows already there.
_steps_first=$(($(wc -l <"$QLN_STEPS_FILE") + 1))

step_note() { printf '%s; ' "$*" >>"$STEP_NOTE"; }
step_skip() { printf '%s' "$*" >"$STEP_SKIP"; }

# pytest_in_step PYTHON PYTEST-ARGS...: PYTHON -m pytest, writing its JUnit
# XML into the step's reports.
pytest_in_step() {
    local python=$1; shift
    "$python" -m pytest ${STEP_REPORTS:+--junitxml="$(mktemp -p "$STEP_REPORTS" pytest.XXXXXX.xml)"} "$@"
}

# ctest_in_step CTEST-ARGS...: ctest, writing its JUnit XML into the step's
# reports; a build without tests is an error.
ctest_in_step() {
    ctest --no-tests=error ${STEP_REPORTS:+--output-junit "$(mktemp -p "$STEP_REPORTS" ctest.XXXXXX.xml)"} "$@"
}

# _row NAME STATUS PASSED FAILED SKIPPED SECONDS NOTE
_row() {
    local note=${7//$'\n'/ }
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "${note//$'\t'/ }" >>"$QLN_STEPS_FILE"
}

_run_step() { # kind name command...
    local kind=$1 name=$2; shift 2
    printf '\n== %s\n' "$name"
    local work status=passed counts=(- - -) started=$SECONDS note skip
    work=$(mktemp -d -t qln-step.XXXXXX)
    mkdir "$work/reports"
    STEP_REPORTS=$work/reports STEP_NOTE=$work/note STEP_SKIP=$work/skip "$@"
    local rc=$?
    local seconds=$((SECONDS - started))
    note=$(cat "$work/note" 2>/dev/null)
    note=${note%; }
    skip=$(cat "$work/skip" 2>/dev/null)
    if [[ $kind == tests ]]; then
        read -r -a counts < <(python3 "$_steps_lib/steps.py" counts "$work/reports")
        ((${#counts[@]} == 3)) || counts=(0 0 0)
        if ((rc == 0 && counts[0] + counts[1] == 0)) && [[ -z $skip ]]; then
            rc=1
            note="${note:+$note; }it ran no test"
        fi
    fi
    rm -rf "$work"
    if ((rc != 0)); then
        status=failed
        ((rc == 1)) || note="${note:+$note; }exit status $rc"
    elif [[ -n $skip ]]; then
        status=skipped
        note="${note:+$note; }$skip"
    fi
    _row "$name" "$status" "${counts[@]}" "$seconds" "$note"
    [[ $status != failed ]]
}

step() { _run_step step "$@"; }
tests() { _run_step tests "$@"; }

skipped() { # name reason
    printf '\n== %s: skipped, %s\n' "$1" "$2"
    _row "$1" skipped - - - - "$2"
}

not_found() { # what
    printf 'NOT FOUND: %s\n' "$*"
    _row "" not-found - - - - "$*"
}

# steps_failed: status 0 when one of this script's steps has failed so far.
steps_failed() { tail -n +"$_steps_first" "$QLN_STEPS_FILE" | cut -f2 | grep -qx failed; }

# nested NAME COMMAND...: runs a script that sources this file itself (its
# steps become rows of this table); a row of its own only when it fails
# without a failed step to show for it.
nested() {
    local name=$1 before; shift
    before=$(wc -l <"$QLN_STEPS_FILE")
    "$@"
    local rc=$?
    if ((rc != 0)) && ! tail -n +"$((before + 1))" "$QLN_STEPS_FILE" | cut -f2 | grep -qx failed; then
        _row "$name" failed - - - - "exit status $rc"
    fi
    return $rc
}

steps_summary() {
    if [[ -n $_steps_owner ]]; then
        python3 "$_steps_lib/steps.py" table "$QLN_STEPS_FILE"
    fi
    ! steps_failed
}
