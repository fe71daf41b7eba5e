#!/usr/bin/env bash
# End-to-end: the built program on the probe simulator. A capture run through the capture dialog
# with the mouse and keyboard, as a user runs it, brings the captured traffic's rows into the
# tree, which was empty; the window's close box then ends the program with status 0.
# Usage: e2e_capture.sh <ostrel> <source dir> <simulated libusb dir> <wmclose>
source "$(dirname "$0")/e2e_lib.sh"
OSTREL=$1
SRC=$2
SIMLIB=$3
WMCLOSE=$4
CAPTURE="$SRC/tests/data/captures/cp2102_setup_with_outdata_nak"

e2e_init capture
mkdir -p "$E2E_WORK/run/scripts"
cp "$SRC/scripts/init.lua" "$E2E_WORK/run/scripts/"

# One probe on the bus that streams the recording, then an idle bus, once a capture starts.
export LD_LIBRARY_PATH="$SIMLIB${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PROBESIM_SCENARIO="reenum_delay_ms = 300;[probe];serial = E2E-0001;capture_file = $CAPTURE.raw"
export PROBESIM_LOG="$E2E_ART/probesim.log"
start_app "$E2E_WORK/run" "$OSTREL"
win=$(wait_window "$APP_TITLE")
png=$(shot before)
tree_blank "$png" "$win" || fail "the tree shows rows before any capture ($png)"
note "no default sample: the tree is empty"

# File, Capture, then Start and OK.
open_capture_dialog "$win"
note "capture dialog $DLG"
capture_to_ok
grep -q "capture start" "$PROBESIM_LOG" || fail "the probe never started a capture"

png=$(wait_tree after "$win" "$CAPTURE.rows.txt")
note "the tree shows the captured rows: $png"

"$WMCLOSE" "$win"
wait_exit
