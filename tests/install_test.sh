#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree serves projects outside this one.  Installs the built
# tree into a temporary prefix, then builds a small C program against it
# twice: with CMake, finding the library by find_package(orvfetch), and with
# make, taking the flags from pkg-config.  Each build must read a local file
# through the library and print it.
#
# Usage: tests/install_test.sh BUILD_DIR [FLAGS]
#   FLAGS: compiler and linker flags the library was built with that its
#   users need as well (the sanitizers, in a sanitizer build).
set -euo pipefail

build=$(cd "$1" && pwd)
flags=${2-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvfetch-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_test: $*" >&2; exit 1; }
# Runs a step quietly; shows its output only when it fails.
quiet() {
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

echo "== cmake --install $build --prefix $prefix"
quiet cmake --install "$build" --prefix "$prefix"
for f in include/fetch/fetch.h bin/orvane-trial bin/orvfetch; do
  [[ -e $prefix/$f ]] || fail "$f was not installed"
done
# The library directory depends on the platform (lib, lib64, lib/<triplet>).
config=$(find "$prefix" -path '*/cmake/orvfetch/orvfetchConfig.cmake' | head -n 1)
pc=$(find "$prefix" -path '*/pkgconfig/orvfetch.pc' | head -n 1)
[[ -n $config ]] || fail "the CMake package was not installed"
[[ -n $pc ]] || fail "orvfetch.pc was not installed"
libdir=$(dirname "$(dirname "$pc")")
compgen -G "$libdir/liborvfetch.*" >/dev/null || fail "no liborvfetch in $libdir"
for page in driver/orvane-trial.1 cli/orvfetch.1; do
  if [[ -e $here/../$page ]]; then
    [[ -e $prefix/share/man/man1/$(basename "$page") ]] || fail "the manual page $page was not installed"
  fi
done

# A file with a space in its name: the URL carries it percent-quoted.
input="$work/some input.txt"
printf 'read through the installed orvfetch\n' >"$input"
url="file://${input// /%20}"
expected="scheme file, document ${input// /%20}
size $(stat -c %s "$input")
$(cat "$input")"

check() {
  local got
  # A shared library in the prefix is found the way its users would find it.
  got=$(LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$1" "$url") || fail "$1 failed"
  [[ $got == "$expected" ]] || fail "$1 printed:
$got
expected:
$expected"
  echo "   $1: ok"
}

echo "== find_package(orvfetch)"
quiet cmake -S "$here/install/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
quiet cmake --build "$work/cmake-build"
check "$work/cmake-build/consumer"

echo "== pkg-config --cflags --libs --static orvfetch"
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$work/pc-build"
quiet make -C "$work/pc-build" -f "$here/install/pkgconfig/Makefile" SRCDIR="$here/install" \
  CFLAGS="-std=c11 -Wall -Wextra -pedantic -Werror $flags" LDFLAGS="$flags"
check "$work/pc-build/consumer"

# With only a static library installed, plain --libs must be enough too.
if [[ ! -e $libdir/liborvfetch.so ]]; then
  echo "== pkg-config --cflags --libs orvfetch (static library only)"
  # shellcheck disable=SC2046
  quiet cc $flags -o "$work/pc-build/consumer-plain" "$here/install/consumer.c" \
    $(pkg-config --cflags --libs orvfetch)
  check "$work/pc-build/consumer-plain"
fi
