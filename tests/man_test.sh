#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages render without a warning, every page that only includes
# another names one that exists, and every function and variable of the
# public header has a page of its name.
#
# Usage: tests/man_test.sh MAN_DIR SECTION1_PAGE HEADER
#   MAN_DIR: the built manual tree (with man3/).
set -euo pipefail

mandir=$1
page1=$2
header=$3
status=0

check_page() {
  local page=$1 out
  # -ww: every warning; -z: format, print nothing but the diagnostics.
  out=$(groff -ww -z -man "$page" 2>&1)
  if [[ -n $out ]]; then
    echo "$page: groff warns:"; echo "$out"; status=1
  fi
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [[ -n $out ]]; then
    echo "$page: man -l warns:"; echo "$out"; status=1
  fi
}

check_page "$page1"
pages=0
for page in "$mandir"/man3/*.3; do
  first=$(head -n 1 "$page")
  if [[ $first == .so\ * ]]; then
    [[ -f $mandir/${first#.so } ]] || { echo "$page includes missing ${first#.so }"; status=1; }
  else
    check_page "$page"
    pages=$((pages + 1))
  fi
done
[[ $pages -gt 0 ]] || { echo "no manual page in $mandir/man3"; exit 1; }

# Names declared in the header: the identifier before "(", "[" or ";" on
# each declaration line (declarations start in the first column).
names=$(grep -E '^FETCH_API ' "$header" |
  sed -E 's/[(\[;].*//; s/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*$/\1/' | sort -u)
for name in $names; do
  [[ -f $mandir/man3/$name.3 ]] || { echo "no manual page for $name"; status=1; }
done

[[ $status -eq 0 ]] && echo "$pages pages render cleanly; all $(wc -w <<<"$names") names of the header have a page"
exit $status
