#!/usr/bin/env bash
# Desktop check of PresendoServerMonitor as a user sees it: a private X session (Xvfb, openbox,
# tint2 as tray host), the real program, input through XTEST (xdotool), screenshots as artefacts.
#
# Usage: run-gui-checks.sh PROGRAM XSELWAIT ARTEFACT_DIR WORK_DIR
#
# Checks: started on a desktop without a tray host the monitor shows its window, and its icon
# docks once a tray host starts; a double click on the icon hides and shows the window
# (screenshot dialog.png); Enter in a check box presses nothing, Enter on a focused button
# presses it; the tray menu opens the about box (about.png), which closes with Esc, with a click
# on OK and with Space on OK, and the tray menu opens while the box is open; a second start
# (its DISPLAY ":N.0" for the first's ":N") brings the hidden window back and ends without a
# second icon; a window minimised by the window manager comes back with a double click on the
# icon; a restart of the tray host brings the icon back; the tray menu's Exit ends the program,
# which keeps its window placement: after one and after two restarts the window comes back
# exactly where it was left; SIGTERM ends the program and saves the placement; a placement from
# a larger screen comes back on this one; a window quit maximised comes back maximised with its
# normal width. Exit 0 when all pass, 1 when one fails, 77 when there is no Xvfb.
set -u

