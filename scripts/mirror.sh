#!/usr/bin/env bash
# A local mirror of the vendor's download server, on loopback only: nginx
# (plain HTTP and TLS), squid as a forward proxy and lighttpd, each with
# configuration generated here.  Tests, the demo and the benchmark all start
# their servers through this one script.
#
# Usage:
#   scripts/mirror.sh start DIR    generate what is missing, start the servers,
#                                  write DIR/ports.env and print it
#   scripts/mirror.sh stop DIR     stop whatever `start DIR` started (idempotent)
# `start` on a DIR whose servers run restarts them (on new ports).  Both wait
# for the servers, each step bounded (about 20 s for a server to come up).
#
# Exit status: 0 done; 1 a server failed to start (its log is printed);
# 2 usage error; 3 a required server program is not installed.
#
# Environment read by `start`:
#   MIRROR_SERVICES   servers to start, any of "nginx squid lighttpd"
#                     (default: all three; squid needs nginx)
#   MIRROR_HOST       the vendor's host name, put into the server certificate
#                     and mapped to 127.0.0.1 by squid (default
#                     downloads.orvane.com)
#   MIRROR_NAMES      more host names for the certificate and squid's hosts
#                     file, separated by blanks
#   MIRROR_TLS_PORT   fixed port for nginx's TLS server, e.g. 443 so that an
#                     https URL without a port reaches the mirror through squid
#                     (below 1024 this needs root); default: a free port
#   MIRROR_RELEASES_RATE  nginx limit_rate for /Orvane/releases/, e.g. 2m
#                     (default 0: unlimited), to watch a download progress
#   MIRROR_OWNER_PID  when set, a watcher stops the mirror once that process
#                     has gone, so a crashed test leaves no server behind
#
# DIR/ports.env (sourceable by bash; one KEY=VALUE a line, no quoting needed):
#   MIRROR_DIR, MIRROR_HOST, CA_FILE (the test CA, PEM), WWW_ROOT (DIR/www),
#   HTTP_PORT, HTTPS_PORT, NGINX_ACCESS_LOG   when nginx runs
#   PROXY_PORT, SQUID_ACCESS_LOG              when squid runs
#   LIGHTTPD_PORT                             when lighttpd runs
#   AUTH_USER, AUTH_PASSWORD                  the Basic credentials for /auth/
#
# Generated once per DIR and kept across runs: ca.pem and ca.key (the test CA),
# server.pem and server.key (reissued when the requested names change or it is
# about to expire), htpasswd (user alice, password wonderland; nginx reads it on
# every request, so callers may append users).  DIR/www is created with
# hello.txt ("hello, world") and the directory Orvane/releases/.
#
# nginx (one worker, sendfile, keep-alive for 75 s and up to a million
# requests a connection) on 127.0.0.1:HTTP_PORT and, with TLS,
# 127.0.0.1:HTTPS_PORT; both serve the same locations:
#   /...                 static files under DIR/www (ranges, Last-Modified,
#                        If-Modified-Since answered 304 when not newer)
#   /Orvane/releases/    DIR/www/Orvane/releases/ (rate limited on request)
#   /auth/...            DIR/www/... behind Basic auth (realm "orvfetch mirror")
#   /chunked/...         DIR/www/... sent with chunked coding, no Content-Length
#   /autoindex/...       DIR/www/... with nginx's directory listing
#   /redirect/301        301 to $scheme://$host:$server_port/hello.txt
#   /redirect/302 /303 /307 /308   that status to the path /hello.txt
#   /redirect/loop       302 to itself
#   /redirect/chain/N    302 to /redirect/chain/N-1 (N up to 9); 0 goes to
#                        /hello.txt
#   /redirect/to/P       302 to the path /P (P as sent: quoting and query kept)
#   /redirect/abs/P      301 to $scheme://$host:$server_port/P
#   /redirect/localhost/P  302 to $scheme://localhost:$server_port/P (another
#                        host name for the same server)
#   /redirect/plain/P    302 to http://$host:HTTP_PORT/P
#   /redirect/tls/P      302 to https://$host:HTTPS_PORT/P
#   /status/NNN          an empty reply with status NNN (see STATUS_CODES)
#   Redirect Locations that are paths stay relative (absolute_redirect off).
#   Access log DIR/nginx-access.log, one request a line, fields separated by
#   tabs: connection serial, request number on that connection, server port,
#   scheme, Basic user ("-" if none), status, body bytes sent, request line.
#   A line is written when the reply is complete, so a reader may have to wait
#   for it briefly (after pipelined requests on a connection that nginx
#   closes, until the client has closed too).  Both access logs start empty:
#   the readiness probes of `start` are not in them.
# squid on 127.0.0.1:PROXY_PORT: forward proxy for loopback clients, no object
#   caching, CONNECT allowed to HTTPS_PORT and 443 only; names resolve through
#   its own hosts file (MIRROR_HOST, MIRROR_NAMES, localhost -> 127.0.0.1);
#   any other name fails after about 6 s (queries to 127.0.0.1:53 that
#   nobody answers) with 502, or 500 for CONNECT.
#   Access log SQUID_ACCESS_LOG: time, method, URL, status, bytes.  Under
#   root squid runs as user proxy; when that user cannot reach DIR, squid's
#   files go to a directory of their own under /tmp, removed by `stop`.
# lighttpd on 127.0.0.1:LIGHTTPD_PORT: DIR/www with directory listings.
#
# Only one mirror at a time can hold a fixed MIRROR_TLS_PORT; all other ports
# are chosen at random among free ones outside the ephemeral range, so several
# mirrors (and distribution-started nginx or squid services on 80 or 3128)
# coexist.
set -euo pipefail

