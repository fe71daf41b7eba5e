#!/usr/bin/env bash
# End-to-end: the capture dialog on the probe simulator, driven by real key presses. Escape closes
# the dialog after its first tick has disabled the button that held the focus; the footer says
# "Initializing..." while the probe starts, never that it is not found, and then "Hardware
# Initialized OK"; digits typed into the buffer box after a capture (which writes it as 2_048)
# are taken where they are typed; a size typed above the largest buffer makes the box read the
# largest, the caret at its end, also under a lower limit of the settings (the dialog alone); with
# the largest buffer on a quiet bus, Stop pressed 0.3 s after the capture began enables OK within
# a second.
# Usage: e2e_capture_dialog.sh <ostrel> <source dir> <simulated libusb dir> <footer_ref> <xselection> <wmclose>
#        <dialog_host>
source "$(dirname "$0")/e2e_lib.sh"
OSTREL=$1
SRC=$2
SIMLIB=$3
FOOTER_REF=$4
XSELECTION=$5
WMCLOSE=$6
DIALOG_HOST=$7
CAPTURE="$SRC/tests/data/captures/cp2102_setup_with_outdata_nak"
DIALOG="USB Packet Sniffer"

e2e_init capture_dialog
mkdir -p "$E2E_WORK/run/scripts"
cp "$SRC/scripts/init.lua" "$E2E_WORK/run/scripts/"

