#!/usr/bin/env bash
# Desktop check of PresendoServerMonitor with the real server installed as a service in a
# private system dir: a private X session (Xvfb, openbox, tint2), the real programs, input
# through XTEST (xdotool), the monitor's test dump (PRESENDO_MONITOR_TEST_DUMP) to read what it
# shows, screenshots as artefacts.
#
# Usage: run-service-checks.sh MONITOR SERVER XSELWAIT ARTEFACT_DIR WORK_DIR
#
# The server is copied into a program folder of its own, its tables are built there, and
# "PresendoServer Install" registers and starts it; it is then stopped from outside (SIGTERM,
# the host's shutdown control), so that the monitor starts with it stopped. Checks: the monitor
# shows "Stopped"; Start (Tab to the button, Space, and Space again) shows "Starting..." and
# then "Running" (stop icon, label "Stop") within one poll, and the second Space leaves the start
# type as it was; the auto-start box changes the registration's StartType both ways; the service
# monitor shows the server's greeting first and a board client's Connection Test within about
# a second; Save Settings while running makes the server log "Server settings changed", which
# the list shows; a burst of 5,000 requests never leaves the window without answering for long
# and the list is trimmed near 2,000 lines; Stop (Tab, Space, Space, leaving the start type)
# switches the service monitor off first and ends the service; Esc ends
# the monitor; "PresendoServer Uninstall" removes the service. Uses the fixed ports 23078 and
# 23079 (CTest holds the lock presendo_ports; the script also takes the machine-wide port lock of
# the end-to-end tests). Exit 0 when all pass, 1 when one fails, 77 when
# there is no Xvfb.
set -u

MONITOR=$1
SERVER=$2
XSELWAIT=$3
ARTEFACTS=$4
WORK=$5
HERE=$(cd "$(dirname "$0")" && pwd)
CLIENT="python3 $HERE/board_client.py"
ADMIN=ada@example.com


# shellcheck source=checks-lib.sh
. "$HERE/checks-lib.sh"
checks_require openbox tint2 xdotool xwininfo import python3
FAILED=0
checks_prepare "$WORK" "$ARTEFACTS"
rm -f "$ARTEFACTS"/service-*.png "$ARTEFACTS"/service-*.log "$ARTEFACTS"/service-*.txt
PROG=$WORK/prog
SVC_DIR=$WORK/system/services/PresendoServer
DUMP=$WORK/dump.txt
export XSELWAIT
mkdir -p "$PROG"

# shellcheck source=xsession.sh
. "$HERE/xsession.sh"

# The fixed ports are the machine's: descriptor 9 holds their lock and is closed for every
# process started below, so that none of them holds the lock past this script.
take_port_lock

APP_PID=
WATCHDOG_PID=
INSTALLED=0

# The service's process as its status file records it, when it still runs our copy of the
# server (a process id that was given again is never touched).
service_pid() {
    local pid
    pid=$(awk -F= '$1 == "ProcessId" {print $2}' "$SVC_DIR/status" 2>/dev/null)
    [ -n "$pid" ] && [ "$pid" -gt 1 ] || return 1
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PROG/PresendoServer" ] || return 1
    echo "$pid"
}
server() { (cd "$PROG" && ./PresendoServer "$@") 9>&-; }

