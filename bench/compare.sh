#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Side-by-side comparison of fetchget (the library) with curl, and of the
# orvfetch program with curl, aria2c, wget2 and axel, on loopback.
#
# Usage: bench/compare.sh            (or: make bench)
#
# Builds fetchget and orvfetch (Release) in $BENCH_BUILD, generates the
# payloads, starts nginx and squid through scripts/mirror.sh and times both
# programs in turn,
# alternating (ours, curl, ours, curl, ...), RUNS times each after one
# untimed warm-up run each that also checks the output, on:
#   (a) 1 GiB over http to a file          (d) 1 GiB over https through squid (CONNECT)
#   (b) 1 GiB over https to a file         (e) 2000 GETs of 1 KiB on one connection, http
#   (c) 1 GiB chunked over http to a file  (f) the same over https
#   (g) 200 GETs of 1 KiB over https, the server closing after each response
#       (a second nginx with keepalive_timeout 0): a new connection each
#   (h) 64 MiB over http in chunks of 1 KiB (bench/chunkserve sends a
#       pre-encoded body with sendfile)
#   (i) 2000 GETs of 1 KiB over http through squid
#   (j) 2000 GETs of 1 KiB over https, 8 at a time (fetchget --threads 8
#       against curl --parallel --parallel-max 8)
# and prints a markdown table of medians (wall time, CPU user+sys and peak
# RSS from /usr/bin/time -v, anonymous memory at exit from the RssAnon line
# of /proc/PID/status, read by bench/anon_probe.c preloaded into both
# programs) with the ratios ours/curl.  A last row runs (a) with a smaller
# file to show that our memory does not grow with the file.
#
# Two more rows time the orvfetch program against several programs, each
# run writing into a fresh empty directory under BENCH_DIR, in turn
# (orvfetch, then the others, RUNS + 1 times, the first an untimed warm-up):
#   (k) 2000 files of 64 KiB over https, 8 at a time: orvfetch get -j 8 -i
#       LIST against curl --parallel --parallel-max 8, aria2c -j 8 -i LIST
#       and wget2 --max-threads=8 -i LIST (target: orvfetch's wall time at
#       most 0.8 of the best other program's); row ks runs the same with 500
#       files, to show that orvfetch's anonymous memory stays flat
#   (l) 1 GiB over https from another nginx that limits every connection to
#       100 MiB/s: orvfetch get --segments 4 against aria2c -x 4 -s 4,
#       axel -n 4 and curl on one connection (target: orvfetch no slower
#       than the best of them; four connections need at least 2.56 s)
# Every run of these rows is checked (all files there, each with its size and
# bytes, nothing else in the directory); a program that fails or writes the
# wrong files is reported as failed and not timed any more in that row.
# They print a second table (one line per program) and their targets with
# pass or fail.
#
# Environment:
#   BENCH_BUILD    build directory (default build-bench)
#   BENCH_DIR      work directory: payloads, mirror, outputs (default
#                  $BENCH_BUILD/bench-run); payloads are kept for the next run
#   RUNS           runs per program and scenario (default 5)
#   BIG_MIB        size of the large payload in MiB (default 1024)
#   SMALL_MIB      size for the RSS-flatness row (default 64)
#   REQUESTS       requests in (e), (f), (i) and (j) (default 2000)
#   PARALLEL       requests at a time in (j), files at a time in (k) and ks
#                  (default 8)
#   NEW_REQUESTS   requests in (g) (default 200)
#   MANY_FILES     files in (k) (default 2000)
#   FEW_FILES      files in ks (default 500)
#   SEGMENTS       connections for the one file of (l) (default 4)
#   RATE_MIB       limit of each connection in (l), MiB/s (default 100)
#   TOOL_TIMEOUT   seconds after which a run of (k), ks or (l) counts as
#                  failed (default 300)
#   SCENARIOS      which rows to run, e.g. "a b e" (default:
#                  a b c d e f g h i j s k ks l)
#   RESULTS        where the table is written as well (default
#                  $BENCH_BUILD/bench-results.md)
#   FETCHGET_BUFFER  transfer buffer of fetchget in bytes (default: its own)
#
# Both programs write each body to a file in BENCH_DIR; for (e), (f), (g),
# (i) and (j) both write all bodies one after another to one file (curl to
# its standard output; in (j) fetchget's threads place each body at its
# request's offset, and curl writes each body as it completes).  The output
# file is removed before every run, so neither pays for truncating the
# previous one.  Every body is checked after the run.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$ROOT/build-bench}
case $BENCH_BUILD in /*) ;; *) BENCH_BUILD=$ROOT/$BENCH_BUILD ;; esac
BENCH_DIR=${BENCH_DIR:-$BENCH_BUILD/bench-run}
RUNS=${RUNS:-5}
BIG_MIB=${BIG_MIB:-1024}
SMALL_MIB=${SMALL_MIB:-64}
REQUESTS=${REQUESTS:-2000}
NEW_REQUESTS=${NEW_REQUESTS:-200}
PARALLEL=${PARALLEL:-8}
MANY_FILES=${MANY_FILES:-2000}
FEW_FILES=${FEW_FILES:-500}
SEGMENTS=${SEGMENTS:-4}
RATE_MIB=${RATE_MIB:-100}
TOOL_TIMEOUT=${TOOL_TIMEOUT:-300}
SCENARIOS=${SCENARIOS:-a b c d e f g h i j s k ks l}
RESULTS=${RESULTS:-$BENCH_BUILD/bench-results.md}
MIRROR=$ROOT/scripts/mirror.sh
TIME=/usr/bin/time

die() { echo "compare.sh: $*" >&2; exit 1; }

for prog in curl cmake nginx squid; do
  command -v "$prog" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "$prog" >/dev/null 2>&1 ||
    die "$prog is not installed (scripts/deps.sh bench installs it)"
done
[[ -x $TIME ]] || die "$TIME is not installed (package time)"

# The rows that time the orvfetch program against several programs.
MULTI_ROWS="k ks l"
is_multi() { [[ " $MULTI_ROWS " == *" $1 "* ]]; }
multi_tools() {
  case $1 in
    k | ks) echo orvfetch curl aria2c wget2 ;;
    l) echo orvfetch aria2c axel curl ;;
  esac
}
WANT_ORVFETCH= WANT_FILES=
for row in $SCENARIOS; do
  case $row in
    [a-j] | s) ;;
    k | ks) WANT_ORVFETCH=1 WANT_FILES=1 ;;
    l) WANT_ORVFETCH=1 ;;
    *) die "unknown row $row in SCENARIOS" ;;
  esac
  if is_multi "$row"; then
    for prog in $(multi_tools "$row"); do
      [[ $prog == orvfetch ]] && continue
      command -v "$prog" >/dev/null 2>&1 || die "$prog is not installed (scripts/deps.sh bench installs it)"
    done
  fi
done
((FEW_FILES >= 1 && FEW_FILES <= MANY_FILES)) || die "FEW_FILES must be between 1 and MANY_FILES"

# ------------------------------------------------------------------ build

echo "== building fetchget${WANT_ORVFETCH:+ and orvfetch} in $BENCH_BUILD" >&2
cmake -S "$ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DORVFETCH_BENCH=ON -DORVFETCH_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target fetchget chunkserve anonprobe ${WANT_ORVFETCH:+orvfetch-cli} >/dev/null
FETCHGET=$BENCH_BUILD/bench/fetchget
ORVFETCH=$BENCH_BUILD/cli/orvfetch
CHUNKSERVE=$BENCH_BUILD/bench/chunkserve
ANON_PROBE=$BENCH_BUILD/bench/libanonprobe.so
FETCHGET_OPTS=()
[[ -n ${FETCHGET_BUFFER-} ]] && FETCHGET_OPTS=(--buffer "$FETCHGET_BUFFER")

# --------------------------------------------------------------- payloads

MIRROR_DIR=$BENCH_DIR/mirror
WWW=$MIRROR_DIR/www/bench
OUT=$BENCH_DIR/out
mkdir -p "$WWW" "$OUT"

# make_payload NAME BYTES: random bytes, made again only when the size differs.
make_payload() {
  local file=$WWW/$1 bytes=$2
  if [[ ! -f $file || $(stat -c %s "$file") -ne $bytes ]]; then
    echo "== generating $1 ($bytes bytes)" >&2
    head -c "$bytes" /dev/urandom >"$file.tmp"
    mv "$file.tmp" "$file"
  fi
}
make_payload big.bin $((BIG_MIB * 1024 * 1024))
make_payload small.bin $((SMALL_MIB * 1024 * 1024))
make_payload tiny.bin 1024

# (k)'s files: MANY_FILES of 64 KiB each, random bytes, f00000.bin and on;
# ks takes the first FEW_FILES of them.  Made again when their number or a
# size differs.
readonly FILE_BYTES=65536
FILES_DIR=$WWW/files
if [[ -n $WANT_FILES ]]; then
  mkdir -p "$FILES_DIR"
  have=$(find "$FILES_DIR" -maxdepth 1 -type f -size "${FILE_BYTES}c" -name 'f*.bin' | wc -l)
  if [[ $have -ne $MANY_FILES || $(find "$FILES_DIR" -mindepth 1 | wc -l) -ne $MANY_FILES ]]; then
    echo "== generating $MANY_FILES files of $FILE_BYTES bytes" >&2
    rm -rf "$FILES_DIR" "$FILES_DIR.tmp"
    mkdir -p "$FILES_DIR.tmp"
    head -c $((MANY_FILES * FILE_BYTES)) /dev/urandom |
      split -b "$FILE_BYTES" -a 5 -d --additional-suffix=.bin - "$FILES_DIR.tmp/f"
    mv "$FILES_DIR.tmp" "$FILES_DIR"
  fi
fi

# (h)'s body, pre-encoded in 1 KiB chunks; made again when the payload is newer.
SMALL_CHUNKED=$BENCH_DIR/small-1k.chunked
if [[ ! -f $SMALL_CHUNKED || $WWW/small.bin -nt $SMALL_CHUNKED ]]; then
  echo "== encoding small.bin in 1 KiB chunks" >&2
  "$CHUNKSERVE" encode 1024 "$WWW/small.bin" "$SMALL_CHUNKED.tmp"
  mv "$SMALL_CHUNKED.tmp" "$SMALL_CHUNKED"
fi

# ----------------------------------------------------------------- mirror

CHUNKSERVE_PID=
CLOSING_DIR=$BENCH_DIR/nginx-closing
LIMITED_DIR=$BENCH_DIR/nginx-limited
cleanup() {
  [[ -n $CHUNKSERVE_PID ]] && kill "$CHUNKSERVE_PID" 2>/dev/null
  local dir
  for dir in "$CLOSING_DIR" "$LIMITED_DIR"; do
    [[ -f $dir/nginx.pid ]] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null
  done
  "$MIRROR" stop "$MIRROR_DIR" >/dev/null 2>&1 || true
  rm -rf "$OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting nginx and squid" >&2
MIRROR_SERVICES="nginx squid" MIRROR_OWNER_PID=$$ "$MIRROR" start "$MIRROR_DIR" >/dev/null
# shellcheck disable=SC1091
source "$MIRROR_DIR/ports.env"

# Neither program may pick up a proxy from the caller's environment.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export SSL_CERT_FILE=$CA_FILE

HTTP=http://127.0.0.1:$HTTP_PORT
HTTPS=https://127.0.0.1:$HTTPS_PORT
VIA_PROXY=https://$MIRROR_HOST:$HTTPS_PORT
PLAIN_VIA_PROXY=http://$MIRROR_HOST:$HTTP_PORT
PROXY=http://127.0.0.1:$PROXY_PORT

# A port on 127.0.0.1 that nobody listens on.
free_port() {
  local port
  for ((;;)); do
    port=$((20000 + RANDOM % 30000))
    (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# start_extra_nginx DIR PORT HTTP LOCATION: one more nginx on the mirror's
# files and certificate, TLS only, on 127.0.0.1:PORT, with the directives
# HTTP in its http block and LOCATION in its one location.  Its files are in
# DIR; its access log DIR/access.log has the connection, $ssl_session_reused,
# the request line, the status, the body bytes sent and the Range header of
# each request, separated by tabs.
start_extra_nginx() {
  local dir=$1 port=$2 http_extra=$3 location_extra=$4 user=
  mkdir -p "$dir/tmp"
  : >"$dir/access.log"
  [[ $(id -u) -eq 0 ]] && user="user root root;"
  cat >"$dir/nginx.conf" <<CONF
$user
daemon on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  default_type application/octet-stream;
  log_format extra '\$connection\t\$ssl_session_reused\t\$request\t\$status\t\$body_bytes_sent\t\$http_range';
  access_log $dir/access.log extra;
  sendfile on;
  $http_extra
  ssl_certificate $MIRROR_DIR/server.pem;
  ssl_certificate_key $MIRROR_DIR/server.key;
  ssl_session_cache shared:extra:1m;
  server {
    listen 127.0.0.1:$port ssl;
    root $MIRROR_DIR/www;
    location / { $location_extra }
  }
}
CONF
  PATH=$PATH:/usr/sbin nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" ||
    die "nginx in $dir did not start (see $dir/error.log)"
}

# (g): a second nginx that closes the connection after every response.
echo "== starting nginx without keep-alive" >&2
CLOSING_PORT=$(free_port)
CLOSING_LOG=$CLOSING_DIR/access.log
start_extra_nginx "$CLOSING_DIR" "$CLOSING_PORT" "keepalive_timeout 0;" ""
CLOSING=https://127.0.0.1:$CLOSING_PORT

# (l): a third nginx that sends every reply at RATE_MIB MiB/s at most.
echo "== starting nginx limited to $RATE_MIB MiB/s a connection" >&2
LIMITED_PORT=$(free_port)
LIMITED_LOG=$LIMITED_DIR/access.log
start_extra_nginx "$LIMITED_DIR" "$LIMITED_PORT" "" "limit_rate ${RATE_MIB}m;"
LIMITED=https://127.0.0.1:$LIMITED_PORT

# (h): the server of pre-encoded small chunks.
rm -f "$BENCH_DIR/chunkserve.port"
"$CHUNKSERVE" serve "$SMALL_CHUNKED" "$BENCH_DIR/chunkserve.port" &
CHUNKSERVE_PID=$!
for ((i = 0; i < 100; i++)); do
  [[ -s $BENCH_DIR/chunkserve.port ]] && break
  sleep 0.05
done
[[ -s $BENCH_DIR/chunkserve.port ]] || die "chunkserve did not start"
CHUNKED_SMALL=http://127.0.0.1:$(cat "$BENCH_DIR/chunkserve.port")/small.bin

# curl's config for the many-requests rows: the URL REQUESTS times.
make_url_config() {
  local file=$1 url=$2 count=$3 i
  for ((i = 0; i < count; i++)); do printf 'url = "%s"\n' "$url"; done >"$file"
}
make_url_config "$BENCH_DIR/many-http.curlrc" "$HTTP/bench/tiny.bin" "$REQUESTS"
make_url_config "$BENCH_DIR/many-https.curlrc" "$HTTPS/bench/tiny.bin" "$REQUESTS"
make_url_config "$BENCH_DIR/new-https.curlrc" "$CLOSING/bench/tiny.bin" "$NEW_REQUESTS"
make_url_config "$BENCH_DIR/many-proxied.curlrc" "$PLAIN_VIA_PROXY/bench/tiny.bin" "$REQUESTS"

# The bodies of (e), (f), (i), (j) and of (g) as they must come out.
EXPECTED_MANY=$BENCH_DIR/many-expected.bin
for ((i = 0; i < REQUESTS; i++)); do cat "$WWW/tiny.bin"; done >"$EXPECTED_MANY"
EXPECTED_NEW=$BENCH_DIR/new-expected.bin
for ((i = 0; i < NEW_REQUESTS; i++)); do cat "$WWW/tiny.bin"; done >"$EXPECTED_NEW"

# (k) and ks: the list of URLs (for orvfetch, aria2c and wget2), curl's
# config of the same URLs, the names, and the directory listing a run must
# leave ("NAME SIZE f" a line, sorted).
if [[ -n $WANT_FILES ]]; then
  (cd "$FILES_DIR" && find . -name 'f*.bin' -printf '%P\n') | sort >"$BENCH_DIR/files.names"
  for count in "$FEW_FILES" "$MANY_FILES"; do
    head -n "$count" "$BENCH_DIR/files.names" >"$BENCH_DIR/files-$count.names"
    sed "s|^|$HTTPS/bench/files/|" "$BENCH_DIR/files-$count.names" >"$BENCH_DIR/files-$count.list"
    sed 's|.*|url = "&"|' "$BENCH_DIR/files-$count.list" >"$BENCH_DIR/files-$count.curlrc"
    sed "s|\$| $FILE_BYTES f|" "$BENCH_DIR/files-$count.names" >"$BENCH_DIR/files-$count.listing"
  done
fi

# Reads the payloads once so that no run pays for the disk.
cat "$WWW/big.bin" "$WWW/small.bin" >/dev/null
[[ -n $WANT_FILES ]] && cat "$FILES_DIR"/f*.bin >/dev/null

# -------------------------------------------------------------- scenarios

# scenario_cmd ROW TOOL OUTPUT: prints the command line of one run, one
# argument a line.  (e), (f), (g), (i) and (j) write to standard output for
# curl.  With --parallel curl draws its progress meter even under -s, hence
# --no-progress-meter in (j).
scenario_cmd() {
  local row=$1 tool=$2 out=$3
  case $row:$tool in
    a:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" "$HTTP/bench/big.bin" "$out" ;;
    a:curl) printf '%s\n' curl -sS --fail -o "$out" "$HTTP/bench/big.bin" ;;
    b:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" "$HTTPS/bench/big.bin" "$out" ;;
    b:curl) printf '%s\n' curl -sS --fail --cacert "$CA_FILE" -o "$out" "$HTTPS/bench/big.bin" ;;
    c:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" "$HTTP/chunked/bench/big.bin" "$out" ;;
    c:curl) printf '%s\n' curl -sS --fail -o "$out" "$HTTP/chunked/bench/big.bin" ;;
    d:ours) printf '%s\n' env "HTTP_PROXY=$PROXY" "$FETCHGET" "${FETCHGET_OPTS[@]}" "$VIA_PROXY/bench/big.bin" "$out" ;;
    d:curl) printf '%s\n' curl -sS --fail --cacert "$CA_FILE" -x "$PROXY" -o "$out" "$VIA_PROXY/bench/big.bin" ;;
    e:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" --repeat "$REQUESTS" "$HTTP/bench/tiny.bin" "$out" ;;
    e:curl) printf '%s\n' curl -sS --fail -K "$BENCH_DIR/many-http.curlrc" ;;
    f:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" --repeat "$REQUESTS" "$HTTPS/bench/tiny.bin" "$out" ;;
    f:curl) printf '%s\n' curl -sS --fail --cacert "$CA_FILE" -K "$BENCH_DIR/many-https.curlrc" ;;
    g:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" --repeat "$NEW_REQUESTS" "$CLOSING/bench/tiny.bin" "$out" ;;
    g:curl) printf '%s\n' curl -sS --fail --cacert "$CA_FILE" -K "$BENCH_DIR/new-https.curlrc" ;;
    h:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" "$CHUNKED_SMALL" "$out" ;;
    h:curl) printf '%s\n' curl -sS --fail -o "$out" "$CHUNKED_SMALL" ;;
    i:ours) printf '%s\n' env "HTTP_PROXY=$PROXY" "$FETCHGET" "${FETCHGET_OPTS[@]}" --repeat "$REQUESTS" "$PLAIN_VIA_PROXY/bench/tiny.bin" "$out" ;;
    i:curl) printf '%s\n' curl -sS --fail -x "$PROXY" -K "$BENCH_DIR/many-proxied.curlrc" ;;
    j:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" --threads "$PARALLEL" --repeat "$REQUESTS" "$HTTPS/bench/tiny.bin" "$out" ;;
    j:curl) printf '%s\n' curl -sS --no-progress-meter --fail --cacert "$CA_FILE" --parallel --parallel-max "$PARALLEL" -K "$BENCH_DIR/many-https.curlrc" ;;
    s:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" "$HTTP/bench/small.bin" "$out" ;;
    s:curl) printf '%s\n' curl -sS --fail -o "$out" "$HTTP/bench/small.bin" ;;
  esac
}

expected_file() {
  case $1 in
    a | b | c | d) echo "$WWW/big.bin" ;;
    e | f | i | j) echo "$EXPECTED_MANY" ;;
    g) echo "$EXPECTED_NEW" ;;
    h | s) echo "$WWW/small.bin" ;;
  esac
}

describe() {
  case $1 in
    a) echo "(a) ${BIG_MIB} MiB, http" ;;
    b) echo "(b) ${BIG_MIB} MiB, https" ;;
    c) echo "(c) ${BIG_MIB} MiB, http, chunked" ;;
    d) echo "(d) ${BIG_MIB} MiB, https via squid" ;;
    e) echo "(e) ${REQUESTS} x 1 KiB, http, one connection" ;;
    f) echo "(f) ${REQUESTS} x 1 KiB, https, one connection" ;;
    g) echo "(g) ${NEW_REQUESTS} x 1 KiB, https, new connection each" ;;
    h) echo "(h) ${SMALL_MIB} MiB, http, 1 KiB chunks" ;;
    i) echo "(i) ${REQUESTS} x 1 KiB, http via squid" ;;
    j) echo "(j) ${REQUESTS} x 1 KiB, https, ${PARALLEL} at a time" ;;
    s) echo "(a) at ${SMALL_MIB} MiB: memory flat?" ;;
    k) echo "(k) ${MANY_FILES} files x 64 KiB, https, ${PARALLEL} at a time" ;;
    ks) echo "(k) at ${FEW_FILES} files: memory flat?" ;;
    l) echo "(l) ${BIG_MIB} MiB, https, ${RATE_MIB} MiB/s a connection" ;;
  esac
}

# The log that shows the connections of row $1 (nginx's; none for (h) and (i)).
row_log() {
  case $1 in
    g) echo "$CLOSING_LOG" ;;
    h | i) echo /dev/null ;;
    *) echo "$NGINX_ACCESS_LOG" ;;
  esac
}

# Requests and connections nginx logged after line $2 of log $1 and, for
# (g)'s server and for row $3 = (j), how many connections resumed a TLS
# session.
connections_since() {
  local entries
  entries=$(tail -n +"$(($2 + 1))" "$1")
  printf '%s request(s) on %s connection(s)' "$(grep -c . <<<"$entries")" \
    "$(cut -f1 <<<"$entries" | sort -u | grep -c .)"
  if [[ $1 == "$CLOSING_LOG" || $1 == "$LIMITED_LOG" ]]; then
    printf ', %s with a resumed TLS session' "$(cut -f2 <<<"$entries" | grep -c '^r$' || true)"
  elif [[ $3 =~ ^(j|k|ks)$ ]]; then
    # The mirror's log: connection first, $ssl_session_reused last.
    printf ', %s of them with a resumed TLS session' \
      "$(awk -F'\t' '$NF == "r" { print $1 }' <<<"$entries" | sort -u | grep -c . || true)"
  fi
}

# Connections to the proxy that a (i) run opened, counted with strace.
proxy_connections() {
  grep -c "sin_port=htons($PROXY_PORT)" "$1" || true
}

# run_once ROW TOOL CHECK: one timed run; appends "wall cpu rss" to
# $BENCH_DIR/ROW-TOOL.txt.  With CHECK the run is a warm-up instead: its
# output is compared with the payload byte for byte, the connections used
# are reported, and its times are not kept.
run_once() {
  local row=$1 tool=$2 check=$3 out=$OUT/$1-$2.out tf=$BENCH_DIR/time.txt
  local -a cmd
  mapfile -t cmd < <(scenario_cmd "$row" "$tool" "$out")
  # Both programs run under the same probe of their anonymous memory.
  local anon=$BENCH_DIR/anon.txt
  rm -f "$anon"
  cmd=(env "LD_PRELOAD=$ANON_PROBE" "BENCH_ANON_FILE=$anon" "${cmd[@]}")
  # The warm-up of (i) counts the connections to the proxy from the client's side.
  local connects=$BENCH_DIR/connects.txt
  rm -f "$connects"
  if [[ -n $check && $row == i ]] && command -v strace >/dev/null; then
    cmd=(strace -f -qq -e trace=connect -o "$connects" "${cmd[@]}")
  fi
  # No run may pay for writing back what the previous one left dirty.
  rm -f "$out"
  sync
  local log log_lines
  log=$(row_log "$row")
  log_lines=$(wc -l <"$log")
  # Wall time from the shell's clock (time -v rounds to 10 ms); the same
  # small overhead of starting time(1) lands on both programs.
  local start=$EPOCHREALTIME
  if [[ $tool == curl && $row =~ ^[efgij]$ ]]; then
    "$TIME" -v -o "$tf" "${cmd[@]}" >"$out" || die "$(describe "$row"): $tool failed"
  else
    "$TIME" -v -o "$tf" "${cmd[@]}" || die "$(describe "$row"): $tool failed"
  fi
  local end=$EPOCHREALTIME
  local anon_kib=-1
  [[ -s $anon ]] && anon_kib=$(head -1 "$anon")
  awk -F': ' -v start="$start" -v end="$end" -v anon="$anon_kib" '
    /User time \(seconds\)/ { u = $2 }
    /System time \(seconds\)/ { s = $2 }
    /Maximum resident set size/ { r = $2 }
    END { printf "%.3f %.2f %d %d\n", end - start, u + s, r, anon }' "$tf" >"$BENCH_DIR/last.txt"
  if [[ -n $check ]]; then
    cmp -s "$out" "$(expected_file "$row")" || die "$(describe "$row"): $tool wrote a different body"
    sleep 0.2 # nginx logs a request once its reply is complete
    local seen
    seen=$(connections_since "$log" "$log_lines" "$row")
    [[ -f $connects ]] && seen="$(proxy_connections "$connects") connection(s) to the proxy"
    echo "   $tool: body verified; $seen; anonymous memory at exit $anon_kib KiB" >&2
  else
    cat "$BENCH_DIR/last.txt" >>"$BENCH_DIR/$row-$tool.txt"
  fi
  rm -f "$out"
}

# Median of column $2 of file $1.
median() {
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# ------------------------------------------- rows with several programs

# Each run of (k), ks and (l) starts with HOME an empty directory of its own,
# so that no program reads a configuration of the caller's or keeps state
# from an earlier run.
TOOL_HOME=$BENCH_DIR/home

files_count() {
  case $1 in
    k) echo "$MANY_FILES" ;;
    ks) echo "$FEW_FILES" ;;
  esac
}

# multi_cmd ROW TOOL DIR: prints the command line of one run that writes into
# the empty directory DIR, one argument a line.  axel rejects the host name
# of the test certificate (for 127.0.0.1 and for localhost alike) even with
# the test CA in SSL_CERT_FILE, so it runs without verification (--insecure).
multi_cmd() {
  local row=$1 tool=$2 dir=$3 n url
  case $row in
    k | ks)
      n=$(files_count "$row")
      local list=$BENCH_DIR/files-$n.list curlrc=$BENCH_DIR/files-$n.curlrc
      case $tool in
        orvfetch) printf '%s\n' "$ORVFETCH" get -q -j "$PARALLEL" -d "$dir" -i "$list" ;;
        curl) printf '%s\n' curl -sS --no-progress-meter --fail --cacert "$CA_FILE" --parallel \
          --parallel-max "$PARALLEL" --remote-name-all --output-dir "$dir" -K "$curlrc" ;;
        aria2c) printf '%s\n' aria2c -q -j "$PARALLEL" "--ca-certificate=$CA_FILE" -d "$dir" -i "$list" ;;
        wget2) printf '%s\n' wget2 -q "--max-threads=$PARALLEL" "--ca-certificate=$CA_FILE" -P "$dir" -i "$list" ;;
      esac
      ;;
    l)
      url=$LIMITED/bench/big.bin
      case $tool in
        orvfetch) printf '%s\n' "$ORVFETCH" get -q --segments "$SEGMENTS" -o "$dir/big.bin" "$url" ;;
        aria2c) printf '%s\n' aria2c -q -x "$SEGMENTS" -s "$SEGMENTS" --file-allocation=falloc \
          "--ca-certificate=$CA_FILE" -d "$dir" -o big.bin "$url" ;;
        axel) printf '%s\n' axel -q --insecure -n "$SEGMENTS" -o "$dir/big.bin" "$url" ;;
        curl) printf '%s\n' curl -sS --fail --cacert "$CA_FILE" -o "$dir/big.bin" "$url" ;;
      esac
      ;;
  esac
}

# verify_output ROW DIR: succeeds when DIR holds exactly what the row
# downloads, byte for byte, and nothing else; otherwise prints what is wrong.
verify_output() {
  local row=$1 dir=$2 n found good entries
  case $row in
    k | ks)
      n=$(files_count "$row")
      found=$(cd "$dir" && find . -mindepth 1 -printf '%P %s %y\n' | sort)
      if [[ $found != "$(<"$BENCH_DIR/files-$n.listing")" ]]; then
        entries=$(grep -c . <<<"$found" || true)
        good=$(comm -12 <(printf '%s\n' "$found") "$BENCH_DIR/files-$n.listing" | grep -c . || true)
        echo "$good of $n files there with $FILE_BYTES bytes, $((entries - good)) other entries"
        return 1
      fi
      local -a names
      mapfile -t names <"$BENCH_DIR/files-$n.names"
      cmp -s <(cd "$dir" && cat -- "${names[@]}") <(cd "$FILES_DIR" && cat -- "${names[@]}") ||
        { echo "the bytes of a file differ"; return 1; }
      ;;
    l)
      found=$(cd "$dir" && find . -mindepth 1 -printf '%P\n')
      [[ -n $found ]] || { echo "no file written"; return 1; }
      [[ $found == big.bin ]] || { echo "the directory holds $(tr '\n' ' ' <<<"$found")"; return 1; }
      [[ $(stat -c %s "$dir/big.bin") -eq $(stat -c %s "$WWW/big.bin") ]] ||
        { echo "big.bin has $(stat -c %s "$dir/big.bin") bytes"; return 1; }
      cmp -s "$dir/big.bin" "$WWW/big.bin" || { echo "the bytes of big.bin differ"; return 1; }
      ;;
  esac
}

multi_log() {
  case $1 in
    l) echo "$LIMITED_LOG" ;;
    *) echo "$NGINX_ACCESS_LOG" ;;
  esac
}

# run_multi ROW TOOL CHECK: one run of TOOL in a fresh empty directory,
# checked; appends "wall cpu rss anon" to $BENCH_DIR/ROW-TOOL.txt, or with
# CHECK (the warm-up) reports the connections nginx saw instead.  A run that
# fails, outlasts TOOL_TIMEOUT or leaves the wrong files writes the reason
# to $BENCH_DIR/ROW-TOOL.failed.
run_multi() {
  local row=$1 tool=$2 check=$3 dir=$OUT/$1-$2 tf=$BENCH_DIR/time.txt out=$BENCH_DIR/$1-$2.log
  local anon=$BENCH_DIR/anon.txt
  local -a cmd
  mapfile -t cmd < <(multi_cmd "$row" "$tool" "$dir")
  # The probe goes into the program only, not into timeout(1).
  cmd=(timeout -k 10 "$TOOL_TIMEOUT" env "HOME=$TOOL_HOME" "LD_PRELOAD=$ANON_PROBE" "BENCH_ANON_FILE=$anon" "${cmd[@]}")
  rm -rf "$dir" "$TOOL_HOME" "$anon"
  mkdir -p "$dir" "$TOOL_HOME"
  sync
  local log log_lines
  log=$(multi_log "$row")
  log_lines=$(wc -l <"$log")
  local status=0 start=$EPOCHREALTIME end problem=
  "$TIME" -v -o "$tf" "${cmd[@]}" >"$out" 2>&1 || status=$?
  end=$EPOCHREALTIME
  if ((status == 124 || status == 137)); then
    problem="still running after $TOOL_TIMEOUT s"
  elif ((status != 0)); then
    problem="exit status $status"
  else
    problem=$(verify_output "$row" "$dir") || true
  fi
  rm -rf "$dir"
  if [[ -n $problem ]]; then
    echo "   $tool: FAILED: $problem" >&2
    [[ -s $out ]] && tail -n 5 "$out" | sed 's/^/      /' >&2
    echo "$problem" >"$BENCH_DIR/$row-$tool.failed"
    return
  fi
  local anon_kib=-1
  [[ -s $anon ]] && anon_kib=$(head -1 "$anon")
  if [[ -n $check ]]; then
    sleep 0.2 # nginx logs a request once its reply is complete
    echo "   $tool: output verified; $(connections_since "$log" "$log_lines" "$row"); anonymous memory at exit $anon_kib KiB" >&2
  else
    awk -F': ' -v start="$start" -v end="$end" -v anon="$anon_kib" '
      /User time \(seconds\)/ { u = $2 }
      /System time \(seconds\)/ { s = $2 }
      /Maximum resident set size/ { r = $2 }
      END { printf "%.3f %.2f %d %d\n", end - start, u + s, r, anon }' "$tf" >>"$BENCH_DIR/$row-$tool.txt"
  fi
}

# Medians of the row's programs by "ROW:TOOL", or "failed".
declare -A WALL=() CPU=() RSS=() ANON=()

# multi_row ROW: the warm-up and RUNS timed runs of each of the row's
# programs, in turn, then one line each in multi.md.
multi_row() {
  local row=$1 tool run check f
  local -a tools
  read -ra tools <<<"$(multi_tools "$row")"
  for tool in "${tools[@]}"; do rm -f "$BENCH_DIR/$row-$tool.txt" "$BENCH_DIR/$row-$tool.failed"; done
  for ((run = 0; run <= RUNS; run++)); do
    check=""
    [[ $run -eq 0 ]] && check=1
    for tool in "${tools[@]}"; do
      [[ -f $BENCH_DIR/$row-$tool.failed ]] || run_multi "$row" "$tool" "$check"
    done
  done
  for tool in "${tools[@]}"; do
    f=$BENCH_DIR/$row-$tool.txt
    if [[ -f $BENCH_DIR/$row-$tool.failed ]]; then
      WALL[$row:$tool]=failed CPU[$row:$tool]=failed RSS[$row:$tool]=failed ANON[$row:$tool]=failed
    elif [[ ! -s $f ]]; then
      WALL[$row:$tool]=- CPU[$row:$tool]=- RSS[$row:$tool]=- ANON[$row:$tool]=- # RUNS=0: the warm-up only
    else
      WALL[$row:$tool]=$(median "$f" 1) CPU[$row:$tool]=$(median "$f" 2)
      RSS[$row:$tool]=$(median "$f" 3) ANON[$row:$tool]=$(median "$f" 4)
      echo "   $tool: $(tr '\n' ';' <"$f")" >&2
    fi
  done
  local o=$row:orvfetch
  for tool in "${tools[@]}"; do
    local t=$row:$tool wr=- cr=- ar=-
    if [[ $tool != orvfetch && ! ${WALL[$o]} =~ ^(failed|-)$ && ! ${WALL[$t]} =~ ^(failed|-)$ ]]; then
      wr=$(ratio "${WALL[$o]}" "${WALL[$t]}") cr=$(ratio "${CPU[$o]}" "${CPU[$t]}")
      ar=$(ratio "${ANON[$o]}" "${ANON[$t]}")
    fi
    local what=${WALL[$t]}
    [[ $what == failed ]] && what="failed: $(<"$BENCH_DIR/$row-$tool.failed")"
    if [[ ${WALL[$t]} == failed ]]; then
      printf '| %s | %s | %s | | | | | | |\n' "$(describe "$row")" "$tool" "$what"
    else
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(describe "$row")" "$tool" \
        "${WALL[$t]}" "${CPU[$t]}" "${RSS[$t]}" "${ANON[$t]}" "$wr" "$cr" "$ar"
    fi
  done >>"$BENCH_DIR/multi.md"
}

# best_other ROW: prints "TOOL WALL" of the fastest program of the row other
# than orvfetch that did not fail, or nothing.
best_other() {
  local tool best= best_wall=
  for tool in $(multi_tools "$1"); do
    [[ $tool == orvfetch || ${WALL[$1:$tool]-failed} =~ ^(failed|-)$ ]] && continue
    if [[ -z $best ]] || awk -v a="${WALL[$1:$tool]}" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best=$tool best_wall=${WALL[$1:$tool]}
    fi
  done
  [[ -n $best ]] && echo "$best $best_wall"
  true
}

# target ROW FACTOR WHAT: one line saying whether orvfetch's wall time was at
# most FACTOR times the best other program's.
target_line() {
  local row=$1 factor=$2 what=$3 best wall verdict
  local o=${WALL[$row:orvfetch]-}
  read -r best wall <<<"$(best_other "$row")"
  if [[ -z $o || $o == - ]]; then
    return
  elif [[ -z $best ]]; then
    verdict="no other program succeeded: not judged"
  elif [[ $o == failed ]]; then
    verdict="orvfetch failed: FAIL"
  else
    verdict="orvfetch $o s, $(ratio "$o" "$wall") of $best's $wall s: $(
      awk -v a="$o" -v b="$wall" -v f="$factor" 'BEGIN { print (a <= f * b) ? "PASS" : "FAIL" }')"
  fi
  echo "- $(describe "$row"), target $what: $verdict"
}

# The targets of the rows above that ran, and the flatness of orvfetch's
# memory from ks to (k).
targets() {
  local row
  for row in $SCENARIOS; do
    case $row in
      k) target_line k 0.8 "orvfetch's wall time at most 0.8 of the best other program's" ;;
      l) target_line l 1 "orvfetch's wall time at most the best other program's (${SEGMENTS} connections at ${RATE_MIB} MiB/s need $(
        awk -v b="$BIG_MIB" -v n="$SEGMENTS" -v r="$RATE_MIB" 'BEGIN { printf "%.2f", b / (n * r) }') s)" ;;
    esac
  done
  # The program holds the list of URLs it was given, each with its target
  # name: that grows with the list.  What a finished download leaves behind
  # must not: at most 256 bytes more per file, less than one URL's entry.
  local few=${ANON[ks:orvfetch]-} many=${ANON[k:orvfetch]-}
  local target="anonymous memory at most 256 bytes more per added file"
  if [[ -n $few && -n $many && $few != - && $many != - ]]; then
    if [[ $few == failed || $many == failed ]]; then
      echo "- orvfetch at ${FEW_FILES} and ${MANY_FILES} files, $target: orvfetch failed: FAIL"
    else
      echo "- orvfetch at ${FEW_FILES} and ${MANY_FILES} files, $target: $few KiB and $many KiB, $(
        awk -v a="$many" -v b="$few" -v n=$((MANY_FILES - FEW_FILES)) 'BEGIN {
          per = (a - b) * 1024 / n; printf "%.0f bytes per file (%.2f times): %s", per, a / b, per <= 256 ? "PASS" : "FAIL" }')"
    fi
  fi
}

{
  echo "| scenario | program | wall s | CPU s | RSS KiB | anon KiB | wall orvfetch/this | CPU orvfetch/this | anon orvfetch/this |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
} >"$BENCH_DIR/multi.md"

{
  echo "| scenario | wall ours s | wall curl s | wall ratio | CPU ours s | CPU curl s | CPU ratio | RSS ours KiB | RSS curl KiB | RSS ratio | anon ours KiB | anon curl KiB | anon ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$BENCH_DIR/table.md"

PAIR_ROWS=0 MULTI_RAN=0
for row in $SCENARIOS; do
  echo "== $(describe "$row")" >&2
  if is_multi "$row"; then
    multi_row "$row"
    MULTI_RAN=1
    continue
  fi
  PAIR_ROWS=1
  rm -f "$BENCH_DIR/$row-ours.txt" "$BENCH_DIR/$row-curl.txt"
  for ((run = 0; run <= RUNS; run++)); do
    check=""
    [[ $run -eq 0 ]] && check=1
    run_once "$row" ours "$check"
    run_once "$row" curl "$check"
  done
  wo=$(median "$BENCH_DIR/$row-ours.txt" 1) wc=$(median "$BENCH_DIR/$row-curl.txt" 1)
  co=$(median "$BENCH_DIR/$row-ours.txt" 2) cc=$(median "$BENCH_DIR/$row-curl.txt" 2)
  ro=$(median "$BENCH_DIR/$row-ours.txt" 3) rc=$(median "$BENCH_DIR/$row-curl.txt" 3)
  ao=$(median "$BENCH_DIR/$row-ours.txt" 4) ac=$(median "$BENCH_DIR/$row-curl.txt" 4)
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(describe "$row")" \
    "$wo" "$wc" "$(ratio "$wo" "$wc")" "$co" "$cc" "$(ratio "$co" "$cc")" \
    "$ro" "$rc" "$(ratio "$ro" "$rc")" "$ao" "$ac" "$(ratio "$ao" "$ac")" >>"$BENCH_DIR/table.md"
  echo "   ours: $(tr '\n' ';' <"$BENCH_DIR/$row-ours.txt")" >&2
  echo "   curl: $(tr '\n' ';' <"$BENCH_DIR/$row-curl.txt")" >&2
done

{
  echo "Medians of $RUNS runs each, alternating; $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //');"
  echo "load average before the last row: $(cut -d' ' -f1-3 /proc/loadavg); $(curl --version | head -1 | cut -d' ' -f1-2)."
  if ((PAIR_ROWS)); then
    echo
    cat "$BENCH_DIR/table.md"
  fi
  if ((MULTI_RAN)); then
    echo
    version=$("$ORVFETCH" --version 2>/dev/null | head -1 || true)
    printf '%s' "${version:-orvfetch}"
    for prog in aria2c wget2 axel; do
      command -v "$prog" >/dev/null 2>&1 && printf ', %s' "$("$prog" --version 2>/dev/null | head -1 | cut -d' ' -f1-3)"
    done
    echo "."
    echo
    cat "$BENCH_DIR/multi.md"
    echo
    targets
  fi
} >"$RESULTS"
echo >&2
cat "$RESULTS"