PATH="$PATH:/usr/sbin:/sbin"
export LC_ALL=C

readonly START_TIMEOUT_S=20
readonly STOP_TIMEOUT_S=10
readonly PORT_TRIES=5
readonly PORT_BASE=20000
readonly PORT_SPAN=12000
readonly STATUS_CODES="200 204 400 401 403 404 405 407 410 416 500 501 502 503 504"
readonly REDIRECT_CHAIN_MAX=9

die() { echo "mirror.sh: $*" >&2; exit 1; }
usage() { echo "usage: mirror.sh start|stop DIR" >&2; exit 2; }

# ---------------------------------------------------------------- ports

# True when something accepts TCP connections on 127.0.0.1:$1.
port_answers() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# Sets variable $1 to a port on 127.0.0.1 that nobody listens on and that no
# earlier call in this run has handed out.  Outside the ephemeral range, so
# that no outgoing connection holds it either.  (A variable, not output: the
# list of ports handed out must survive the call.)
declare -a TAKEN_PORTS=()
free_port() {
  local -n out=$1
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((PORT_BASE + (RANDOM * 32768 + RANDOM) % PORT_SPAN))
    [[ " ${TAKEN_PORTS[*]-} " == *" $p "* ]] && continue
    port_answers "$p" && continue
    TAKEN_PORTS+=("$p")
    # shellcheck disable=SC2034  # out names the caller's variable
    out=$p
    return 0
  done
  die "no free port found on 127.0.0.1"
}

# ------------------------------------------------------------ processes

# True while the process with pid $1 runs a command line that mentions
# directory $2 (so a recycled pid is never taken for one of ours).
# Builtins only: stop polls this, and forks are slow on a loaded machine.
ours_alive() {
  local pid=$1 stat
  local -a args
  { read -r stat <"/proc/$pid/stat" && mapfile -d '' -t args <"/proc/$pid/cmdline"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z && " ${args[*]-} " == *"$2/"* ]]
}

# Stops the process whose pid is in file $1 and whose command line names the
# directory $2 (default DIR): SIGTERM, then SIGKILL after STOP_TIMEOUT_S;
# waits until it is gone.
stop_pidfile() {
  local file=$1 marker=${2:-$DIR} pid i kids kid comm kid_comm
  [[ -f $file ]] || return 0
  pid=$(tr -dc 0-9 <"$file")
  if [[ -n $pid ]] && ours_alive "$pid" "$marker"; then
    read -r comm <"/proc/$pid/comm" 2>/dev/null || comm=""
    kids=$(children_of "$pid")
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < STOP_TIMEOUT_S * 10; i++)); do
      ours_alive "$pid" "$marker" || break
      sleep 0.1
    done
    if ours_alive "$pid" "$marker"; then
      kill -KILL "$pid" 2>/dev/null || true
      # Its workers would linger: they carry the master's program name.
      for kid in $kids; do
        read -r kid_comm <"/proc/$kid/comm" 2>/dev/null || continue
        [[ $kid_comm == "$comm" ]] && kill -KILL "$kid" 2>/dev/null
      done
      for ((i = 0; i < 50; i++)); do
        ours_alive "$pid" "$marker" || break
        sleep 0.1
      done
    fi
  fi
  rm -f "$file"
}