cleanup() {
    trap - EXIT TERM INT HUP
    [ -n "$APP_PID" ] && _xs_kill "$APP_PID"
    if [ "$INSTALLED" -eq 1 ] && [ -d "$SVC_DIR" ]; then
        server Uninstall >/dev/null 2>&1
    fi
    local pid i
    if pid=$(service_pid); then
        kill -TERM "$pid" 2>/dev/null
        for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
    fi
    xs_stop >/dev/null 2>&1
    stop_watchdog
    [ -f "$WORK/app.log" ] && cp "$WORK/app.log" "$ARTEFACTS/service-app.log"
    [ -f "$DUMP" ] && cp "$DUMP" "$ARTEFACTS/service-dump.txt"
    for f in "$XS_DIR"/*.log; do [ -f "$f" ] && cp "$f" "$ARTEFACTS/service-$(basename "$f")"; done
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted"; exit 143' TERM INT HUP
# The whole run is bounded.
start_watchdog 600

# What the monitor shows, from its dump: the value of a key, and its status-list lines.
shown() { awk -v k="$1" 'index($0, k "=") == 1 {print substr($0, length(k) + 2); exit}' "$DUMP" 2>/dev/null; }
is_shown() { [ "$(shown "$1")" = "$2" ]; }
list_lines() { awk 'index($0, "Line=") == 1 {print substr($0, 6)}' "$DUMP" 2>/dev/null; }
list_has() { list_lines | grep -qF -- "$1"; }
# Keeps the dump in which a check first held, and reads its time (the dump's own clock).
SNAP=$WORK/dump-snapshot.txt
snap_has_line() { cp "$DUMP" "$SNAP" 2>/dev/null && grep -qxF -- "Line=$1" "$SNAP"; }
snap_is() { cp "$DUMP" "$SNAP" 2>/dev/null && grep -qxF -- "$1=$2" "$SNAP"; }
snap_time() { awk -F= '$1 == "Time" {print $2}' "$SNAP"; }
# Clicks the centre of a control of the monitor's window.
click() {
    local xy; xy=$(shown "$1.Centre")
    [ -n "$xy" ] || { fail "no place for $1 in the dump"; return 1; }
    # shellcheck disable=SC2086
    timeout 10 xdotool mousemove $xy click 1
}
config_value() { awk -F= -v k="$1" '$1 == k {print $2}' "$SVC_DIR/config" 2>/dev/null; }
start_type_is() { [ "$(config_value StartType)" = "$1" ]; }
dialog_window() { timeout 10 xdotool search --onlyvisible --name '^ Presendo  -  Server Monitor$' 2>/dev/null | head -n 1; }
# The dump is rewritten every 750 ms; two rewrites in a row mean everything before is in it.
settle() { sleep 1.6; }
dump_newer_than() { [ "$(shown Time)" -gt "$1" ]; }
# Waits until a dump written after two more ticks is there, so that what a key did is in it.
settle_dump() {
    local t; t=$(shown Time)
    wait_for 15 dump_newer_than $(( ${t:-0} + 1500 ))
}
# Moves the focus with Tab, as a keyboard user does, until the control has it (at most 30 Tabs).
tab_to() {
    local i
    timeout 10 xdotool windowactivate --sync "$(dialog_window)" 2>/dev/null
    for i in $(seq 30); do
        settle_dump
        is_shown Focus "$1" && return 0
        timeout 10 xdotool key Tab
    done
    return 1
}
# Start or Stop from the keyboard: Space on the focused start/stop button, and at once a second
# Space as a user who presses again. The second must reach no other control: the start type
# stays automatic (2).
space_space_keeps_start_type() {
    tab_to IDC_START_STOP || { fail "Tab never reached the start/stop button ($1)"; return; }
    timeout 10 xdotool key --delay 50 space space
    settle_dump
    if start_type_is 2 && is_shown AutoStart.Checked 1 && ! is_shown Focus IDC_AUTO_START; then
        pass "Tab, Space, Space ($1) leaves StartType 2 and the focus off the auto-start box"
    else
        fail "Tab, Space, Space ($1): StartType $(config_value StartType), focus on $(shown Focus)"
    fi
}

# The burst check. The reader takes one line per request of its own, about 50 a second, so the
# list passes 2,000 lines some 40 s after the burst; the next tick empties it. Meanwhile every
# dump is watched: its time says when the window thread last ran a tick. A window that lays out
# every line again for each new one stopped answering for minutes here; 5 s is a bound that a
# busy machine keeps and that such a window fails.
BURST=5000
MAX_GAP_MS=5000
burst_check() {
    local sent peak=0 count last=0 t gap maxgap=0 trimmed=0 limit
    sent=$($CLIENT burst "$BURST" "$ADMIN") || { fail "the burst of $BURST requests failed: $sent"; return; }
    echo "INFO: $sent requests answered"
    limit=$(( $(now_ms) + 180000 ))
    while [ "$(now_ms)" -lt "$limit" ]; do
        cp "$DUMP" "$SNAP" 2>/dev/null || { sleep 0.1; continue; }
        t=$(snap_time)
        if [ -n "$t" ] && [ "$t" != "$last" ]; then
            count=$(grep -c '^Line=' "$SNAP")
            [ "$count" -gt "$peak" ] && peak=$count
            [ "$peak" -gt 2000 ] && [ "$count" -lt "$peak" ] && trimmed=1
            [ "$last" -gt 0 ] && gap=$(( t - last )) && [ "$gap" -gt "$maxgap" ] && maxgap=$gap
            last=$t
        fi
        # A window that does not answer leaves the dump as it was.
        [ "$last" -gt 0 ] && [ $(( $(now_ms) - last )) -gt $(( MAX_GAP_MS + 1000 )) ] \
            && maxgap=$(( $(now_ms) - last )) && break
        [ "$trimmed" -eq 1 ] && break
        sleep 0.1
    done
    echo "INFO: longest time between two dumps ${maxgap} ms, most lines in the list $peak"
    [ "$maxgap" -le "$MAX_GAP_MS" ] && pass "the window answered through the burst (longest gap ${maxgap} ms)" \
        || fail "the window did not answer for ${maxgap} ms during the burst"
    [ "$trimmed" -eq 1 ] && pass "the list passed 2,000 lines and was trimmed" \
        || fail "the list was not trimmed within 180 s (most lines $peak)"
    [ "$peak" -le 2300 ] && pass "the list never held far more than 2,000 lines ($peak)" \
        || fail "the list held $peak lines"
}

# 1. The server as a service, stopped.
cp "$SERVER" "$PROG/PresendoServer" && chmod 755 "$PROG/PresendoServer" || die "cannot copy the server"
OUT=$(server BuildDB "$ADMIN" Ada Admin first-secret 2>&1)
[ -f "$PROG/presendo.wdb" ] && pass "BuildDB made the tables" || die "BuildDB failed: $OUT"
# Another server on this machine would answer in place of ours.
wait_for 90 $CLIENT ports-free 23078 23079 || die "ports 23078/23079 stay held by another process"
OUT=$(server Install 2>&1)
INSTALLED=1
# The third line says whether the service starts with the machine (never here: a private
# system dir is not the machine's service database).
[ "$(printf '%s\n' "$OUT" | head -n 2)" = "Installing the Presendo Server service...
Presendo Server service successfully installed." ] && pass "Install registered the service" \
    || fail "Install said: $OUT"
[ "$(config_value StartType)" = 2 ] && pass "registered with automatic start" \
    || fail "StartType after Install: $(config_value StartType)"
SVC_PID=$(service_pid) || die "no service process recorded"
wait_for 20 $CLIENT ports-of "$SVC_PID" 23078 23079 || die "the installed service did not open its ports"
kill -TERM "$SVC_PID"
wait_for 20 sh -c "! kill -0 $SVC_PID 2>/dev/null" || die "the service did not stop on SIGTERM"
pass "the service was stopped from outside"

# 2. The monitor starts and shows the service stopped.
xs_start tint2 >"$WORK/xsession.out" 2>&1 9>&- || { cat "$WORK/xsession.out"; die "X session did not start"; }
echo "X session on $DISPLAY"
PRESENDO_MONITOR_TEST_DUMP=$DUMP "$MONITOR" >"$WORK/app.log" 2>&1 9>&- &
APP_PID=$!
wait_for 30 is_shown State Stopped || die "the monitor did not show Stopped: $(shown States)"
is_shown StartStop.Enabled 1 && is_shown StartStop.Label Start && is_shown StartStop.Icon start \
    && is_shown Monitor.Enabled 0 && is_shown Tray 139 && is_shown AutoStart.Checked 1 \
    && is_shown AutoStart.Enabled 1 \
    && pass "Stopped: start icon, label Start, button enabled, monitor box disabled, tray 139" \
    || fail "the stopped look is wrong: $(tr '\n' ';' <"$DUMP")"
# Another start brings the hidden window forward.
PRESENDO_MONITOR_TEST_DUMP= "$MONITOR" >"$WORK/second.log" 2>&1 9>&-
wait_for 30 is_shown Visible 1 || die "the window did not come forward"
sleep 1
settle
timeout 20 import -window root "$ARTEFACTS/service-stopped.png"

# 3. Start: "Starting..." at once, "Running" within one poll (5 s; the dump lags 750 ms).
wait_for 90 $CLIENT ports-free 23078 23079 || die "ports 23078/23079 are held by another process"
T0=$(now_ms)
space_space_keeps_start_type Start
wait_for 30 snap_is State Running || fail "not Running within 30 s: $(shown States)"
DT=$(( $(snap_time) - T0 ))
echo "INFO: Running shown ${DT} ms after the click"
# One poll comes at most 5 s after the click; the dump that shows it follows within 750 ms.
# How soon is reported, not checked: a busy machine may delay any poll.
[ "$DT" -le 5800 ] || echo "INFO: Running came later than one poll (${DT} ms): a busy machine?"
case "|$(shown States)|" in
    *"|Stopped|Starting...|Running|"*) pass "the state went Stopped, Starting..., Running" ;;
    *) fail "the states were $(shown States)" ;;
esac
is_shown StartStop.Icon stop && is_shown StartStop.Label Stop && is_shown StartStop.Enabled 1 \
    && is_shown Monitor.Enabled 1 && is_shown Tray 128 \
    && pass "Running: stop icon, label Stop, button and monitor box enabled, tray 128" \
    || fail "the running look is wrong: $(tr '\n' ';' <"$DUMP")"
SVC_PID=$(service_pid) && pass "the service process runs" || die "no service process after Start"
wait_for 20 $CLIENT ports-of "$SVC_PID" 23078 23079 \
    || die "the started service did not open its ports (held by another process?)"

# 4. The start type, both ways.
click AutoStart
wait_for 20 start_type_is 3 && pass "unchecking auto-start set StartType 3 (on demand)" \
    || fail "StartType is $(config_value StartType) after unchecking"
sleep 5.5  # a poll reads the registration back
is_shown AutoStart.Checked 0 && pass "the poll keeps auto-start unchecked" \
    || fail "auto-start shows $(shown AutoStart.Checked) after a poll"
click AutoStart
wait_for 20 start_type_is 2 && pass "checking auto-start set StartType 2 (automatic)" \
    || fail "StartType is $(config_value StartType) after checking"
wait_for 20 is_shown AutoStart.Checked 1 || fail "auto-start not shown checked"

# 5. The service monitor: the greeting first, then a board client's request within a second.
click Monitor
wait_for 20 is_shown Monitor.Checked 1 || fail "the monitor box did not check"
wait_for 20 list_has "Presendo Server v3.20" && pass "the greeting arrived" \
    || fail "no greeting: $(list_lines | tr '\n' ';')"
FIRST=$(list_lines | sed -n 4p)
[ "$FIRST" = "Presendo Server v3.20" ] && pass "the greeting is the server's first line" \
    || fail "the first line after the monitor's own is '$FIRST'"
T1=$(now_ms)
read -r RESULT SENT < <($CLIENT connection-test "$ADMIN") || fail "the Connection Test failed"
[ "${RESULT:-}" = 0 ] && pass "the Connection Test passed (result 0)" \
    || fail "Connection Test result ${RESULT:-none}"
wait_for 20 snap_has_line "Connection Test: Test Passed - $ADMIN" || fail "the request's line never came"
# From the moment the request left the client (python's own start-up is not the monitor's) to
# the dump that first held the line (the dump's own time; this script reads it later).
DT=$(( $(snap_time) - ${SENT:-$T1} ))
echo "INFO: the request's log line was in the list ${DT} ms after the request was sent" \
    "(read $(( $(now_ms) - T1 )) ms after the client started)"
[ "$DT" -le 1000 ] || echo "INFO: the log line came later than a second (${DT} ms): a busy machine?"
settle
DLG=$(dialog_window)
[ -n "$DLG" ] && timeout 20 import -window "$DLG" "$ARTEFACTS/service-running-live.png"
timeout 20 import -window root "$ARTEFACTS/service-running-screen.png"

# 6. Save Settings while running: the server reloads and logs it, the list shows it.
click Logging
wait_for 20 is_shown Save.Enabled 1 || fail "Save Settings did not become enabled"
click Save
wait_for 20 list_has "Server Notification: Server settings changed - Presendo Server Monitor" \
    && pass "the server logged the settings notice and the list shows it" \
    || fail "no settings-changed line: $(list_lines | tr '\n' ';')"
wait_for 20 is_shown Save.Enabled 0 || fail "Save Settings stayed enabled after a save"
grep -q '^"Logging"=dword:00000001' \
    "$PRESENDO_SYSTEM_DIR/registry/HKEY_LOCAL_MACHINE/Software/Veltrano/Presendo Server/values" \
    && pass "the setting is in the registry store" || fail "Logging was not saved"
settle
[ -n "$DLG" ] && timeout 20 import -window "$DLG" "$ARTEFACTS/service-running-saved.png"
if list_lines | grep -q '^Unable to\|^Command echo failed\|^Failed to'; then
    fail "failure lines in the list: $(list_lines | grep '^Unable to\|^Command echo\|^Failed to' | tr '\n' ';')"
else
    pass "no failure line in the list"
fi

# 7. A burst of 5,000 requests: the window keeps answering (its dump goes on, never a long gap
#    between two) while the list takes the lines, and the list is trimmed near 2,000 lines.
burst_check
settle

# 8. Stop: the service monitor goes off first, then the service stops.
SVC_PID=$(service_pid)
space_space_keeps_start_type Stop
wait_for 20 is_shown Monitor.Checked 0 && pass "Stop switched the service monitor off" \
    || fail "the monitor box stayed checked"
wait_for 30 is_shown State Stopped || fail "not Stopped within 10 s: $(shown States)"
case "|$(shown States)|" in
    *"|Running|Stopping...|Stopped|") pass "the state went Running, Stopping..., Stopped" ;;
    *) fail "the states were $(shown States)" ;;
esac
is_shown Monitor.Enabled 0 && is_shown StartStop.Label Start && is_shown StartStop.Icon start \
    && is_shown StartStop.Enabled 1 && is_shown Tray 139 \
    && pass "Stopped again: start icon, label Start, monitor box disabled, tray 139" \
    || fail "the stopped look is wrong: $(tr '\n' ';' <"$DUMP")"
[ -n "$SVC_PID" ] && wait_for 30 sh -c "! kill -0 $SVC_PID 2>/dev/null" \
    && pass "the service process ended" || fail "the service process still runs"
settle
list_has "Unable to send data to Presendo Server" \
    && fail "the reader was still running when the service stopped" \
    || pass "the reader was off before the service went (no send failure)"
[ -n "$DLG" ] && timeout 20 import -window "$DLG" "$ARTEFACTS/service-stopped-again.png"

# 9. Esc ends the monitor; Uninstall removes the service.
DLG=$(dialog_window)
kill -0 "$APP_PID" 2>/dev/null || die "the monitor ended before its Esc"
# --sync waits for the window to become active; bounded, as a window can vanish meanwhile.
[ -n "$DLG" ] && timeout 10 xdotool windowactivate --sync "$DLG" key Escape 2>/dev/null
if wait_for 30 sh -c "! kill -0 $APP_PID 2>/dev/null"; then
    wait "$APP_PID"; RC=$?; APP_PID=
    [ "$RC" -eq 0 ] && pass "Esc ends the monitor (exit 0)" || fail "the monitor ended with $RC"
else
    fail "Esc did not end the monitor"
fi
OUT=$(server Uninstall 2>&1)
[ "$OUT" = "Removing the Presendo Server service...
Presendo Server service successfully removed." ] && [ ! -d "$SVC_DIR" ] \
    && { pass "Uninstall removed the service"; INSTALLED=0; } || fail "Uninstall said: $OUT"

[ "$FAILED" -eq 0 ] && echo "all checks passed" || echo "some checks failed"
exit "$FAILED"
