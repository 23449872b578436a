# Sourced by the desktop-check scripts: the run's private folders and environment, the
# pass/fail verdicts, bounded waits, the watchdog that bounds a whole run, and the machine-wide
# lock of the fixed ports. The caller sets HERE (this folder) and FAILED=0 first.

# checks_require TOOL...: skips the run (77) without Xvfb, fails it without one of the tools.
checks_require() {
    command -v Xvfb >/dev/null 2>&1 || { echo "SKIP: Xvfb is not installed"; exit 77; }
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
    done
}

# checks_prepare WORK ARTEFACTS: makes WORK afresh and ARTEFACTS, sets both to absolute paths
# and points every folder the programs use (temporary, runtime, configuration, system dir, the
# X session's) into WORK.
checks_prepare() {
    rm -rf "$1"
    mkdir -p "$1" "$2"
    WORK=$(cd "$1" && pwd)
    ARTEFACTS=$(cd "$2" && pwd)
    export TMPDIR=$WORK/tmp XDG_RUNTIME_DIR=$WORK/runtime XDG_CONFIG_HOME=$WORK/config
    export PRESENDO_SYSTEM_DIR=$WORK/system XS_DIR=$WORK/xsession
    mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$PRESENDO_SYSTEM_DIR"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
    export QT_QPA_PLATFORM=xcb
    # Under the sanitizers, a leak of the system's D-Bus library is not ours to report.
    export LSAN_OPTIONS="suppressions=$HERE/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
}

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; FAILED=1; }
die() { fail "$*"; exit 1; }

now_ms() { date +%s%3N; }
# wait_for SECONDS COMMAND...: polls the command every 0.05 s until it succeeds.
wait_for() {
    local limit=$(( $(now_ms) + $1 * 1000 )); shift
    until "$@"; do
        [ "$(now_ms)" -ge "$limit" ] && return 1
        sleep 0.05
    done
}

# start_watchdog SECONDS: ends the run (so that its EXIT trap cleans up) after SECONDS; sets
# WATCHDOG_PID. Its sleep ends with it, and it holds no descriptor 9 (the port lock), so that
# nothing of this run outlives the run or holds its output or lock.
start_watchdog() {
    local seconds=$1
    (
        trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
        sleep "$seconds" &
        sleeper=$!
        wait "$sleeper"
        echo "FAIL: the checks took longer than $seconds s"
        kill -TERM $$
    ) 9>&- &
    WATCHDOG_PID=$!
}
stop_watchdog() {
    [ -n "${WATCHDOG_PID:-}" ] && kill "$WATCHDOG_PID" 2>/dev/null && wait "$WATCHDOG_PID" 2>/dev/null
}

# take_port_lock: holds the machine-wide lock of the fixed ports on descriptor 9 until the run
# ends; every run of the tests that bind them, in every build tree, takes it first. Read access
# is all a lock needs, so the file of another user's run serves too. A run that cannot open it
# fails rather than share the ports. Close descriptor 9 (9>&-) for every process that may
# outlive the run.
take_port_lock() {
    local lock=/tmp/presendo-e2e-ports.lock
    [ -e "$lock" ] || (umask 022 && : >>"$lock") 2>/dev/null
    if [ -L "$lock" ] || ! exec 9<"$lock"; then
        echo "FAIL: cannot open the port lock $lock"
        exit 1
    fi
    if ! flock -n 9; then
        echo "waiting for another run to free the fixed ports..."
        flock -w 600 9 || { echo "FAIL: the port lock stayed taken for 600 s"; exit 1; }
    fi
}
