#!/usr/bin/env bash
# End-to-end: the built program on the default sample and the probe simulator. A row clicked (and
# another marked with the right button) fills the decode and raw data panes; a show-flag toggle
# keeps both panes and both marks; File, Read data of another file and a capture each bring new
# rows with both panes empty and no row hi-lighted, as at start.
# Usage: e2e_clear_panes.sh <ostrel> <source dir> <simulated libusb dir>
source "$(dirname "$0")/e2e_lib.sh"
OSTREL=$1
SRC=$2
SIMLIB=$3
CAPTURES="$SRC/tests/data/captures"
SAMPLE_ROWS="$CAPTURES/cp2110_serial_over_hid_ut612.rows.txt"
OTHER_ROWS="$CAPTURES/usb_failed_setup_fullspeed.rows.txt"
CAPTURE="$CAPTURES/cp2102_setup_with_outdata_nak"

TITLE_BG="#D3D3D3"
DECODE_BG="#E8E8E8"
RAW_BG="#90EE90"
PINK="#FFC0CB"
LIGHTBLUE="#ADD8E6"

e2e_init clear_panes
RUN="$E2E_WORK/run"
mkdir -p "$RUN/scripts"
cp "$SRC/default.kvd" "$RUN/"
cp "$SRC/scripts/init.lua" "$RUN/scripts/"
# Another sample file: a recording's rows in the sample-file format.
{ printf 'KVFMT01\n%d\n' "$(stat -c %s "$OTHER_ROWS")"; cat "$OTHER_ROWS"; } | gzip >"$RUN/other.kvd"

# runs <png> <x> <window>: "first last colour" of each run of one colour down the column at
# window x.
runs() {
  local WX WY WW WH
  geometry "$3"
  pixels "$1" 1 "$WH" $((WX + $2)) "$WY" |
    awk '$3 != c { if (c != "") print s, y, c; s = $2; c = $3 } { y = $2 } END { print s, y, c }'
}

# row_run <png> <y> <x> <window>: "first last" of the run of one colour across window row y that
# holds x.
row_run() {
  local WX WY WW WH
  geometry "$4"
  pixels "$1" "$WW" 1 "$WX" $((WY + $2)) |
    awk -v x="$3" '$3 != c { if (s <= x && x <= e) { print s, e; done = 1; exit } s = $1; c = $3 }
                   { e = $1 } END { if (!done && s <= x) print s, e }'
}

