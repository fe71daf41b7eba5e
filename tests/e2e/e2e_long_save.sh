#!/usr/bin/env bash
# End-to-end: a long read and a long save show their progress. The program, held to one core,
# reads a sample of 1.5 M rows of a saturated bus (made by the traffic encoder) and saves it
# again: each shows the progress dialog; the main window, made larger while the save runs, paints
# its rows into the new room before the save has ended; the saved file is the one read, byte for
# byte (the writer gives the same bytes for the same rows).
# Usage: e2e_long_save.sh <ostrel> <source dir> <kv_mksample>
source "$(dirname "$0")/e2e_lib.sh"
OSTREL=$1
SRC=$2
MKSAMPLE=$3
READING="Reading sample data"
SAVING="Saving sample data"
# The read and the save are long work held to one core, which a loaded machine (sanitizers, tests
# and other work beside them) stretches the most: their ends get a wider deadline than any wait.
LONG_WORK_TIMEOUT=$((E2E_TIMEOUT * 4))

e2e_init long_save
RUN="$E2E_WORK/run"
mkdir -p "$RUN/scripts"
cp "$SRC/scripts/init.lua" "$RUN/scripts/"
"$MKSAMPLE" --saturated 48 "$RUN/big.kvd" >"$E2E_ART/mksample.out" 2>&1 || fail "no sample made: $(cat "$E2E_ART/mksample.out")"
note "$(cat "$E2E_ART/mksample.out")"

# One core: the reading and the compression take seconds even where many cores would share them.
start_app "$RUN" taskset -c 0 "$OSTREL"
win=$(wait_window "$APP_TITLE")

choose_file read "$win" "$RUN/big.kvd"
wait_window "$READING" >/dev/null
note "the read shows its progress dialog"
# shellcheck disable=SC2317
gone() { ! find_window "$1" >/dev/null; }
poll "$LONG_WORK_TIMEOUT" gone "$READING" || fail "the read did not end ($(shot reading))"
# shellcheck disable=SC2317
has_rows() { png=$(shot read) && [[ -n $(tree_boxes "$png" "$win") ]]; }
poll "$E2E_TIMEOUT" has_rows || fail "the tree shows no rows after the read ($png)"

# Smaller before the save, larger during it: the rows must be painted into the new room.
SMALL_H=600
xdotool windowsize --sync "$win" 1000 "$SMALL_H"
choose_file save "$win" "$RUN/copy.kvd"
wait_window "$SAVING" >/dev/null
shot saving >/dev/null
xdotool windowsize "$win" 1400 1000
# shellcheck disable=SC2317
painted_below() {
  png=$(shot repaint_during_save)
  local lowest
  lowest=$(tree_boxes "$png" "$win" | awk 'END { print $2 + 0 }')
  # The screenshot counts only if the save was still running after it was taken.
  ((lowest > SMALL_H)) && find_window "$SAVING" >/dev/null
}
poll "$E2E_TIMEOUT" painted_below || fail "no rows painted below $SMALL_H pixels while the progress dialog was shown ($png)"
note "during the save the main window painted rows into its new room: $png"
poll "$LONG_WORK_TIMEOUT" gone "$SAVING" || fail "the save did not end ($(shot saving_end))"

gzip -t "$RUN/copy.kvd" || fail "the saved file is not one sound gzip stream"
cmp -s "$RUN/big.kvd" "$RUN/copy.kvd" || fail "the saved file differs from the one read"
[[ $(ls -A "$RUN") == $'big.kvd\ncopy.kvd\nscripts' ]] || fail "the save left: $(ls -A "$RUN")"
note "the saved file is the one read, byte for byte"

menu_exit "$win"
wait_exit
