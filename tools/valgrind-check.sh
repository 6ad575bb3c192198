#!/usr/bin/env bash
# Reads valgrind logs and fails when an error or a definite leak has a frame in
# Orvanel's own code: the package sources (src/*.cpp, src/*.h, the public
# header) or the native tests (tests/native). Errors wholly inside R or the
# system libraries are R's own; they are counted and left to the suppression
# file (tools/valgrind.supp) and to R.
#
# usage: tools/valgrind-check.sh LOG...
set -euo pipefail

own='(/src/[A-Za-z_]+\.(cpp|h)|/inst/include/Orvanel\.h|/tests/native/[A-Za-z_]+\.(cpp|h)):[0-9]+|\(in [^)]*/Orvanel\.so\)'

status=0
for log in "$@"; do
  [ -s "$log" ] || { echo "valgrind-check: $log is missing or empty"; exit 1; }
  # A record is the run of lines between two lines holding only the ==pid==
  # prefix; error records start with valgrind's description of the error.
  report=$(awk -v own="$own" '
    function flush() {
      if (record != "" && record ~ own) { print record; print "--"; found++ }
      if (record != "") total++
      record = ""
    }
    /^==[0-9]+== *$/ { flush(); next }
    { record = record $0 "\n" }
    END { flush(); printf "%d %d\n", found, total > "/dev/stderr" }
  ' "$log" 2> "$log.counts")
  read -r found total < "$log.counts"
  rm -f "$log.counts"
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
  echo "valgrind-check: $log: ${errors:-?} errors in all (R's included), $found with a frame in Orvanel's code"
  if [ "$found" -gt 0 ]; then
    printf '%s\n' "$report"
    status=1
  fi
done
exit $status