# Prints the pids of the children of process $1.
children_of() {
  # Processes come and go while this reads: cat's complaints are expected.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
    awk -v p="$1" '{ pid = $1; sub(/.*\) /, ""); if ($2 == p) print pid }'
}

# Best effort throughout: one server that cannot be stopped does not keep the
# others running.  They stop side by side (squid alone takes about 2 s).
cmd_stop() {
  local name sq=$DIR
  local -a stoppers=()
  [[ -s $DIR/squid-dir ]] && sq=$(cat "$DIR/squid-dir")
  stop_pidfile "$DIR/watch.pid" || echo "mirror.sh: could not stop the watcher" >&2
  { stop_pidfile "$sq/squid.pid" "$sq" || echo "mirror.sh: could not stop squid" >&2; } &
  stoppers+=($!)
  for name in lighttpd nginx; do
    { stop_pidfile "$DIR/$name.pid" || echo "mirror.sh: could not stop $name" >&2; } &
    stoppers+=($!)
  done
  wait "${stoppers[@]}"
  if [[ $sq != "$DIR" ]]; then
    rm -rf "$sq"
    rm -f "$DIR/squid-dir"
  fi
  rm -f "$DIR/ports.env"
}

# ---------------------------------------------------------- certificates

write_openssl_conf() {
  local names=("localhost" "$MIRROR_HOST") n i=1
  for n in ${MIRROR_NAMES-}; do names+=("$n"); done
  {
    echo '[req]'
    echo 'distinguished_name = dn'
    echo 'prompt = no'
    echo '[dn]'
    echo 'CN = orvfetch mirror'
    echo '[ca_ext]'
    echo 'basicConstraints = critical, CA:TRUE'
    echo 'keyUsage = critical, keyCertSign, cRLSign'
    echo 'subjectKeyIdentifier = hash'
    echo '[server_ext]'
    echo 'basicConstraints = critical, CA:FALSE'
    echo 'keyUsage = critical, digitalSignature'
    echo 'extendedKeyUsage = serverAuth'
    echo 'subjectKeyIdentifier = hash'
    echo 'authorityKeyIdentifier = keyid'
    echo 'subjectAltName = @alt'
    echo '[alt]'
    echo 'IP.1 = 127.0.0.1'
    for n in $(printf '%s\n' "${names[@]}" | awk '!seen[$0]++'); do
      echo "DNS.$i = $n"
      i=$((i + 1))
    done
  } >"$DIR/openssl.cnf"
}

# The CA is made once per DIR; the server certificate again whenever the
# names asked for differ from those it carries or it expires within a day.
make_certificates() {
  local want
  write_openssl_conf
  want=$(sed -n '/^\[alt\]/,$p' "$DIR/openssl.cnf")
  if [[ ! -s $DIR/ca.pem || ! -s $DIR/ca.key ]]; then
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -nodes -keyout "$DIR/ca.key" -out "$DIR/ca.pem" -days 3650 \
      -config "$DIR/openssl.cnf" -extensions ca_ext \
      -subj "/CN=orvfetch mirror test CA" 2>"$DIR/openssl.log" ||
      { cat "$DIR/openssl.log" >&2; die "cannot create the test CA"; }
    rm -f "$DIR/server.pem"
  fi
  if [[ -s $DIR/server.pem && -s $DIR/server.key && -f $DIR/server.names &&
        $(cat "$DIR/server.names") == "$want" ]] &&
     openssl x509 -in "$DIR/server.pem" -noout -checkend 86400 >/dev/null 2>&1; then
    return 0
  fi
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$DIR/server.key" -out "$DIR/server.csr" \
    -config "$DIR/openssl.cnf" -subj "/CN=$MIRROR_HOST" 2>"$DIR/openssl.log" &&
  openssl x509 -req -in "$DIR/server.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" \
    -CAcreateserial -out "$DIR/server.pem" -days 825 \
    -extfile "$DIR/openssl.cnf" -extensions server_ext 2>>"$DIR/openssl.log" ||
    { cat "$DIR/openssl.log" >&2; die "cannot create the server certificate"; }
  rm -f "$DIR/server.csr"
  printf '%s\n' "$want" >"$DIR/server.names"
}