PROGRAM=$1
XSELWAIT=$2
ARTEFACTS=$3
WORK=$4
HERE=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=checks-lib.sh
. "$HERE/checks-lib.sh"
checks_require openbox tint2 xdotool xwininfo xprop import wmctrl
FAILED=0
# Everything this run makes lives under WORK; the artefacts survive it.
checks_prepare "$WORK" "$ARTEFACTS"
rm -f "$ARTEFACTS"/*.png "$ARTEFACTS"/*.log
export XSELWAIT
# What the window shows, for the keyboard checks (monitor/MonitorTestDump.h).
DUMP=$WORK/dump.txt
export PRESENDO_MONITOR_TEST_DUMP=$DUMP

# shellcheck source=xsession.sh
. "$HERE/xsession.sh"

APP_PID=
SECOND_PID=
WATCHDOG_PID=
cleanup() {
    trap - EXIT TERM INT HUP
    for pid in $SECOND_PID $APP_PID; do _xs_kill "$pid"; done
    xs_stop >/dev/null 2>&1
    stop_watchdog
    [ -f "$WORK/app.log" ] && cp "$WORK/app.log" "$ARTEFACTS/app.log"
    cp "$XS_DIR"/*.log "$ARTEFACTS/" 2>/dev/null
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted"; exit 143' TERM INT HUP
# The whole run is bounded.
start_watchdog 540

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
menu_closed() { ! menu_open; }
# Opens the tray menu with a right click on the icon and chooses an item by keys.
tray_menu_keys() {
    local icon=$1; shift
    read -r cx cy < <(centre_of "$icon")
    xdotool mousemove "$cx" "$cy" click 3
    wait_for 20 menu_open || return 1
    sleep 0.2
    xdotool key "$@"
}

# What the dump shows: the value of a key, and the number of status-list lines.
shown() { awk -v k="$1" 'index($0, k "=") == 1 {print substr($0, length(k) + 2); exit}' "$DUMP" 2>/dev/null; }
shown_is() { [ "$(shown "$1")" = "$2" ]; }
shown_set() { [ -n "$(shown "$1")" ]; }
list_count() { grep -c '^Line=' "$DUMP" 2>/dev/null; }
list_empty() { [ "$(list_count)" -eq 0 ]; }
dump_newer_than() { [ "$(shown Time)" -gt "$1" ]; }
# Waits until a dump written after two more ticks (750 ms each) is there, so that what a key did
# is in it.
settle_dump() {
    local t; t=$(shown Time)
    wait_for 15 dump_newer_than $(( ${t:-0} + 1500 ))
}
# The windows titled like the dialog that are viewable: 2 while the about box is open.
about_open() { [ "$(viewable_titled_count)" -ge 2 ]; }
about_closed() { [ "$(viewable_titled_count)" -le 1 ]; }
# Client position of the main dialog in root coordinates.
dialog_position() {
    xwininfo -id "$(dialog_window)" 2>/dev/null | awk '
        /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} END {print x, y}'
}
is_iconic() { [ -n "$1" ] && xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
is_maximised() {
    [ -n "$1" ] && xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q '_NET_WM_STATE_MAXIMIZED_HORZ'
}
# The placement file and its entries.
placement_file() { find "$XDG_CONFIG_HOME" -name '*.ini' 2>/dev/null | head -n 1; }
# The saved normal rectangle, "x y w h".
saved_rect() {
    sed -n 's/^WindowPlacement=@Rect(\([-0-9]*\) \([-0-9]*\) \([0-9]*\) \([0-9]*\))$/\1 \2 \3 \4/p' \
        "$(placement_file)" 2>/dev/null
}
saved_maximised() { grep -qx 'WindowMaximized=true' "$(placement_file)" 2>/dev/null; }
# Shows the window with a double click on the icon; the icon in ICON.
show_by_icon() {
    ICON=$(wait_icon_stable 15) || return 1
    dialog_viewable && return 0
    read -r cx cy < <(centre_of "$ICON")
    xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
    wait_for 30 dialog_viewable
}
# Starts the program; its pid in APP_PID.
start_program() {
    "$PROGRAM" >>"$WORK/app.log" 2>&1 &
    APP_PID=$!
}
# Ends the program through its tray menu's Exit; 0 when it ended with 0.
exit_through_tray() {
    local icon rc
    icon=$(wait_icon_stable 15) || return 1
    tray_menu_keys "$icon" Up Return || return 1
    wait_for 30 sh -c "! kill -0 $APP_PID 2>/dev/null" || return 1
    wait "$APP_PID"; rc=$?; APP_PID=
    return "$rc"
}

xs_start_x >"$WORK/xsession.out" 2>&1 && xs_start_wm >>"$WORK/xsession.out" 2>&1 \
    || { cat "$WORK/xsession.out"; die "X session did not start"; }
echo "X session on $DISPLAY, no tray host yet"

start_program

# 1. Start-up on a desktop without a tray host: the window is shown; once a tray host starts,
#    the icon docks.
wait_for 30 dialog_viewable && pass "without a tray host the window is shown at start" \
    || fail "without a tray host the window was not shown"
no_tray_icon || fail "a tray icon without a tray host"
import -window root "$ARTEFACTS/screen-no-tray.png"
xs_start_tray tint2 >>"$WORK/xsession.out" 2>&1 || die "tint2 did not start"
ICON=$(wait_icon_stable 15) || die "no tray icon docked within 15 s of the tray host's start"
pass "the tray icon docked once the tray host started"
dialog_viewable && pass "the window stays shown" || fail "the window went away when the tray came"

# 2. A double click on the icon hides the window, a second one shows it again.
read -r cx cy < <(centre_of "$ICON")
xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
wait_for 30 dialog_hidden && pass "a double click on the tray icon hides the window" \
    || fail "a double click on the tray icon did not hide the window"
sleep 0.5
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

# 2b. Enter presses nothing from a check box, and the focused push button when it has the focus.
DLG=$(dialog_window)
xdotool windowactivate --sync "$DLG" 2>/dev/null
wait_for 30 shown_set Logging.Centre || fail "the dump shows no check box"
LINES=$(list_count)
read -r lx ly < <(shown Logging.Centre)
xdotool mousemove "$lx" "$ly" click 1   # the check box takes the focus (and a tick)
wait_for 30 shown_is Logging.Checked 1 || fail "the click did not tick Enable server logging"
xdotool key Return
settle_dump
if shown_is Logging.Checked 1 && shown_is Save.Enabled 1 && [ "$(list_count)" -eq "$LINES" ] \
    && dialog_viewable; then
    pass "Enter in a check box presses no button"
else
    fail "Enter in a check box changed the dialog: $(grep -E '^(Logging|Save)' "$DUMP" | tr '\n' ' ')"
fi
[ "$LINES" -gt 0 ] || fail "the status list was empty before the Enter on Clear Status Monitor"
xdotool key shift+Tab Return   # back to "Clear Status Monitor", then Enter
wait_for 30 list_empty && pass "Enter on the focused Clear Status Monitor button presses it" \
    || fail "Enter on the focused button did not press it"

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
    # The tray icon answers while the about box is open: its right click opens the menu.
    read -r cx cy < <(centre_of "$ICON")
    xdotool mousemove "$cx" "$cy" click 3
    if wait_for 20 menu_open; then
        pass "the tray menu opens while the about box is open"
        xdotool key Escape
        wait_for 20 menu_closed || fail "the tray menu did not close on Esc"
    else
        fail "the tray icon did not answer while the about box was open"
    fi
    xdotool windowactivate --sync "$ABOUT" key Escape 2>/dev/null || xdotool key Escape
    wait_for 30 sh -c '[ "$(xdotool search --onlyvisible --name "^ Presendo  -  Server Monitor$" | wc -l)" -le 1 ]' \
        && pass "Esc closes the about box" || fail "the about box did not close on Esc"
else
    fail "the about box did not open"
fi
# The about box's OK: a click on it, and Space once Tab gave it the focus.
for how in click space; do
    tray_menu_keys "$ICON" Up Up Return || { fail "the tray menu did not open ($how)"; continue; }
    if ! wait_for 30 about_open; then
        fail "the about box did not open ($how)"; continue
    fi
    sleep 0.5
    ABOUT=
    for w in $(viewable_titled); do [ "$w" != "$(dialog_window)" ] && ABOUT=$w; done
    xdotool windowactivate --sync "$ABOUT" 2>/dev/null
    if [ "$how" = click ]; then
        # OK lies centred near the bottom: 93..143 of 237 dialog units across, 109..123 of 127 down.
        read -r ax ay aw ah < <(geometry_of "$ABOUT")
        xdotool mousemove $(( ax + aw / 2 )) $(( ay + ah * 116 / 127 )) click 1
    else
        xdotool key Tab space
    fi
    wait_for 30 about_closed && pass "the about box closes with its OK button ($how)" \
        || fail "the about box did not close with its OK button ($how)"
done
kill -0 "$APP_PID" 2>/dev/null || die "the monitor ended unexpectedly"

# 4. A second start while the window is hidden brings it back and ends without a second icon,
#    also when its DISPLAY spells the same display and screen otherwise (":N.0" for ":N").
read -r cx cy < <(centre_of "$ICON")
xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
wait_for 30 dialog_hidden || fail "a double click on the icon did not hide the window"
DISPLAY=$DISPLAY.0 "$PROGRAM" >"$WORK/second.log" 2>&1 &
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

# 4b. Minimised by the window manager, the window comes back with a double click on the icon.
DLG=$(dialog_window)
xdotool windowminimize "$DLG"
if wait_for 30 is_iconic "$DLG"; then
    read -r cx cy < <(centre_of "$ICON")
    xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
    wait_for 30 dialog_viewable && ! is_iconic "$(dialog_window)" \
        && pass "a double click on the icon shows the minimised window" \
        || fail "a double click on the icon did not show the minimised window"
else
    fail "the window manager did not minimise the window"
fi

# 5. The tray host restarts: the icon comes back.
xs_stop_tray
wait_for 30 no_tray_icon && pass "the icon left with the tray host" || fail "the icon stayed without a tray host"
xs_start_tray tint2 >>"$WORK/xsession.out" 2>&1 || die "tint2 did not start again"
ICON=$(wait_icon_stable 15) && pass "the icon came back when the tray host restarted" \
    || die "the icon did not come back after the tray host restarted"
import -window root "$ARTEFACTS/screen-tray-restart.png"

# 6. Exit from the tray menu ends the program, which keeps its placement: the window moved to a
#    place of its own comes back exactly there, also after runs that never showed it.
dialog_viewable || { read -r cx cy < <(centre_of "$ICON"); xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1; }
wait_for 30 dialog_viewable || fail "the window could not be shown before Exit"
# Moved as a user moves it: dragged by its title bar through the window manager.
read -r px py < <(dialog_position)
xdotool mousemove $(( px + 120 )) $(( py - 8 )) mousedown 1
sleep 0.2
for step in 1 2 3 4 5; do
    xdotool mousemove $(( px + 120 + step * 9 )) $(( py - 8 + step * 7 ))
    sleep 0.05
done
xdotool mouseup 1
sleep 0.5
PLACE=$(dialog_position)
[ "$PLACE" != "$px $py" ] || fail "the drag did not move the window from $px $py"
echo "the window was left at $PLACE"
# Closed into the tray before the Exit, as a user leaves it.
read -r cx cy < <(centre_of "$ICON")
xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
wait_for 30 dialog_hidden || fail "a double click on the icon did not hide the window before Exit"
if exit_through_tray; then pass "Exit ends the program (exit 0)"; else fail "Exit did not end the program with 0"; fi
INI=$(find "$XDG_CONFIG_HOME" -name '*.ini' 2>/dev/null | head -n 1)
if [ -n "$INI" ] && grep -q '^\[DialogSize\]' "$INI" && grep -q '^WindowPlacement=' "$INI"; then
    pass "the window placement was saved in $(basename "$INI")"
else
    fail "no window placement was saved"
fi
# The first restart ends with the window never shown (it stays in the tray); the next two show
# it, each after one more restart.
for restart in 1 2 3; do
    start_program
    ICON=$(wait_icon_stable 15) || { fail "no tray icon after restart $restart"; break; }
    if [ "$restart" -eq 1 ]; then
        exit_through_tray || fail "Exit after restart $restart did not end the program with 0"
        continue
    fi
    read -r cx cy < <(centre_of "$ICON")
    xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
    wait_for 30 dialog_viewable || { fail "the window did not show after restart $restart"; break; }
    sleep 0.5
    AGAIN=$(dialog_position)
    [ "$AGAIN" = "$PLACE" ] && pass "after restart $restart the window is where it was left ($AGAIN)" \
        || fail "after restart $restart the window is at $AGAIN, not $PLACE"
    xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 60 1
    wait_for 30 dialog_hidden || fail "the window did not hide before Exit after restart $restart"
    exit_through_tray || fail "Exit after restart $restart did not end the program with 0"
done

# 7. SIGTERM (a session's end) saves the placement: the window moved, then the signal, and the
#    file holds the new place.
start_program
show_by_icon || fail "the window did not show for the SIGTERM check"
DLG=$(dialog_window)
xdotool windowmove "$DLG" 140 120
sleep 0.7
read -r tx ty < <(dialog_position)
kill -TERM "$APP_PID"
if wait_for 30 sh -c "! kill -0 $APP_PID 2>/dev/null"; then
    wait "$APP_PID"; RC=$?; APP_PID=
    [ "$RC" -eq 0 ] && pass "SIGTERM ends the monitor (exit 0)" || fail "after SIGTERM the monitor ended with $RC"
else
    fail "SIGTERM did not end the monitor"
fi
read -r sx sy _ _ < <(saved_rect)
[ "$sx $sy" = "$tx $ty" ] && pass "SIGTERM saved the placement ($sx $sy)" \
    || fail "after SIGTERM the saved place is '$sx $sy', the window was at $tx $ty"

# 8. A placement saved on a larger screen comes back on this one (1280x800).
INI=$(placement_file)
sed -i 's/^WindowPlacement=.*/WindowPlacement=@Rect(2400 1500 1900 374)/' "$INI"
start_program
if show_by_icon; then
    sleep 0.5
    read -r gx gy gw gh < <(geometry_of "$(dialog_window)")
    if [ "$gx" -ge 0 ] && [ "$gy" -ge 0 ] && [ $(( gx + gw )) -le 1280 ] && [ $(( gy + gh )) -le 800 ]; then
        pass "a placement from a larger screen comes back on this one ($gx $gy ${gw}x$gh)"
    else
        fail "a placement from a larger screen came back at $gx $gy ${gw}x$gh"
    fi
