#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages serve programs outside the project.  Unpacks the
# built .deb files into a temporary root, builds a small C program against
# the unpacked header and library three ways (pkg-config with the shared
# library, pkg-config with the static one, CMake's find_package), and has
# each fetch a file:// URL and an http:// URL from a loopback server.  Then
# runs the unpacked orvane-trial and answers n, and the unpacked orvfetch
# with --version.
#
# Usage: tests/deb_test.sh DEB_DIR
set -euo pipefail

debs=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvfetch-deb-test.XXXXXX")
server_pid=
cleanup() {
  local status=$?
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
root=$work/root

fail() { echo "deb_test: $*" >&2; exit 1; }
quiet() {
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

for pkg in liborvfetch2 liborvfetch-dev orvane-trial orvfetch; do
  deb=$(compgen -G "$debs/${pkg}_*.deb" | head -n 1) || fail "no $pkg package in $debs"
  echo "== dpkg -x $(basename "$deb")"
  dpkg -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
for f in usr/include/fetch/fetch.h usr/bin/orvane-trial usr/share/man/man1/orvane-trial.1.gz \
         usr/bin/orvfetch usr/share/man/man1/orvfetch.1.gz \
         usr/share/man/man3/orvfetch.3.gz usr/share/man/man3/fetchGetStr.3.gz \
         "usr/lib/$multiarch/liborvfetch.so.2" "usr/lib/$multiarch/liborvfetch.a" \
         "usr/lib/$multiarch/pkgconfig/orvfetch.pc" "usr/lib/$multiarch/cmake/orvfetch/orvfetchConfig.cmake"; do
  [[ -e $root/$f ]] || fail "$f is in no package"
done

# The loopback server: serves the directory of the test file on a free port
# and prints the port.
data=$work/data
mkdir -p "$data"
printf 'read through the packaged orvfetch\n' >"$data/some input.txt"
python3 -c '
import http.server, os, sys
os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
print(server.server_address[1], flush=True)
server.serve_forever()
' "$data" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
[[ -n $port ]] || fail "the loopback server did not start"

size=$(stat -c %s "$data/some input.txt")
body=$(cat "$data/some input.txt")

# Runs a consumer on a URL and compares what it prints.
check() {
  local program=$1 url=$2 document=$3 scheme=${2%%:*} got
  got=$(LD_LIBRARY_PATH=$libdir "$program" "$url") || fail "$program $url failed"
  local expected="scheme $scheme, document $document
size $size
$body"
  [[ $got == "$expected" ]] || fail "$program $url printed:
$got
expected:
$expected"
  echo "   $(basename "$program") $scheme: ok"
}
check_both() {
  check "$1" "file://${data// /%20}/some%20input.txt" "${data// /%20}/some%20input.txt"
  check "$1" "http://127.0.0.1:$port/some%20input.txt" "/some%20input.txt"
}

echo "== pkg-config, shared library"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
quiet cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$work/consumer" "$here/install/consumer.c" \
  $(pkg-config --cflags --libs orvfetch)
# (ldd's output is taken whole: grep -q would cut the pipe.)
deps=$(LD_LIBRARY_PATH=$libdir ldd "$work/consumer")
[[ $deps == *"liborvfetch.so.2 => $libdir/"* ]] ||
  fail "the consumer does not use the unpacked shared library: $deps"
check_both "$work/consumer"

echo "== pkg-config --static, static library"
# -lorvfetch would find the shared library first: name the archive itself.
# shellcheck disable=SC2046
quiet cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$work/consumer-static" "$here/install/consumer.c" \
  $(pkg-config --cflags orvfetch) "$libdir/liborvfetch.a" \
  $(pkg-config --libs --static orvfetch | sed 's/-lorvfetch\b//')
deps=$(ldd "$work/consumer-static")
[[ $deps != *liborvfetch* ]] || fail "the static consumer needs the shared library: $deps"
check_both "$work/consumer-static"

echo "== find_package(orvfetch)"
quiet cmake -S "$here/install/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr"
quiet cmake --build "$work/cmake-build"
check_both "$work/cmake-build/consumer"

echo "== orvane-trial, answer n"
mkdir -p "$work/run"
got=$(cd "$work/run" && printf 'n\n' | LD_LIBRARY_PATH=$libdir "$root/usr/bin/orvane-trial") ||
  fail "orvane-trial exited with $?"
[[ $got == "Do you want to download a free trial of Orvane IDE? [Y/n]" ]] ||
  fail "orvane-trial printed: $got"
[[ -z $(ls -A "$work/run") ]] || fail "orvane-trial left files after n: $(ls -A "$work/run")"
echo "   orvane-trial: ok"

echo "== orvfetch --version"
orvfetch_deb=$(compgen -G "$debs/orvfetch_*.deb" | head -n 1)
version=$(dpkg-deb -f "$orvfetch_deb" Version)
# The program takes the unpacked shared library, and its
# package depends on the library's package.
needed=$(readelf -d "$root/usr/bin/orvfetch")
[[ $needed == *"[liborvfetch.so.2]"* ]] || fail "orvfetch does not load liborvfetch.so.2"
[[ $(dpkg-deb -f "$orvfetch_deb" Depends) == *liborvfetch2* ]] ||
  fail "orvfetch does not depend on liborvfetch2: $(dpkg-deb -f "$orvfetch_deb" Depends)"
deps=$(LD_LIBRARY_PATH=$libdir ldd "$root/usr/bin/orvfetch")
[[ $deps == *"liborvfetch.so.2 => $libdir/"* ]] ||
  fail "orvfetch does not use the unpacked shared library: $deps"
got=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/orvfetch" --version </dev/null) ||
  fail "orvfetch --version exited with $?"
[[ $got == "orvfetch $version" ]] || fail "orvfetch --version printed: $got"
# The page in the package is the configured one, with the version filled in.
page=$(zcat "$root/usr/share/man/man1/orvfetch.1.gz")
[[ $page == *$'\n.TH ORVFETCH 1 '*"\"orvfetch $version\""* ]] ||
  fail "the packaged orvfetch(1) does not carry the version $version"
echo "   orvfetch: ok"
echo "deb_test: all checks passed"