make_htpasswd() {
  [[ -s $DIR/htpasswd ]] && return 0
  printf 'alice:%s\n' "$(openssl passwd -apr1 wonderland)" >"$DIR/htpasswd"
}

make_www() {
  mkdir -p "$DIR/www/Orvane/releases"
  [[ -e $DIR/www/hello.txt ]] || echo "hello, world" >"$DIR/www/hello.txt"
  : >"$DIR/empty"
}

# ------------------------------------------------------------------ nginx

write_nginx_conf() {
  local user_line="" code n
  # Workers would otherwise run as nobody and could not read DIR.
  [[ $(id -u) -eq 0 ]] && user_line="user root root;"
  {
    cat <<EOF
$user_line
daemon on;
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx-error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $DIR/nginx-tmp/body;
  proxy_temp_path $DIR/nginx-tmp/proxy;
  fastcgi_temp_path $DIR/nginx-tmp/fastcgi;
  uwsgi_temp_path $DIR/nginx-tmp/uwsgi;
  scgi_temp_path $DIR/nginx-tmp/scgi;
  types {
    text/html html htm;
    text/plain txt;
    application/gzip gz tgz;
  }
  default_type application/octet-stream;
  log_format mirror '\$connection\t\$connection_requests\t\$server_port\t\$scheme\t\$remote_user\t\$status\t\$body_bytes_sent\t\$request\t\$ssl_session_reused';
  access_log $DIR/nginx-access.log mirror;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  if_modified_since before;
  absolute_redirect off;
  server_tokens off;
  ssl_certificate $DIR/server.pem;
  ssl_certificate_key $DIR/server.key;
  ssl_session_cache shared:mirror:1m;
  # What follows /redirect/<kind> in the request as sent (still quoted, with
  # its query), for redirects that keep the client's bytes.
  map \$request_uri \$mirror_rest {
    "~^/redirect/[a-z]+(?<rest>/.*)\$" \$rest;
    default "";
  }
EOF
    echo "  server {"
    echo "    listen 127.0.0.1:$HTTP_PORT;"
    echo "    root $DIR/www;"
    echo "    include $DIR/nginx-server.conf;"
    echo "  }"
    echo "  server {"
    echo "    listen 127.0.0.1:$HTTPS_PORT ssl;"
    echo "    root $DIR/www;"
    echo "    include $DIR/nginx-server.conf;"
    echo "  }"
    echo "}"
  } >"$DIR/nginx.conf"

  {
    cat <<EOF
location / { }
location /Orvane/releases/ { limit_rate ${MIRROR_RELEASES_RATE:-0}; }
location /auth/ {
  alias $DIR/www/;
  auth_basic "orvfetch mirror";
  auth_basic_user_file $DIR/htpasswd;
}
# The addition filter drops Content-Length and appends an empty subrequest,
# so the file's bytes go out unchanged in chunked coding.
location /chunked/ {
  alias $DIR/www/;
  addition_types *;
  add_after_body /.mirror-empty;
}
location = /.mirror-empty { internal; alias $DIR/empty; }
location /autoindex/ { alias $DIR/www/; autoindex on; }
location = /redirect/301 { return 301 \$scheme://\$host:\$server_port/hello.txt; }
location = /redirect/loop { return 302 /redirect/loop; }
location ^~ /redirect/to/ { return 302 \$mirror_rest; }
location ^~ /redirect/abs/ { return 301 \$scheme://\$host:\$server_port\$mirror_rest; }
location ^~ /redirect/localhost/ { return 302 \$scheme://localhost:\$server_port\$mirror_rest; }
location ^~ /redirect/plain/ { return 302 http://\$host:$HTTP_PORT\$mirror_rest; }
location ^~ /redirect/tls/ { return 302 https://\$host:$HTTPS_PORT\$mirror_rest; }
location = /redirect/chain/0 { return 302 /hello.txt; }
EOF
    for code in 302 303 307 308; do
      echo "location = /redirect/$code { return $code /hello.txt; }"
    done
    for ((n = 1; n <= REDIRECT_CHAIN_MAX; n++)); do
      echo "location = /redirect/chain/$n { return 302 /redirect/chain/$((n - 1)); }"
    done
    for code in $STATUS_CODES; do
      echo "location = /status/$code { return $code; }"
    done
  } >"$DIR/nginx-server.conf"
}

start_nginx() {
  local try
  for ((try = 1; try <= PORT_TRIES; try++)); do
    free_port HTTP_PORT
    if [[ -n ${MIRROR_TLS_PORT-} ]]; then HTTPS_PORT=$MIRROR_TLS_PORT; else free_port HTTPS_PORT; fi
    write_nginx_conf
    mkdir -p "$DIR/nginx-tmp"
    : >"$DIR/nginx-error.log"
    if nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/nginx-error.log" \
        </dev/null >"$DIR/nginx-stderr.log" 2>&1; then
      wait_until "nginx" "$DIR/nginx-error.log" http_answers "$HTTP_PORT"
      wait_until "nginx TLS" "$DIR/nginx-error.log" port_answers "$HTTPS_PORT"
      return 0
    fi
    if grep -q "Address already in use" "$DIR/nginx-stderr.log" "$DIR/nginx-error.log" &&
       [[ -z ${MIRROR_TLS_PORT-} ]]; then
      continue
    fi
    break
  done
  cat "$DIR/nginx-stderr.log" "$DIR/nginx-error.log" >&2
  die "nginx did not start"
}

# ----------------------------------------------------------------- squid

# squid's files live in SQ: DIR itself, unless squid drops root for a user
# that cannot reach DIR (a checkout under a private home directory), in which
# case a directory of their own under /tmp, named in DIR/squid-dir.
choose_squid_dir() {
  SQ=$DIR
  if [[ $(id -u) -eq 0 ]] && ! setpriv --reuid=proxy --regid=proxy --clear-groups test -x "$DIR" 2>/dev/null; then
    SQ=$(mktemp -d "${TMPDIR:-/tmp}/orvfetch-squid.XXXXXX")
    chmod 755 "$SQ"
    echo "$SQ" >"$DIR/squid-dir"
  fi
}

write_squid_conf() {
  echo "127.0.0.1 localhost $MIRROR_HOST ${MIRROR_NAMES-}" >"$SQ/squid-hosts"
  cat >"$SQ/squid.conf" <<EOF
http_port 127.0.0.1:$PROXY_PORT
visible_hostname orvfetch-mirror
pid_filename $SQ/squid.pid
cache_log $SQ/squid-cache.log
logformat mirror %ts.%03tu %rm %ru %>Hs %<st
access_log stdio:$SQ/squid-access.log logformat=mirror buffer-size=0KB
cache_store_log none
coredump_dir $SQ
cache deny all
cache_mem 8 MB
hosts_file $SQ/squid-hosts
dns_nameservers 127.0.0.1
dns_timeout 3 seconds
pinger_enable off
shutdown_lifetime 0 seconds
acl SSL_ports port $HTTPS_PORT 443
acl Safe_ports port $HTTP_PORT $HTTPS_PORT 80 443 ${LIGHTTPD_PORT-}
acl CONNECT method CONNECT
http_access deny !Safe_ports
http_access deny CONNECT !SSL_ports
http_access allow localhost
http_access deny all
EOF
  if [[ $(id -u) -eq 0 ]]; then
    # squid will not keep root: its files must be writable by its own user.
    echo "cache_effective_user proxy" >>"$SQ/squid.conf"
  fi
}

start_squid() {
  local try
  choose_squid_dir
  for ((try = 1; try <= PORT_TRIES; try++)); do
    free_port PROXY_PORT
    write_squid_conf
    : >"$SQ/squid-cache.log"
    : >"$SQ/squid-access.log"
    if [[ $(id -u) -eq 0 ]]; then
      chown proxy "$SQ/squid-cache.log" "$SQ/squid-access.log"
    fi
    # The service name keys squid's shared memory segments: a name of its own
    # keeps this instance apart from a system squid and from other mirrors.
    if squid -n "orvmirror$(printf '%s' "$DIR" | cksum | cut -d' ' -f1)" -f "$SQ/squid.conf" \
         </dev/null >"$SQ/squid-stderr.log" 2>&1 &&
       wait_until "squid" "$SQ/squid-cache.log" proxy_answers "$PROXY_PORT" soft; then
      return 0
    fi
    stop_pidfile "$SQ/squid.pid" "$SQ"
    if ! grep -q "Address already in use" "$SQ/squid-cache.log" "$SQ/squid-stderr.log"; then
      break
    fi
  done
  cat "$SQ/squid-stderr.log" "$SQ/squid-cache.log" >&2
  die "squid did not start"
}

# -------------------------------------------------------------- lighttpd

write_lighttpd_conf() {
  cat >"$DIR/lighttpd.conf" <<EOF
server.modules = ("mod_dirlisting")
server.document-root = "$DIR/www"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.pid-file = "$DIR/lighttpd.pid"
server.errorlog = "$DIR/lighttpd-error.log"
server.upload-dirs = ("$DIR/lighttpd-tmp")
server.tag = "lighttpd"
dir-listing.activate = "enable"
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", "" => "application/octet-stream")
EOF
}

start_lighttpd() {
  local try
  for ((try = 1; try <= PORT_TRIES; try++)); do
    free_port LIGHTTPD_PORT
    write_lighttpd_conf
    mkdir -p "$DIR/lighttpd-tmp"
    : >"$DIR/lighttpd-error.log"
    if lighttpd -f "$DIR/lighttpd.conf" </dev/null >"$DIR/lighttpd-stderr.log" 2>&1 &&
       wait_until "lighttpd" "$DIR/lighttpd-error.log" http_answers "$LIGHTTPD_PORT" soft; then
      return 0
    fi
    stop_pidfile "$DIR/lighttpd.pid"
    if ! grep -q "Address already in use" "$DIR/lighttpd-error.log" "$DIR/lighttpd-stderr.log"; then
      break
    fi
  done
  cat "$DIR/lighttpd-stderr.log" "$DIR/lighttpd-error.log" >&2
  die "lighttpd did not start"
}

# ------------------------------------------------------------- readiness

# Sends the request in $2 to 127.0.0.1:$1 and prints the reply's status line.
status_line() {
  timeout 5 bash -c '
    exec 3<>/dev/tcp/127.0.0.1/$1 || exit 1
    printf "%b" "$2" >&3
    IFS= read -r line <&3 || exit 1
    printf "%s\n" "${line%$'"'"'\r'"'"'}"
  ' _ "$1" "$2" 2>/dev/null
}

http_answers() {
  [[ $(status_line "$1" 'GET /hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n') == HTTP/1.?\ 200* ]]
}

# squid is up when it forwards a plain request to nginx by the vendor's name
# and opens a tunnel to nginx's TLS port.
proxy_answers() {
  [[ $(status_line "$1" "GET http://$MIRROR_HOST:$HTTP_PORT/hello.txt HTTP/1.1\\r\\nHost: $MIRROR_HOST:$HTTP_PORT\\r\\nConnection: close\\r\\n\\r\\n") == HTTP/1.?\ 200* ]] &&
  [[ $(status_line "$1" "CONNECT $MIRROR_HOST:$HTTPS_PORT HTTP/1.1\\r\\nHost: $MIRROR_HOST:$HTTPS_PORT\\r\\n\\r\\n") == HTTP/1.?\ 200* ]]
}

# wait_until NAME LOG CHECK PORT [soft]: polls CHECK PORT for START_TIMEOUT_S,
# giving up early once LOG reports a fatal error.  On failure prints LOG and
# fails the script, or with "soft" returns 1.
wait_until() {
  local name=$1 log=$2 check=$3 port=$4 soft=${5-} i
  for ((i = 0; i < START_TIMEOUT_S * 5; i++)); do
    "$check" "$port" && return 0
    grep -qE 'FATAL|\[emerg\]|Address already in use' "$log" && break
    sleep 0.2
  done
  [[ -n $soft ]] && return 1
  cat "$log" >&2
  die "$name does not answer on 127.0.0.1:$port after ${START_TIMEOUT_S}s"
}

# ------------------------------------------------------------------ start

require() {
  local prog
  for prog in "$@"; do
    if ! command -v "$prog" >/dev/null 2>&1; then
      echo "mirror.sh: $prog is not installed (scripts/deps.sh test installs it)" >&2
      exit 3
    fi
  done
}

start_watcher() {
  local owner=$1
  setsid bash -c '
    while s=$(cat "/proc/$1/stat" 2>/dev/null) && [[ ${s##*) } != Z* ]]; do
      sleep 1
    done
    rm -f "$2/watch.pid"
    exec "$3" stop "$2"
  ' mirror-watch "$owner" "$DIR/" "$SELF" </dev/null >/dev/null 2>&1 &
  echo $! >"$DIR/watch.pid"
}

cmd_start() {
  local s want_nginx="" want_squid="" want_lighttpd="" unpriv
  for s in ${MIRROR_SERVICES-nginx squid lighttpd}; do
    case $s in
      nginx) want_nginx=1 ;;
      squid) want_squid=1 ;;
      lighttpd) want_lighttpd=1 ;;
      *) echo "mirror.sh: unknown service $s in MIRROR_SERVICES" >&2; exit 2 ;;
    esac
  done
  [[ -n $want_squid && -z $want_nginx ]] && { echo "mirror.sh: squid needs nginx" >&2; exit 2; }
  require openssl timeout
  [[ -n $want_nginx ]] && require nginx
  [[ -n $want_squid ]] && require squid
  [[ -n $want_lighttpd ]] && require lighttpd

  if [[ -n ${MIRROR_TLS_PORT-} ]]; then
    [[ $MIRROR_TLS_PORT =~ ^[0-9]+$ ]] && ((MIRROR_TLS_PORT > 0 && MIRROR_TLS_PORT < 65536)) ||
      die "MIRROR_TLS_PORT=$MIRROR_TLS_PORT is not a port number"
    unpriv=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
    if ((MIRROR_TLS_PORT < unpriv)) && [[ $(id -u) -ne 0 ]]; then
      die "MIRROR_TLS_PORT=$MIRROR_TLS_PORT is a privileged port: run as root or choose one >= $unpriv"
    fi
  fi

  # Stale servers of an earlier run in the same DIR go first.
  mkdir -p "$DIR"
  cmd_stop
  if [[ -n ${MIRROR_TLS_PORT-} ]] && port_answers "$MIRROR_TLS_PORT"; then
    die "127.0.0.1:$MIRROR_TLS_PORT is already in use (MIRROR_TLS_PORT); stop whatever listens there"
  fi
  # Under root squid drops to its own user, which must reach its files.
  [[ $(id -u) -eq 0 ]] && chmod 755 "$DIR"
  make_certificates
  make_htpasswd
  make_www

  HTTP_PORT="" HTTPS_PORT="" PROXY_PORT="" LIGHTTPD_PORT=""
  # A failed or interrupted start leaves nothing running.
  trap 'cmd_stop' EXIT
  trap 'exit 1' TERM INT HUP
  [[ -n $want_nginx ]] && start_nginx
  [[ -n $want_lighttpd ]] && start_lighttpd
  [[ -n $want_squid ]] && start_squid
  # Count requests from here on: the readiness probes are not the caller's.
  : >"$DIR/nginx-access.log"
  [[ -n $want_squid ]] && : >"$SQ/squid-access.log"
  [[ -n ${MIRROR_OWNER_PID-} ]] && start_watcher "$MIRROR_OWNER_PID"

  {
    echo "MIRROR_DIR=$DIR"
    echo "MIRROR_HOST=$MIRROR_HOST"
    echo "CA_FILE=$DIR/ca.pem"
    echo "WWW_ROOT=$DIR/www"
    echo "AUTH_USER=alice"
    echo "AUTH_PASSWORD=wonderland"
    if [[ -n $want_nginx ]]; then
      echo "HTTP_PORT=$HTTP_PORT"
      echo "HTTPS_PORT=$HTTPS_PORT"
      echo "NGINX_ACCESS_LOG=$DIR/nginx-access.log"
    fi
    if [[ -n $want_squid ]]; then
      echo "PROXY_PORT=$PROXY_PORT"
      echo "SQUID_ACCESS_LOG=$SQ/squid-access.log"
    fi
    [[ -n $want_lighttpd ]] && echo "LIGHTTPD_PORT=$LIGHTTPD_PORT"
    true
  } >"$DIR/ports.env.tmp"
  mv "$DIR/ports.env.tmp" "$DIR/ports.env"
  trap - EXIT
  cat "$DIR/ports.env"
}

# ------------------------------------------------------------------- main

[[ $# -eq 2 ]] || usage
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
case $2 in /*) DIR=$2 ;; *) DIR=$PWD/$2 ;; esac
DIR=${DIR%/}
# The path goes unquoted into four configuration languages.
[[ $DIR =~ ^[A-Za-z0-9._/+@,%=-]+$ ]] || die "DIR may hold only letters, digits and ._/+@,%=- : $DIR"
MIRROR_HOST=${MIRROR_HOST:-downloads.orvane.com}
for name in $MIRROR_HOST ${MIRROR_NAMES-}; do
  [[ $name =~ ^[A-Za-z0-9.-]+$ ]] || die "not a host name: $name"
done

case $1 in
  start) cmd_start ;;
  stop) [[ -d $DIR ]] && cmd_stop; true ;;
  *) usage ;;
esac
