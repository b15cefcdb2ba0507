#!/usr/bin/env bash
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
# and prints a markdown table of medians (wall time, CPU user+sys and peak
# RSS from /usr/bin/time -v) with the ratios ours/curl.  A last row runs (a)
# with a smaller file to show that our peak RSS does not grow with the file.
#
# Environment:
#   BENCH_BUILD    build directory (default build-bench)
#   BENCH_DIR      work directory: payloads, mirror, outputs (default
#                  $BENCH_BUILD/bench-run); payloads are kept for the next run
#   RUNS           runs per program and scenario (default 5)
#   BIG_MIB        size of the large payload in MiB (default 1024)
#   SMALL_MIB      size for the RSS-flatness row (default 64)
#   REQUESTS       requests in (e) and (f) (default 2000)
#   SCENARIOS      which rows to run, e.g. "a b e" (default: a b c d e f s)
#   RESULTS        where the table is written as well (default
#                  $BENCH_BUILD/bench-results.md)
#   FETCHGET_BUFFER  transfer buffer of fetchget in bytes (default: its own)
#
# Both programs write each body to a file in BENCH_DIR; for (e) and (f) both
# write all bodies one after another to one file (curl to its standard
# output).  The output file is removed before every run, so neither pays for
# truncating the previous one.  Every body is checked after the run.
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
SCENARIOS=${SCENARIOS:-a b c d e f s}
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
cmake --build "$BENCH_BUILD" -j "$(nproc)" --target fetchget >/dev/null
FETCHGET=$BENCH_BUILD/bench/fetchget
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

# ----------------------------------------------------------------- mirror

cleanup() {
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
PROXY=http://127.0.0.1:$PROXY_PORT

# curl's config for the many-requests rows: the URL REQUESTS times.
make_url_config() {
  local file=$1 url=$2 i
  for ((i = 0; i < REQUESTS; i++)); do printf 'url = "%s"\n' "$url"; done >"$file"
}
make_url_config "$BENCH_DIR/many-http.curlrc" "$HTTP/bench/tiny.bin"
make_url_config "$BENCH_DIR/many-https.curlrc" "$HTTPS/bench/tiny.bin"

# The bodies of (e) and (f) as they must come out.
EXPECTED_MANY=$BENCH_DIR/many-expected.bin
for ((i = 0; i < REQUESTS; i++)); do cat "$WWW/tiny.bin"; done >"$EXPECTED_MANY"

# Reads the large payload once so that no run pays for the disk.
cat "$WWW/big.bin" "$WWW/small.bin" >/dev/null

# -------------------------------------------------------------- scenarios

# scenario_cmd ROW TOOL OUTPUT: prints the command line of one run, one
# argument a line.  (e) and (f) write to standard output for curl.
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
    s:ours) printf '%s\n' "$FETCHGET" "${FETCHGET_OPTS[@]}" "$HTTP/bench/small.bin" "$out" ;;
    s:curl) printf '%s\n' curl -sS --fail -o "$out" "$HTTP/bench/small.bin" ;;
  esac
}

expected_file() {
  case $1 in
    a | b | c | d) echo "$WWW/big.bin" ;;
    e | f) echo "$EXPECTED_MANY" ;;
    s) echo "$WWW/small.bin" ;;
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
    s) echo "(a) at ${SMALL_MIB} MiB: RSS flat?" ;;
  esac
}

# Connections nginx saw for the requests logged after line $1 of its log.
connections_since() {
  tail -n +"$(($1 + 1))" "$NGINX_ACCESS_LOG" | cut -f1 | sort -u | wc -l
}

# run_once ROW TOOL CHECK: one timed run; appends "wall cpu rss" to
# $BENCH_DIR/ROW-TOOL.txt.  With CHECK the run is a warm-up instead: its
# output is compared with the payload byte for byte, the connections used
# are reported, and its times are not kept.
run_once() {
  local row=$1 tool=$2 check=$3 out=$OUT/$1-$2.out tf=$BENCH_DIR/time.txt
  local -a cmd
  mapfile -t cmd < <(scenario_cmd "$row" "$tool" "$out")
  # No run may pay for writing back what the previous one left dirty.
  rm -f "$out"
  sync
  local log_lines
  log_lines=$(wc -l <"$NGINX_ACCESS_LOG")
  # Wall time from the shell's clock (time -v rounds to 10 ms); the same
  # small overhead of starting time(1) lands on both programs.
  local start=$EPOCHREALTIME
  if [[ $tool == curl && ($row == e || $row == f) ]]; then
    "$TIME" -v -o "$tf" "${cmd[@]}" >"$out" || die "$(describe "$row"): $tool failed"
  else
    "$TIME" -v -o "$tf" "${cmd[@]}" || die "$(describe "$row"): $tool failed"
  fi
  local end=$EPOCHREALTIME
  awk -F': ' -v start="$start" -v end="$end" '
    /User time \(seconds\)/ { u = $2 }
    /System time \(seconds\)/ { s = $2 }
    /Maximum resident set size/ { r = $2 }
    END { printf "%.3f %.2f %d\n", end - start, u + s, r }' "$tf" >"$BENCH_DIR/last.txt"
  if [[ -n $check ]]; then
    cmp -s "$out" "$(expected_file "$row")" || die "$(describe "$row"): $tool wrote a different body"
    sleep 0.2 # nginx logs a request once its reply is complete
    echo "   $tool: body verified, $(connections_since "$log_lines") connection(s)" >&2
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
  echo "| scenario | wall ours s | wall curl s | wall ratio | CPU ours s | CPU curl s | CPU ratio | RSS ours KiB | RSS curl KiB | RSS ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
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
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(describe "$row")" \
    "$wo" "$wc" "$(ratio "$wo" "$wc")" "$co" "$cc" "$(ratio "$co" "$cc")" \
    "$ro" "$rc" "$(ratio "$ro" "$rc")" >>"$BENCH_DIR/table.md"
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
