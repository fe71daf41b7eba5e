#!/usr/bin/env bash
# Checks that every wait of the end-to-end tests looks afresh on each try: no argument of a
# `poll` call holds a command substitution ($(...), `...`) or a process substitution (<(...)).
# Such an argument is expanded once, before the first try, so a screenshot taken in it is the
# one every try looks at. A polled command takes its own screenshot instead.
# Usage: check_polls.sh <file or folder>... (a folder: its *.sh files)
set -euo pipefail

files=()
for arg in "$@"; do
  if [[ -d $arg ]]; then
    files+=("$arg"/*.sh)
  else
    files+=("$arg")
  fi
done
((${#files[@]} > 0)) || { echo "usage: $0 <file or folder>..." >&2; exit 2; }

# Reads each file as bash does as far as quotes, escapes and comments go, finds `poll` at the
# start of a command and scans its arguments up to the end of the command: an unquoted line end,
# ; & | ) or comment. Prints each fault and a last line "found F of N polls in M files"; a file
# that ends inside quotes (read wrongly here) fails the check too.
awk '
  function report(at, what) { print name ":" line[at] ": " what ":\n" src[line[at]]; bad++ }
  # scan(i): the arguments of a poll whose first argument starts at character i of the file.
  function scan(i,    c, q, depth) {
    for (q = ""; i <= n; i++) {
      c = substr(s, i, 1)
      if (q == "\047") { if (c == "\047") q = ""; continue }
      if (c == "\\") { i++; continue }
      if (c == "`") return report(i, "a command substitution in the arguments of a poll")
      if (substr(s, i, 3) == "$((") {
        # Arithmetic: skipped up to its closing parentheses.
        for (depth = 0; i <= n; i++) {
          c = substr(s, i, 1)
          if (c == "(") depth++
          else if (c == ")" && --depth == 0) break
        }
        continue
      }
      if (substr(s, i, 2) == "$(") return report(i, "a command substitution in the arguments of a poll")
      if (q == "\"") { if (c == "\"") q = ""; continue }
      if (substr(s, i, 2) ~ /^[<>]\(/) return report(i, "a process substitution in the arguments of a poll")
      if (c == "\047" || c == "\"") { q = c; continue }
      if (c ~ /[\n;&|)]/ || (c == "#" && substr(s, i - 1, 1) ~ /[ \t]/)) return
    }
  }
  function check(    i, c, q, l) {
    n = length(s); l = 1
    for (i = 1; i <= n; i++) line[i] = (substr(s, i, 1) == "\n") ? l++ : l
    q = ""
    for (i = 1; i <= n; i++) {
      c = substr(s, i, 1)
      if (q != "") { if (c == "\\" && q == "\"") i++; else if (c == q) q = ""; continue }
      if (c == "\\") { i++; continue }
      if (c == "\047" || c == "\"") { q = c; continue }
      if (c == "#" && substr(s, i - 1, 1) ~ /^([ \t\n]|)$/) { while (i < n && substr(s, i + 1, 1) != "\n") i++; continue }
      if (substr(s, i, 5) ~ /^poll[ \t]/ && substr(s, i - 1, 1) ~ /^([ \t\n;&|(!]|)$/) {
        polls++
        scan(i + 5)
      }
    }
    if (q != "") { print name ": ends inside quotes: not read as bash reads it"; bad++ }
    delete line
    delete src
  }
  FNR == 1 { if (name != "") check(); name = FILENAME; files++; s = "" }
  { s = s $0 "\n"; src[FNR] = $0 }
  END {
    if (name != "") check()
    printf "found %d of %d polls in %d files\n", bad, polls, files
    exit (bad > 0 || polls == 0)
  }' "${files[@]}"