# ---- the footer's status line, read from screenshots ----
# The footer is the dark (#444444) area at the bottom of its window; its status line is the first
# band of rows in it that hold anything but the background. status_line <png> <window> <out.png>
# writes that band, trimmed to its ink.
status_line() {
  local WX WY WW WH foot band top height
  geometry "$2"
  foot=$(pixels "$1" 1 "$WH" $((WX + 3)) "$WY" | awk '$3 == "#444444" { print $2; exit }')
  [[ -n $foot ]] || return 1
  band=$(pixels "$1" "$WW" $((WH - foot)) "$WX" $((WY + foot)) | awk '
    $3 != "#444444" { ink[$2] = 1 }
    END { for (y = 0; !(y in ink) && y < 1000; y++); a = y; for (; y in ink; y++); if (a < 1000) print a, y - a }')
  [[ -n $band ]] || return 1
  read -r top height <<<"$band"
  convert "$1" +repage -crop "${WW}x${height}+${WX}+$((WY + foot + top))" +repage -trim +repage "$3"
}

# Reference renderings: the footer's own code draws each status text in this X server.
REF_TEXTS=("Initializing..." "Hardware Initialized OK" "Sniffer hardware not found")
REF_NAMES=(initializing ok not_found)
"$FOOTER_REF" "${REF_TEXTS[@]}" >"$E2E_ART/footer_ref.out" 2>&1 &
REF_PID=$!
for i in "${!REF_TEXTS[@]}"; do
  ref_win=$(wait_window "footer: ${REF_TEXTS[$i]}")
  poll "$E2E_TIMEOUT" with_shot "reference_${REF_NAMES[$i]}" status_line "$ref_win" "$E2E_ART/ref_${REF_NAMES[$i]}.png" ||
    fail "no status line in the reference rendering of '${REF_TEXTS[$i]}'"
done
kill "$REF_PID"
wait "$REF_PID" 2>/dev/null || true

# footer_reads <png> <dialog window>: prints the name of the reference text that the dialog's
# status line shows, or "unknown".
footer_reads() {
  local line="$E2E_WORK/status.png" name diff
  status_line "$1" "$2" "$line" || { echo unknown; return; }
  for name in "${REF_NAMES[@]}"; do
    [[ $(identify -format %wx%h "$line") == $(identify -format %wx%h "$E2E_ART/ref_$name.png") ]] || continue
    diff=$(compare -metric AE "$line" "$E2E_ART/ref_$name.png" null: 2>&1 || true)
    [[ $diff == 0 ]] && { echo "$name"; return; }
  done
  echo unknown
}

# ---- the buffer-size box ----
# text_box <png> <dialog window>: prints the screen position of the middle of the buffer box, the
# first white area down the middle of the dialog.
text_box() {
  local WX WY WW WH rows top bottom
  geometry "$2"
  rows=$(pixels "$1" 1 "$WH" $((WX + WW / 2)) "$WY" | awk '
    $3 == "#FFFFFF" { if (!top) top = $2; if (!end) bottom = $2; next }
    top { end = 1 }
    END { if (top) print top, bottom }')
  [[ -n $rows ]] || return 1
  read -r top bottom <<<"$rows"
  echo "$((WX + WW / 2)) $((WY + (top + bottom) / 2))"
}
# start_with <text> <shot name>: types the text over the buffer box's text (the box's screen
# position goes into BOX_X and BOX_Y), then presses Start.
start_with() {
  local box
  box=$(text_box "$(shot "$2")" "$dlg") || fail "no buffer box found ($E2E_ART/$2.png)"
  read -r BOX_X BOX_Y <<<"$box"
  click "$BOX_X" "$BOX_Y"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 50 "$1"
  click "$START_X" "$BTN_Y"
}
# box_reads <text>: true when the box, which has the keyboard focus, holds that text as copy and
# paste get it (Ctrl+A, Ctrl+C); sets BOX_TEXT. The caret then goes back to the end of the text.
box_reads() {
  xdotool key --clearmodifiers ctrl+a ctrl+c
  BOX_TEXT=$("$XSELECTION" CLIPBOARD || true)
  xdotool key End
  [[ $BOX_TEXT == "$1" ]]
}

# ---- the program ----
export LD_LIBRARY_PATH="$SIMLIB${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PROBESIM_LOG="$E2E_ART/probesim.log"
# First a probe that never comes back after its firmware download: the program says
# "Initializing..." for the 19 s it waits for the probe, long after the first tick (300 ms after
# the dialog opened), also where a loaded machine stretches each screenshot and its reading to a
# second or more.
export PROBESIM_SCENARIO="[probe];serial = E2E-0002;reenum = never"
start_app "$E2E_WORK/run" "$OSTREL"
win=$(wait_window "$APP_TITLE")

# open_dialog: File, Capture; the new dialog gets the keyboard focus, as a window manager gives it.
open_dialog() {
  open_capture_dialog "$win"
  dlg=$DLG
}
dialog_gone() { ! find_window "$DIALOG" >/dev/null; }

# First opening: the first tick (300 ms after the dialog opened) finds the probe still starting:
# it disables Start and Connect (which held the focus), and the footer keeps "Initializing...".
open_dialog
start_disabled() { png=$(shot first_tick) && ! label_dark "$png" "$START_X" "$BTN_Y"; }
poll "$E2E_TIMEOUT" start_disabled || fail "Start was never disabled (screenshot $png)"
seen=$(footer_reads "$png" "$dlg")
[[ $seen == initializing ]] || fail "after the first tick the footer reads '$seen', not 'Initializing...' ($png)"
note "first tick: Start disabled, the footer reads Initializing..."
xdotool key Escape
poll "$E2E_TIMEOUT" dialog_gone || fail "Escape did not close the dialog after its first tick ($(shot escape))"
note "Escape closed the dialog"
"$WMCLOSE" "$win"
wait_exit

# Then a probe that comes back and streams a recording.
export PROBESIM_SCENARIO="reenum_delay_ms = 1000;[probe];serial = E2E-0002;capture_file = $CAPTURE.raw"
start_app "$E2E_WORK/run" "$OSTREL"
win=$(wait_window "$APP_TITLE")

# Second opening: every footer seen until the probe is ready reads "Initializing...", then
# "Hardware Initialized OK".
open_dialog
seen_before=""
probe_ready() {
  local png
  png=$(shot waiting)
  seen=$(footer_reads "$png" "$dlg")
  if [[ $seen == ok ]]; then
    label_dark "$png" "$START_X" "$BTN_Y"
    return
  fi
  [[ $seen == initializing ]] || seen_before+="$seen ($png) "
  return 1
}
poll "$E2E_TIMEOUT" probe_ready || fail "the footer never read 'Hardware Initialized OK' with Start enabled (last: $seen)"
[[ -z $seen_before ]] || fail "while the probe started the footer read: $seen_before"
note "the footer read Initializing..., then Hardware Initialized OK"

# The box: 2048 typed in, a capture, and the box reads 2_048.
start_with 2048 ready
captured() { png=$(shot captured) && label_dark "$png" "$OK_X" "$BTN_Y"; }
poll "$E2E_TIMEOUT" captured || fail "the capture did not finish (screenshot $png, log $PROBESIM_LOG)"
# The copy reaches the clipboard a moment after the keys: each reading is tried for a while.
click "$BOX_X" "$BOX_Y"
poll "$E2E_TIMEOUT" box_reads 2_048 || fail "after the capture the box reads '$BOX_TEXT', not 2_048"
note "after the capture the box reads 2_048"
xdotool key 1
poll "$E2E_TIMEOUT" box_reads 2_0481 || fail "a 1 typed at the end of 2_048 gives '$BOX_TEXT'"
xdotool key BackSpace 9
poll "$E2E_TIMEOUT" box_reads 2_0489 || fail "BackSpace and 9 typed at the end of 2_0481 give '$BOX_TEXT'"
note "typed at the end: 2_0481, then 2_0489"

# above_maximum <largest as the box writes it> <digits above it>: typed over the whole text, the
# digits leave the largest value, and so does a digit typed in front of it; the caret is then at
# the end, where BackSpace takes the last digit.
above_maximum() {
  local max=$1 digits=$2
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 50 "$digits"
  poll "$E2E_TIMEOUT" box_reads "$max" || fail "$digits typed gives '$BOX_TEXT', not $max"
  xdotool key Home 9 BackSpace
  poll "$E2E_TIMEOUT" box_reads "${max%?}" || fail "9 typed in front of $max, then BackSpace, give '$BOX_TEXT', not ${max%?}"
  note "$digits typed: $max, and the caret at its end"
}
above_maximum 4_194_301 5000000
above_maximum 4_194_301 4194302
above_maximum 4_194_301 99999999999

xdotool key Escape
poll "$E2E_TIMEOUT" dialog_gone || fail "Escape did not close the dialog after a capture"
"$WMCLOSE" "$win"
wait_exit

# The dialog alone under a settings limit of 1000 KBytes (no probe: the box stays editable).
export PROBESIM_SCENARIO=""
start_app "$E2E_WORK/run" "$DIALOG_HOST" 1000
dlg=$(wait_window "$DIALOG")
xdotool windowfocus --sync "$dlg"
host_box() { text_box "$(shot host)" "$dlg"; }
box=$(poll "$E2E_TIMEOUT" host_box) || fail "no buffer box found in the dialog alone ($E2E_ART/host.png)"
read -r BOX_X BOX_Y <<<"$box"
click "$BOX_X" "$BOX_Y"
above_maximum 1_000 5000000
above_maximum 1_000 1001
xdotool key Escape
wait_exit

# ---- the largest buffer on a quiet bus ----
# 4_194_301 KBytes typed, Start, and Stop 0.3 s after the capture began: the probe was read at
# once, and OK is enabled within a second of Stop (three in a sanitizer build). A buffer written
# whole before the capture began, or moved at its end, took seconds.
export PROBESIM_SCENARIO="reenum_delay_ms = 300;[probe];capture_rate = 262144;capture_file = $CAPTURE.raw"
export PROBESIM_LOG="$E2E_ART/probesim_largest.log"
STOP_TO_OK_MS=1000
if ldd "$OSTREL" | grep -Eq 'lib(asan|tsan)'; then STOP_TO_OK_MS=3000; fi
# No capture reached the probe: this machine's memory check refused the buffer.
memory_refused() {
  grep -q "capture start" "$PROBESIM_LOG" || skip "the memory check refused a buffer of 4_194_301 KBytes here"
}
start_app "$E2E_WORK/run" "$OSTREL"
win=$(wait_window "$APP_TITLE")
open_dialog
# Start is enabled as built, before the first tick: the footer tells when the probe is ready.
poll "$E2E_TIMEOUT" probe_ready || fail "the footer never read 'Hardware Initialized OK' with Start enabled (last: $seen)"
start_with 4_194_301 largest_ready
# The box is disabled while the capture runs (its middle is no longer white); OK is enabled at
# once when the capture ended before it began.
capture_began() {
  png=$(shot largest_capturing) &&
    { [[ $(pixels "$png" 1 1 "$BOX_X" "$BOX_Y" | cut -d' ' -f3) != "#FFFFFF" ]] || label_dark "$png" "$OK_X" "$BTN_Y"; }
}
poll "$E2E_TIMEOUT" capture_began || fail "the capture did not start (screenshot $png)"
if label_dark "$png" "$OK_X" "$BTN_Y"; then
  memory_refused
  fail "the capture ended before Stop (screenshot $png)"
fi
sleep 0.3
# The pointer is still on the button: a move there with --sync would wait for a motion that
# never comes.
xdotool mousemove "$START_X" "$BTN_Y" click 1
stop_at=$EPOCHREALTIME
# OK was enabled after the last try that saw it disabled began, and before the try that saw it
# enabled ended: the check is on the first, so that the screenshots' pace never fails it.
tried_at=$stop_at
ok_enabled() {
  disabled_at=$tried_at
  tried_at=$EPOCHREALTIME
  png=$(shot largest_stopped) && label_dark "$png" "$OK_X" "$BTN_Y"
}
poll "$E2E_TIMEOUT" ok_enabled || fail "OK was never enabled after Stop (screenshot $png)"
memory_refused
after_ms() { awk -v a="$stop_at" -v b="$1" 'BEGIN { printf "%d", (b - a) * 1000 }'; }
note "largest buffer: OK enabled between $(after_ms "$disabled_at") and $(after_ms "$EPOCHREALTIME") ms after Stop"
(($(after_ms "$disabled_at") <= STOP_TO_OK_MS)) ||
  fail "OK was still disabled $(after_ms "$disabled_at") ms after Stop, beyond $STOP_TO_OK_MS ms ($png)"
xdotool key Escape
poll "$E2E_TIMEOUT" dialog_gone || fail "Escape did not close the dialog after the largest buffer's capture"
"$WMCLOSE" "$win"
wait_exit