# pane_geometry <png> <window>: sets DEC and RAW ("x y w h" in the window, a few pixels inside)
# for the decode pane's scrolled area and the raw data pane's text, from a screenshot where both
# are empty. Down a column near the window's right edge: the decode caption, the decode area,
# the raw data caption and the raw data text, which reaches the bottom.
pane_geometry() {
  local col=$(($3 - 15)) lines d0 d1 r0 r1 x0 x1
  lines=$(runs "$1" "$col" "$2")
  read -r r0 r1 < <(awk -v c="$RAW_BG" '$3 == c { a = $1; b = $2 } END { print a, b }' <<<"$lines")
  read -r d0 d1 < <(awk -v t="$TITLE_BG" -v d="$DECODE_BG" -v r="$r0" '
    $2 < r && $3 == t && !title { title = 1; next }
    title && $2 < r && $3 == d { print $1, $2; exit }' <<<"$lines")
  [[ -n $r0 && -n $d0 ]] || return 1
  read -r x0 x1 < <(row_run "$1" $(((r0 + r1) / 2)) "$col" "$2")
  RAW="$((x0 + 3)) $((r0 + 3)) $((x1 - x0 - 6)) $((r1 - r0 - 6))"
  read -r x0 x1 < <(row_run "$1" $(((d0 + d1) / 2)) "$col" "$2")
  DEC="$((x0 + 3)) $((d0 + 3)) $((x1 - x0 - 6)) $((d1 - d0 - 6))"
}

# screen_area <window> <x y w h>: that part of the window as a geometry of the screen.
screen_area() {
  local WX WY WW WH x y w h
  geometry "$1"
  read -r x y w h <<<"$2"
  echo "${w}x${h}+$((WX + x))+$((WY + y))"
}
# colours <png> <window> <area>: the colours in that part of the window, one a line.
colours() {
  convert "$1" +repage -crop "$(screen_area "$2" "$3")" +repage -unique-colors -depth 8 txt:- |
    awk 'NR > 1 { print $3 }'
}
# digest <png> <window> <area>: a checksum of the pixels of that part of the window.
digest() { convert "$1" +repage -crop "$(screen_area "$2" "$3")" +repage -depth 8 rgb:- | md5sum; }
# empty <png> <window> <area> <colour>: every pixel of the area has that colour.
empty() { [[ $(colours "$1" "$2" "$3") == "$4" ]]; }
panes_empty() { empty "$1" "$2" "$DEC" "$DECODE_BG" && empty "$1" "$2" "$RAW" "$RAW_BG"; }
panes_filled() { ! empty "$1" "$2" "$DEC" "$DECODE_BG" && ! empty "$1" "$2" "$RAW" "$RAW_BG"; }
# marks <png> <window>: the hi-light colours on the left edge of the tree's rows, one a line.
marks() {
  local WX WY WW WH
  geometry "$2"
  pixels "$1" 6 "$WH" "$WX" "$WY" | awk -v p="$PINK" -v b="$LIGHTBLUE" '$3 == p || $3 == b { print $3 }' | sort -u
}

# press <x> <y> <button>: the pointer moved there and the button clicked. A synchronous move
# onto the pointer's own place waits until it gives up, so the pointer first goes one pixel aside.
press() {
  xdotool mousemove --sync $(($1 + 1)) $(($2 + 1))
  xdotool mousemove --sync "$1" "$2" click "$3"
}

# pick_rows <win>: a left click on the first row and a right click on the second, as a user
# picks a row and marks another; waits until both panes show the row and both marks are drawn.
pick_rows() {
  local win=$1 png boxes y1 y2 WX WY WW WH
  png=$(shot picked)
  boxes=$(tree_boxes "$png" "$win")
  y1=$(sed -n 1p <<<"$boxes" | cut -d' ' -f2)
  y2=$(sed -n 2p <<<"$boxes" | cut -d' ' -f2)
  [[ -n $y1 && -n $y2 ]] || fail "no rows to pick ($png)"
  geometry "$win"
  press $((WX + 60)) $((WY + y1 + 8)) 1
  press $((WX + 60)) $((WY + y2 + 8)) 3
  # shellcheck disable=SC2317
  check() { png=$(shot picked) && panes_filled "$png" "$win" && [[ $(marks "$png" "$win" | wc -l) == 2 ]]; }
  poll "$E2E_TIMEOUT" check || fail "a click does not fill both panes and mark both rows ($png)"
  echo "$png"
}

# cleared <name> <win>: waits until both panes are empty and no row is marked.
cleared() {
  local png
  # shellcheck disable=SC2317
  check() { png=$(shot "$1") && panes_empty "$png" "$2" && [[ -z $(marks "$png" "$2") ]]; }
  poll "$E2E_TIMEOUT" check "$1" "$2" || fail "after $1 a pane still shows the old row or a row is marked ($png)"
}

# press_button <win> <n>: a click on the button bar's n-th button. The buttons are the runs of
# other colours along a line of the bar, on its own colour: the first line of the window's top
# 120 pixels that crosses all 8 of them.
press_button() {
  local png WX WY WW WH at
  png=$(shot bar)
  geometry "$1"
  at=$(pixels "$png" "$WW" 120 "$WX" "$WY" | awk -v n="$2" '
    function line_end() { if (k == 8 && !found) { found = 1; print mid[n], y + 6 } k = 0; inb = 0 }
    $2 != y { line_end(); y = $2; bg = $3 }
    $3 != bg && !inb { inb = 1; s = $1 }
    $3 == bg && inb { inb = 0; if ($1 - s > 20) mid[++k] = int((s + $1) / 2) }
    END { line_end() }')
  [[ -n $at ]] || fail "no button bar found ($png)"
  read -r x y <<<"$at"
  # Some pixels further down: the line found runs along the buttons' upper edge.
  press $((WX + x)) $((WY + y)) 1
}

# One probe on the bus that streams a recording once a capture starts.
export LD_LIBRARY_PATH="$SIMLIB${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PROBESIM_SCENARIO="reenum_delay_ms = 300;[probe];serial = E2E-0002;capture_file = $CAPTURE.raw"
export PROBESIM_LOG="$E2E_ART/probesim.log"
start_app "$RUN" "$OSTREL"
win=$(wait_window "$APP_TITLE")
png=$(wait_tree start "$win" "$SAMPLE_ROWS")
geometry "$win"
pane_geometry "$png" "$win" "$WW" || fail "the decode and raw data panes were not found ($png)"
note "decode area $DEC, raw data area $RAW"
panes_empty "$png" "$win" || fail "a pane shows something at start ($png)"

# A show-flag change keeps both panes and both marks: Hide Packets, then Show Packets.
before=$(pick_rows "$win")
note "a row picked and another marked: $before"
for toggle in hidden shown; do
  press_button "$win" 4
  # shellcheck disable=SC2317
  changed() { png=$(shot "packets_$toggle") && [[ $(tree_boxes "$png" "$win") != $(tree_boxes "$before" "$win") ]]; }
  if [[ $toggle == hidden ]]; then
    poll "$E2E_TIMEOUT" changed || fail "Hide Packets did not hide the packet rows ($png)"
  else
    png=$(wait_tree packets_shown "$win" "$SAMPLE_ROWS")
  fi
  for area in "$DEC" "$RAW"; do
    [[ $(digest "$png" "$win" "$area") == $(digest "$before" "$win" "$area") ]] ||
      fail "packets $toggle: a pane changed ($before, $png)"
  done
  [[ $(marks "$png" "$win" | wc -l) == 2 ]] || fail "packets $toggle: a mark was lost ($png)"
done
note "packets hidden and shown again: both panes and both marks kept"

choose_file read "$win" "$RUN/other.kvd"
wait_tree read "$win" "$OTHER_ROWS" >/dev/null
cleared "read" "$win"
note "File, Read data: both panes empty, no row marked"

pick_rows "$win" >/dev/null
open_capture_dialog "$win"
capture_to_ok
wait_tree capture "$win" "$CAPTURE.rows.txt" >/dev/null
cleared "capture" "$win"
note "capture: both panes empty, no row marked"

menu_exit "$win"
wait_exit
