#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages render without a warning and carry the project's version
# (no placeholder is left unfilled), every page that only includes another
# names one that exists, every page of this project that a page refers to
# exists, and every function and variable of the public header has a page
# of its name.
#
# Usage: tests/man_test.sh MAN_DIR HEADER SECTION1_PAGE...
#   MAN_DIR: the built manual tree (with man3/); SECTION1_PAGE: the built
#   pages of the programs.
set -euo pipefail

mandir=$1
header=$2
shift 2
pages1=("$@")
status=0
[[ ${#pages1[@]} -gt 0 ]] || { echo "no section 1 page given"; exit 2; }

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
  # configure_file leaves a misspelt @VARIABLE@ as it is.
  out=$(grep -nE '@[A-Za-z_][A-Za-z0-9_]*@' "$page" || true)
  if [[ -n $out ]]; then
    echo "$page: placeholder left unfilled:"; echo "$out"; status=1
  fi
  check_references "$page"
}

# References such as ".BR fetchGet (3)" to a page of this project (the
# library's calls, the library, the programs) must name a page it installs.
check_references() {
  local page=$1 ref name section found
  while read -r ref; do
    [[ -n $ref ]] || continue
    name=${ref%% *}
    name=${name//\\/}
    section=${ref##*(}
    section=${section%)}
    found=0
    if [[ $section == 1 ]]; then
      for p in "${pages1[@]}"; do
        [[ $(basename "$p") == "$name.1" ]] && found=1
      done
    else
      [[ -f $mandir/man$section/$name.$section ]] && found=1
    fi
    [[ $found -eq 1 ]] || { echo "$page refers to $name($section), which no page documents"; status=1; }
  done < <(grep -oE '\b(fetch|orv)[A-Za-z0-9_\\-]* \([0-9]\)' "$page" | sort -u)
}

for page1 in "${pages1[@]}"; do
  check_page "$page1"
done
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

[[ $status -eq 0 ]] && echo "${#pages1[@]} program pages and $pages library pages render cleanly; all $(wc -w <<<"$names") names of the header have a page"
exit $status
