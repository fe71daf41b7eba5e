#!/usr/bin/env bash
# End-to-end: sample files that cannot be read or saved, met as a user meets them. File, Read data
# of a file that is not a sample file, of a damaged one (64 bytes changed: gzip -t finds a crc
# error), of one cut before its first complete row and of one cut later: a message box names the
# file and says why; the rows on screen stay, and of the file cut later its complete rows are
# shown. File, Save data over a file on a
# read-only file system and onto a full one: a message box names the file and says why, the rows
# stay, the earlier file is byte for byte the same and no temporary file is left. File, Save data
# onto a named pipe that no program reads: refused at once (the program does not wait for a
# reader), said, the rows stay.
# Usage: e2e_sample_files.sh <ostrel> <source dir> <xselection>
source "$(dirname "$0")/e2e_lib.sh"
OSTREL=$1
SRC=$2
XSELECTION=$3
ROWS="$SRC/tests/data/captures/cp2110_serial_over_hid_ut612.rows.txt"
KEPT="The rows on screen are kept."

e2e_init sample_files
RUN="$E2E_WORK/run"
mkdir -p "$RUN/scripts"
cp "$SRC/default.kvd" "$RUN/"
cp "$SRC/scripts/init.lua" "$RUN/scripts/"

# ---- the files ----
printf 'shopping list\nmilk\n' >"$RUN/notes.txt"
size=$(stat -c %s "$RUN/default.kvd")
cp "$RUN/default.kvd" "$RUN/damaged.kvd"
head -c 64 /dev/zero | tr '\0' U | dd of="$RUN/damaged.kvd" bs=1 seek=$((size / 2)) conv=notrunc status=none
check=$(gzip -t "$RUN/damaged.kvd" 2>&1 || true)
[[ $check == *"crc error"* ]] || fail "64 bytes changed in the middle of the sample: gzip -t finds no crc error: $check"
head -c $((size / 2)) "$RUN/default.kvd" >"$RUN/cut.kvd"
head -c 100 "$RUN/default.kvd" >"$RUN/head.kvd"
head_rows=$( (gzip -dc "$RUN/head.kvd" 2>/dev/null || true) | tail -n +3 | wc -l)
((head_rows == 0)) || fail "the sample's first 100 bytes decompress to $head_rows complete rows"
# The complete lines of what the cut file decompresses to, less the magic and the length line.
complete=$( (gzip -dc "$RUN/cut.kvd" 2>/dev/null || true) | tail -n +3 | wc -l)
((complete > 1000)) || fail "the cut sample decompresses to $complete complete rows"
# An earlier sample of one row on a file system with room for it and little more, and on one that
# is then made read-only.
mount_tmpfs "$E2E_WORK/full" 16k
mount_tmpfs "$E2E_WORK/ro" 1m
for dir in full ro; do
  printf 'KVFMT01\n16\n0;H:2;TI:1;TL:1\n' | gzip >"$E2E_WORK/$dir/keep.kvd"
  cp "$E2E_WORK/$dir/keep.kvd" "$E2E_WORK/$dir.earlier"
done
remount_ro "$E2E_WORK/ro"

start_app "$RUN" "$OSTREL"
win=$(wait_window "$APP_TITLE")
wait_tree start "$win" "$ROWS" >/dev/null
note "the program shows the default sample's rows"

# ---- reads ----
choose_file read "$win" "$RUN/notes.txt"
message_reads "Read data" "Cannot read $RUN/notes.txt

It is not a sample file.

$KEPT"
wait_tree after_notes "$win" "$ROWS" >/dev/null
note "not a sample file: said, rows kept"

choose_file read "$win" "$RUN/damaged.kvd"
message_reads "Read data" "Cannot read $RUN/damaged.kvd

The file is damaged: its compressed data does not pass its check.

$KEPT"
wait_tree after_damaged "$win" "$ROWS" >/dev/null
note "damaged: said, rows kept"

choose_file read "$win" "$RUN/head.kvd"
message_reads "Read data" "Cannot read $RUN/head.kvd

The file ends early (it was cut short), before its first complete row.

$KEPT"
wait_tree after_head "$win" "$ROWS" >/dev/null
note "cut before its first row: said, rows kept"

choose_file read "$win" "$RUN/cut.kvd"
message_reads "Read data" "$RUN/cut.kvd

The file ends early (it was cut short): the $complete complete rows before the end were read."
wait_tree after_cut "$win" "$ROWS" >/dev/null
note "cut short: said, its $complete complete rows shown"

# ---- saves ----
for case in "ro:No new file can be made in its folder: read-only file system" \
            "full:It could not be written: no space left on the device"; do
  dir=${case%%:*}
  why=${case#*:}
  target="$E2E_WORK/$dir/keep.kvd"
  choose_file save "$win" "$target"
  message_reads "Save data" "Cannot save $target

$why.

The rows on screen are kept, and no earlier file of that name was changed."
  cmp -s "$target" "$E2E_WORK/$dir.earlier" || fail "the save onto the $dir file system changed the earlier file"
  left=$(ls -A "$E2E_WORK/$dir")
  [[ $left == keep.kvd ]] || fail "the save onto the $dir file system left: $left"
  wait_tree "after_save_$dir" "$win" "$ROWS" >/dev/null
  note "save onto the $dir file system: said, rows and earlier file kept, nothing left beside it"
done

mkfifo "$RUN/pipe.kvd"
choose_file save "$win" "$RUN/pipe.kvd"
message_reads "Save data" "Cannot save $RUN/pipe.kvd

No program is reading from it.

Nothing was written to it, and the rows on screen are kept."
wait_tree after_save_pipe "$win" "$ROWS" >/dev/null
note "save onto a named pipe that no program reads: said at once, rows kept"

menu_exit "$win"
wait_exit