else
    fail "the window did not show for the larger-screen check"
fi

# 9. Quit while maximised: it comes back maximised, and its normal size is kept.
DLG=$(dialog_window)
xdotool windowsize "$DLG" 700 374
sleep 0.7
read -r _ _ nw _ < <(geometry_of "$DLG")
wmctrl -i -r "$DLG" -b add,maximized_vert,maximized_horz
wait_for 30 is_maximised "$DLG" || fail "the window manager did not maximise the window"
sleep 0.7
exit_through_tray || fail "Exit with the window maximised did not end the program with 0"
read -r _ _ sw _ < <(saved_rect)
saved_maximised && [ "$sw" = "$nw" ] && pass "the maximised state and the normal width ($nw) were saved" \
    || fail "saved: width '$sw' (normal $nw), maximised: $(grep WindowMaximized "$INI")"
start_program
if show_by_icon; then
    DLG=$(dialog_window)
    wait_for 30 is_maximised "$DLG" && pass "the window comes back maximised" \
        || fail "the window came back not maximised"
    wmctrl -i -r "$DLG" -b remove,maximized_vert,maximized_horz
    sleep 1
    read -r _ _ rw _ < <(geometry_of "$DLG")
    [ "$rw" = "$nw" ] && pass "unmaximised it has its normal width again ($rw)" \
        || fail "unmaximised its width is $rw, not $nw"
else
    fail "the window did not show after the maximised exit"
fi
exit_through_tray || fail "the last Exit did not end the program with 0"

[ "$FAILED" -eq 0 ] && echo "all checks passed" || echo "some checks failed"
exit "$FAILED"
