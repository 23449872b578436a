#!/usr/bin/env bash
# Desktop check of PresendoServerMonitor as a user sees it: a private X session (Xvfb, openbox,
# tint2 as tray host), the real program, input through XTEST (xdotool), screenshots as artefacts.
#
# Usage: run-gui-checks.sh PROGRAM XSELWAIT ARTEFACT_DIR WORK_DIR
#
# Checks: the monitor starts as a tray icon with its window hidden; a double click on the icon
# shows the window (screenshot dialog.png); the tray menu opens the about box (about.png); a
# second start brings the hidden window back and ends without a second icon; a restart of the
# tray host brings the icon back; the tray menu's Exit ends the program, which keeps its window
# placement. Exit 0 when all pass, 1 when one fails, 77 when there is no Xvfb.
set -u

PROGRAM=$1
XSELWAIT=$2
ARTEFACTS=$3
WORK=$4
HERE=$(cd "$(dirname "$0")" && pwd)

command -v Xvfb >/dev/null 2>&1 || { echo "SKIP: Xvfb is not installed"; exit 77; }
for tool in openbox tint2 xdotool xwininfo xprop import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done

# Everything this run makes lives under WORK; the artefacts survive it.
rm -rf "$WORK"
mkdir -p "$WORK" "$ARTEFACTS"
WORK=$(cd "$WORK" && pwd)
ARTEFACTS=$(cd "$ARTEFACTS" && pwd)
rm -f "$ARTEFACTS"/*.png "$ARTEFACTS"/*.log
export TMPDIR=$WORK/tmp XDG_RUNTIME_DIR=$WORK/runtime XDG_CONFIG_HOME=$WORK/config
export PRESENDO_SYSTEM_DIR=$WORK/system XS_DIR=$WORK/xsession XSELWAIT
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$PRESENDO_SYSTEM_DIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export QT_QPA_PLATFORM=xcb
# Under the sanitizers, a leak of the system's D-Bus library is not ours to report.
export LSAN_OPTIONS="suppressions=$HERE/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# shellcheck source=xsession.sh
. "$HERE/xsession.sh"

APP_PID=
SECOND_PID=
WATCHDOG_PID=
FAILED=0
cleanup() {
    trap - EXIT TERM INT HUP
    for pid in $SECOND_PID $APP_PID; do _xs_kill "$pid"; done
    xs_stop >/dev/null 2>&1
    [ -n "$WATCHDOG_PID" ] && kill "$WATCHDOG_PID" 2>/dev/null && wait "$WATCHDOG_PID" 2>/dev/null
    [ -f "$WORK/app.log" ] && cp "$WORK/app.log" "$ARTEFACTS/app.log"
    cp "$XS_DIR"/*.log "$ARTEFACTS/" 2>/dev/null
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted"; exit 143' TERM INT HUP
# The whole run is bounded: the watchdog ends it (and so its cleanup runs) after 300 s.
# Its sleep ends with it, so that nothing of this run outlives the run (and holds its output).
(
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep 300 &
    sleeper=$!
    wait "$sleeper"
    echo "FAIL: the checks took longer than 300 s"
    kill -TERM $$
) &
WATCHDOG_PID=$!

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; FAILED=1; }
die() { fail "$*"; exit 1; }

now_ms() { date +%s%3N; }
# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
    local limit=$(( $(now_ms) + $1 * 1000 )); shift
    until "$@"; do
        [ "$(now_ms)" -ge "$limit" ] && return 1
        sleep 0.1
    done
}

# The program's windows, viewable or not: "id map-state width height" per line.
windows_of_program() {
    local w
    for w in $(xdotool search --classname '^PresendoServerMonitor$' 2>/dev/null); do
        xwininfo -id "$w" 2>/dev/null | awk -v id="$w" '
            /Map State:/ {m=$3} /Width:/ {wd=$2} /Height:/ {ht=$2}
            END {print id, m, wd, ht}'
    done
}

# Tray icon windows: viewable, no WM_STATE, not a child of the root (the tray host holds them).
tray_icons() {
    local w
    for w in $(xdotool search --onlyvisible --classname '^PresendoServerMonitor$' 2>/dev/null); do
        xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'WM_STATE(WM_STATE)' && continue
        xwininfo -children -id "$w" 2>/dev/null | grep -q 'Parent window id:.*(the root window)' && continue
        xwininfo -id "$w" 2>/dev/null | grep -q 'IsViewable' || continue
        echo "$w"
    done
}
tray_icon_count() { tray_icons | wc -l; }
one_tray_icon() { [ "$(tray_icon_count)" -eq 1 ]; }
no_tray_icon() { [ "$(tray_icon_count)" -eq 0 ]; }

# Top-level windows titled like the dialog (the dialog and the about box share the caption).
titled_windows() {
    xdotool search --name '^ Presendo  -  Server Monitor$' 2>/dev/null
}
viewable_titled() {
    local w
    for w in $(titled_windows); do
        xwininfo -id "$w" 2>/dev/null | grep -q 'IsViewable' && echo "$w"
    done
}
viewable_titled_count() { viewable_titled | wc -l; }
width_of() { xwininfo -id "$1" 2>/dev/null | awk '/Width:/ {print $2}'; }
# The main dialog: the widest titled window.
dialog_window() {
    local w best= bw=0 ww
    for w in $(titled_windows); do
        ww=$(width_of "$w"); [ -n "$ww" ] && [ "$ww" -gt "$bw" ] && { best=$w; bw=$ww; }
    done
    echo "$best"
}
is_viewable() { [ -n "$1" ] && xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
dialog_viewable() { is_viewable "$(dialog_window)"; }
dialog_hidden() { local d; d=$(dialog_window); [ -n "$d" ] && ! is_viewable "$d"; }

# Centre of a window in root coordinates.
centre_of() {
    xwininfo -id "$1" 2>/dev/null | awk '
        /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
        /Width:/ {w=$2} /Height:/ {h=$2} END {printf "%d %d\n", x + w / 2, y + h / 2}'
}
geometry_of() {
    xwininfo -id "$1" 2>/dev/null | awk '
        /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
        /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
# The icon is clickable once it is docked and its place has not changed for 250 ms.
wait_icon_stable() {
    local limit=$(( $(now_ms) + $1 * 1000 )) icon last= cur same=0
    while [ "$(now_ms)" -lt "$limit" ]; do
        icon=$(tray_icons | head -n 1)
        if [ -n "$icon" ]; then
            cur=$(geometry_of "$icon")
            if [ "$cur" = "$last" ]; then
                same=$((same + 1)); [ $same -ge 5 ] && { echo "$icon"; return 0; }
            else
                same=0; last=$cur
            fi
        fi
        sleep 0.05
    done
    return 1
}
popup_menus() {
    # Viewable override-redirect children of the root that belong to the program: its menus.
    local w
    for w in $(xdotool search --onlyvisible --classname '^PresendoServerMonitor$' 2>/dev/null); do
        xwininfo -children -id "$w" 2>/dev/null | grep -q 'Parent window id:.*(the root window)' || continue
        xwininfo -id "$w" 2>/dev/null | grep -q 'Override Redirect State: yes' && echo "$w"
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_POPUP_MENU' && echo "$w"
    done | sort -u
}
menu_open() { [ -n "$(popup_menus)" ]; }
# Opens the tray menu with a right click on the icon and chooses an item by keys.
tray_menu_keys() {
    local icon=$1; shift
    read -r cx cy < <(centre_of "$icon")
    xdotool mousemove "$cx" "$cy" click 3
    wait_for 20 menu_open || return 1
    sleep 0.2
    xdotool key "$@"
}

xs_start tint2 >"$WORK/xsession.out" 2>&1 || { cat "$WORK/xsession.out"; die "X session did not start"; }
echo "X session on $DISPLAY"

"$PROGRAM" >"$WORK/app.log" 2>&1 &
APP_PID=$!

# 1. Start-up: a tray icon, the window hidden.
ICON=$(wait_icon_stable 30) || die "no tray icon docked within 30 s"
pass "the tray icon docked in the tray host"
wait_for 30 dialog_hidden || fail "the window was not hidden into the tray at start"
dialog_hidden && pass "the window is hidden at start"
import -window root "$ARTEFACTS/screen-start.png"

# 2. A double click on the icon shows the window.
read -r cx cy < <(centre_of "$ICON")
xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
if wait_for 30 dialog_viewable; then
    pass "a double click on the tray icon shows the window"
    sleep 0.7
    DLG=$(dialog_window)
    import -window "$DLG" "$ARTEFACTS/dialog.png"
    import -window root "$ARTEFACTS/screen-dialog.png"
else
    die "a double click on the tray icon did not show the window"
fi

# 3. The about box from the tray menu (Up from no item takes Exit, the last; Up again takes About...).
tray_menu_keys "$ICON" Up Up Return || fail "the tray menu did not open"
if wait_for 30 sh -c '[ "$(xdotool search --onlyvisible --name "^ Presendo  -  Server Monitor$" | wc -l)" -ge 2 ]'; then
    pass "the tray menu's About... opens the about box"
    sleep 0.7
    for w in $(viewable_titled); do
        [ "$w" != "$(dialog_window)" ] && ABOUT=$w
    done
    import -window "$ABOUT" "$ARTEFACTS/about.png"
    import -window root "$ARTEFACTS/screen-about.png"
    xdotool windowactivate --sync "$ABOUT" key Escape 2>/dev/null || xdotool key Escape
    wait_for 30 sh -c '[ "$(xdotool search --onlyvisible --name "^ Presendo  -  Server Monitor$" | wc -l)" -le 1 ]' \
        && pass "Esc closes the about box" || fail "the about box did not close on Esc"
else
    fail "the about box did not open"
fi
kill -0 "$APP_PID" 2>/dev/null || die "the monitor ended unexpectedly"

# 4. A second start while the window is hidden brings it back and ends without a second icon.
read -r cx cy < <(centre_of "$ICON")
xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
wait_for 30 dialog_hidden || fail "a double click on the icon did not hide the window"
"$PROGRAM" >"$WORK/second.log" 2>&1 &
SECOND_PID=$!
if wait_for 30 sh -c "! kill -0 $SECOND_PID 2>/dev/null"; then
    wait "$SECOND_PID"; RC=$?; SECOND_PID=
    [ "$RC" -eq 0 ] && pass "the second start ended (exit 0)" || fail "the second start ended with $RC"
else
    fail "the second start did not end within 30 s"
fi
wait_for 30 dialog_viewable && pass "the second start brought the first window back" \
    || fail "the second start did not show the first window: $(windows_of_program | tr "\n" ";")"
sleep 0.5
[ "$(tray_icon_count)" -eq 1 ] && pass "still exactly one tray icon" \
    || fail "$(tray_icon_count) tray icons after the second start"
[ "$(xdotool getactivewindow 2>/dev/null)" = "$(dialog_window)" ] \
    && pass "the first window is the active window" || fail "the first window is not active"

# 5. The tray host restarts: the icon comes back.
xs_stop_tray
wait_for 30 no_tray_icon && pass "the icon left with the tray host" || fail "the icon stayed without a tray host"
xs_start_tray tint2 >>"$WORK/xsession.out" 2>&1 || die "tint2 did not start again"
ICON=$(wait_icon_stable 15) && pass "the icon came back when the tray host restarted" \
    || die "the icon did not come back after the tray host restarted"
import -window root "$ARTEFACTS/screen-tray-restart.png"

# 6. Exit from the tray menu ends the program, which keeps its placement.
tray_menu_keys "$ICON" Up Return || fail "the tray menu did not open for Exit"
if wait_for 30 sh -c "! kill -0 $APP_PID 2>/dev/null"; then
    wait "$APP_PID"; RC=$?; APP_PID=
    [ "$RC" -eq 0 ] && pass "Exit ends the program (exit 0)" || fail "the program ended with $RC"
else
    fail "Exit did not end the program within 15 s"
fi
INI=$(find "$XDG_CONFIG_HOME" -name '*.ini' 2>/dev/null | head -n 1)
if [ -n "$INI" ] && grep -q '^\[DialogSize\]' "$INI" && grep -q '^WindowPlacement=' "$INI"; then
    pass "the window placement was saved in $(basename "$INI")"
else
    fail "no window placement was saved"
fi

[ "$FAILED" -eq 0 ] && echo "all checks passed" || echo "some checks failed"
exit "$FAILED"
