#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Side-by-side comparison of fetchget (the library) with curl on loopback.
#
# Usage: bench/compare.sh            (or: make bench)
#
# Builds fetchget (Release) in $BENCH_BUILD, generates the payloads, starts
# nginx and squid through scripts/mirror.sh and times both programs in turn,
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
# Environment:
#   BENCH_BUILD    build directory (default build-bench)
#   BENCH_DIR      work directory: payloads, mirror, outputs (default
#                  $BENCH_BUILD/bench-run); payloads are kept for the next run
#   RUNS           runs per program and scenario (default 5)
#   BIG_MIB        size of the large payload in MiB (default 1024)
#   SMALL_MIB      size for the RSS-flatness row (default 64)
#   REQUESTS       requests in (e), (f), (i) and (j) (default 2000)
#   PARALLEL       requests at a time in (j) (default 8)
#   NEW_REQUESTS   requests in (g) (default 200)
#   SCENARIOS      which rows to run, e.g. "a b e" (default: a b c d e f g h i j s)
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
SCENARIOS=${SCENARIOS:-a b c d e f g h i j s}
RESULTS=${RESULTS:-$BENCH_BUILD/bench-results.md}
MIRROR=$ROOT/scripts/mirror.sh
TIME=/usr/bin/time

die() { echo "compare.sh: $*" >&2; exit 1; }

for prog in curl cmake nginx squid; do
  command -v "$prog" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "$prog" >/dev/null 2>&1 ||
    die "$prog is not installed (scripts/deps.sh bench installs it)"
done
[[ -x $TIME ]] || die "$TIME is not installed (package time)"

# ------------------------------------------------------------------ build

echo "== building fetchget in $BENCH_BUILD" >&2
cmake -S "$ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DORVFETCH_BENCH=ON -DORVFETCH_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target fetchget chunkserve anonprobe >/dev/null
FETCHGET=$BENCH_BUILD/bench/fetchget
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
cleanup() {
  [[ -n $CHUNKSERVE_PID ]] && kill "$CHUNKSERVE_PID" 2>/dev/null
  [[ -f $CLOSING_DIR/nginx.pid ]] && kill "$(cat "$CLOSING_DIR/nginx.pid")" 2>/dev/null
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

# (g): a second nginx on the mirror's files and certificate that closes the
# connection after every response.
echo "== starting nginx without keep-alive" >&2
mkdir -p "$CLOSING_DIR/tmp"
CLOSING_PORT=$(free_port)
CLOSING_LOG=$CLOSING_DIR/access.log
: >"$CLOSING_LOG"
nginx_user=
[[ $(id -u) -eq 0 ]] && nginx_user="user root root;"
cat >"$CLOSING_DIR/nginx.conf" <<CONF
$nginx_user
daemon on;
worker_processes 1;
pid $CLOSING_DIR/nginx.pid;
error_log $CLOSING_DIR/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $CLOSING_DIR/tmp;
  proxy_temp_path $CLOSING_DIR/tmp;
  fastcgi_temp_path $CLOSING_DIR/tmp;
  uwsgi_temp_path $CLOSING_DIR/tmp;
  scgi_temp_path $CLOSING_DIR/tmp;
  default_type application/octet-stream;
  log_format closing '\$connection\t\$ssl_session_reused\t\$request';
  access_log $CLOSING_LOG closing;
  sendfile on;
  keepalive_timeout 0;
  ssl_certificate $MIRROR_DIR/server.pem;
  ssl_certificate_key $MIRROR_DIR/server.key;
  ssl_session_cache shared:closing:1m;
  server {
    listen 127.0.0.1:$CLOSING_PORT ssl;
    root $MIRROR_DIR/www;
  }
}
CONF
PATH=$PATH:/usr/sbin nginx -p "$CLOSING_DIR" -c "$CLOSING_DIR/nginx.conf" -e "$CLOSING_DIR/error.log" ||
  die "nginx without keep-alive did not start (see $CLOSING_DIR/error.log)"
CLOSING=https://127.0.0.1:$CLOSING_PORT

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

# Reads the large payload once so that no run pays for the disk.
cat "$WWW/big.bin" "$WWW/small.bin" >/dev/null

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
  if [[ $1 == "$CLOSING_LOG" ]]; then
    printf ', %s with a resumed TLS session' "$(cut -f2 <<<"$entries" | grep -c '^r$')"
  elif [[ $3 == j ]]; then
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

{
  echo "| scenario | wall ours s | wall curl s | wall ratio | CPU ours s | CPU curl s | CPU ratio | RSS ours KiB | RSS curl KiB | RSS ratio | anon ours KiB | anon curl KiB | anon ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$BENCH_DIR/table.md"

for row in $SCENARIOS; do
  echo "== $(describe "$row")" >&2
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
  echo
  cat "$BENCH_DIR/table.md"
} >"$RESULTS"
echo >&2
cat "$RESULTS"
