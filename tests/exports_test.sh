#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library exports exactly the interface of fetch/fetch.h: every
# function and variable the header declares, and nothing else.  Each
# declaration in the header must also carry FETCH_API, or a build with
# hidden visibility would leave it out.
#
# Usage: tests/exports_test.sh LIBRARY HEADER
set -euo pipefail

lib=$1
header=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orvfetch-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Declarations start in the first column; everything else there is a
# preprocessor line, a comment, a typedef, the end of a record or the
# extern "C" brackets.
status=0
grep -nE '^[A-Za-z_]' "$header" |
  grep -vE '^[0-9]+:(typedef |extern "C"|struct )' >"$work/decls"
while IFS= read -r line; do
  if [[ ${line#*:} != FETCH_API\ * ]]; then
    echo "declared without FETCH_API: $header:$line"
    status=1
  fi
done <"$work/decls"
# The name is the last identifier before "(" (functions) or before "[" or
# ";" (variables).
sed -E 's/^[0-9]+://; s/[(\[;].*//; s/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*$/\1/' \
  "$work/decls" | sort -u >"$work/declared"

nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u >"$work/exported"

if ! diff -u --label declared --label exported "$work/declared" "$work/exported"; then
  echo "the exports of $lib differ from the declarations of $header (- declared only, + exported only)"
  status=1
fi
[[ $status -eq 0 ]] && echo "$(wc -l <"$work/declared") declarations, all exported, nothing else"
exit $status
