#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A local mirror of the vendor's download server, on loopback only: nginx
# (plain HTTP and TLS), squid as a forward proxy and lighttpd, and on request
# Apache, Caddy and tinyproxy, each with a configuration filled in here from
# the templates in scripts/mirror/.  Tests, the demo and the benchmark all
# start their servers through this one script.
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
#   MIRROR_SERVICES   servers to start, any of "nginx squid lighttpd apache2
#                     caddy tinyproxy" (default: "nginx squid lighttpd"; squid
#                     needs nginx)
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
#   MIRROR_TINYPROXY_AUTH  "USER PASSWORD": tinyproxy asks every client for
#                     these Basic credentials (default: none)
#
# DIR/ports.env (sourceable by bash; one KEY=VALUE a line, no quoting needed):
#   MIRROR_DIR, MIRROR_HOST, CA_FILE (the test CA, PEM), WWW_ROOT (DIR/www),
#   AUTH_USER, AUTH_PASSWORD   Basic credentials for /auth/ (alice)
#   PEER_USER, PEER_PASSWORD   more credentials for /auth/, a
#                              password with ":" and "@" (as is, not quoted)
#   IPV6=1                     when ::1 is configured; nginx and squid then
#                              listen there too, on the ports below
#   HTTP_PORT, HTTPS_PORT, NGINX_ACCESS_LOG          when nginx runs
#   HTTP6_PORT, HTTPS6_PORT                          the same on [::1]
#   PROXY_PORT, PROXY6_PORT, SQUID_ACCESS_LOG        when squid runs
#   PROXY_AUTH_PORT                                  squid's port that asks for
#                                                    credentials (as /auth/)
#   LIGHTTPD_PORT, LIGHTTPD_ACCESS_LOG               when lighttpd runs
#   APACHE_PORT, APACHE_TLS_PORT, APACHE_ACCESS_LOG  when apache2 runs
#   CADDY_PORT, CADDY_TLS_PORT, CADDY_ACCESS_LOG     when caddy runs
#   TINYPROXY_PORT, TINYPROXY_LOG                    when tinyproxy runs
# A v6 port is the v4 one today (ports are chosen free on both addresses);
# readers should still take the v6 keys.
#
# Generated once per DIR and kept across runs: ca.pem and ca.key (the test CA),
# server.pem and server.key (reissued when the requested names change or it is
# about to expire), htpasswd (users alice, password wonderland, and peeruser,
# password pe:er@pass; nginx and Apache read it on every request, so callers
# may append users).  DIR/www is created with hello.txt ("hello, world") and
# the directory Orvane/releases/.
#
# nginx (one worker, sendfile, keep-alive for 75 s and up to a million
# requests a connection) on 127.0.0.1:HTTP_PORT and, with TLS,
# 127.0.0.1:HTTPS_PORT (and on [::1] at HTTP6_PORT, HTTPS6_PORT); both serve
# the same locations:
#   /...                 static files under DIR/www (ranges, Last-Modified,
#                        If-Modified-Since answered 304 when not newer)
#   /Orvane/releases/    DIR/www/Orvane/releases/ (rate limited on request)
#   /auth/...            DIR/www/... behind Basic auth (realm "orvfetch mirror")
#   /chunked/...         DIR/www/... sent with chunked coding, no Content-Length
#   /noranges/...        DIR/www/... always whole: Range is ignored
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
#   scheme, Basic user ("-" if none), status, body bytes sent, request line,
#   the request's Range header ("-" if none), TLS session reused ("r"
#   resumed, "." full handshake, "-" plain).
#   A line is written when the reply is complete, so a reader may have to wait
#   for it briefly (after pipelined requests on a connection that nginx
#   closes, until the client has closed too).  All access logs start empty:
#   the readiness probes of `start` are not in them.
# squid on 127.0.0.1:PROXY_PORT (and [::1]:PROXY6_PORT): forward proxy for
#   loopback clients, no object caching, CONNECT allowed to HTTPS_PORT and
#   443 only; names resolve through its own hosts file (MIRROR_HOST,
#   MIRROR_NAMES, localhost -> 127.0.0.1); any other name fails after about
#   6 s (queries to 127.0.0.1:53 that nobody answers) with 502, or 500 for
#   CONNECT.  On 127.0.0.1:PROXY_AUTH_PORT the same squid asks for Basic
#   credentials (basic_ncsa_auth, the users of htpasswd: alice and peeruser)
#   and answers 407 to every request, CONNECT included, without good ones.
#   Access log SQUID_ACCESS_LOG: time, method, URL, status, bytes.
#   Under root squid runs as user proxy; when that user cannot reach DIR,
#   squid's files go to a directory of their own under /tmp, removed by `stop`.
# lighttpd on 127.0.0.1:LIGHTTPD_PORT: DIR/www with directory listings; access
#   log LIGHTTPD_ACCESS_LOG in the common format.
# Apache (event MPM, one process; keep-alive for 75 s, unlimited requests) on
#   127.0.0.1:APACHE_PORT and with TLS on APACHE_TLS_PORT: DIR/www with
#   fancy directory indexes (sort links "?C=N;O=D" and so on) and /auth/...
#   as nginx's.  Access log APACHE_ACCESS_LOG, tabs between: keep-alive
#   requests served before on the connection (%k, 0 for a connection's first),
#   client port, server port, Basic user ("-" if none), status, body bytes
#   ("-" for none), request line.  Under root its workers run as www-data.
# Caddy (HTTP/1.1 only) on 127.0.0.1:CADDY_PORT and with TLS on
#   CADDY_TLS_PORT: DIR/www with file_server browse (a directory without its
#   slash is answered 308) and /auth/... behind Basic auth.  Access log
#   CADDY_ACCESS_LOG, one JSON object a line; request.remote_port tells the
#   connections apart.
# tinyproxy on 127.0.0.1:TINYPROXY_PORT: a second forward proxy (HTTP and
#   CONNECT to the TLS ports of the servers above) for loopback clients,
#   without credentials unless MIRROR_TINYPROXY_AUTH names some (then 407
#   without them); log TINYPROXY_LOG ("Connect (file
#   descriptor N)" for each client connection, "Request (file descriptor N):
#   <request line>" for each request).
#
# Only one mirror at a time can hold a fixed MIRROR_TLS_PORT; all other ports
# are chosen at random among free ones outside the ephemeral range, so several
# mirrors (and distribution-started servers on 80, 443, 3128 or 8888) coexist.
# A port that someone takes between the choice and the server's bind makes
# that server start again on new ports.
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
readonly ALL_SERVICES="nginx lighttpd apache2 caddy squid tinyproxy" # in start order
readonly DEFAULT_SERVICES="nginx squid lighttpd"
readonly PEER_USER=peeruser
readonly PEER_PASSWORD='pe:er@pass'
readonly APACHE_MODULES=/usr/lib/apache2/modules
# What the daemons say when a port was taken meanwhile (tinyproxy says no more).
readonly PORT_TAKEN='address already in use|could not create listening sockets'

die() { echo "mirror.sh: $*" >&2; exit 1; }
usage() { echo "usage: mirror.sh start|stop DIR" >&2; exit 2; }

# ------------------------------------------------------------- templates

# fill NAME OUT: writes scripts/mirror/NAME.in to OUT with each @VAR@
# replaced by the value of the shell variable VAR (which must be set; a
# value may span lines).  Values are inserted as they are, not re-read.
fill() {
  local src=$TEMPLATES/$1.in out=$2 text var
  text=$(<"$src")
  for var in $(grep -o '@[A-Z][A-Z0-9_]*@' "$src" | tr -d @ | sort -u); do
    [[ -v $var ]] || die "$1.in: @$var@ has no value"
    text=${text//"@$var@"/"${!var}"}
  done
  printf '%s\n' "$text" >"$out"
}

# ---------------------------------------------------------------- ports

# True when something accepts TCP connections on port $1 of address $2
# (default 127.0.0.1).
port_answers() {
  timeout 2 bash -c "exec 3<>/dev/tcp/${2:-127.0.0.1}/$1" 2>/dev/null
}

# True when the loopback interface has ::1.
have_ipv6() {
  grep -qs '^00000000000000000000000000000001 ' /proc/net/if_inet6
}

# Sets variable $1 to a port that nobody listens on, on 127.0.0.1 (and on
# ::1 when IPv6 is there, so that one number serves both), and that no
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
    [[ -n $IPV6 ]] && port_answers "$p" ::1 && continue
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
  for name in lighttpd nginx apache2 caddy tinyproxy; do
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
    echo 'IP.2 = ::1'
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
  # Servers that drop root (Apache's workers) read the key as another user.
  chmod 644 "$DIR/server.key"
  printf '%s\n' "$want" >"$DIR/server.names"
}

make_htpasswd() {
  [[ -s $DIR/htpasswd ]] && return 0
  {
    printf 'alice:%s\n' "$(openssl passwd -apr1 wonderland)"
    printf '%s:%s\n' "$PEER_USER" "$(openssl passwd -apr1 "$PEER_PASSWORD")"
  } >"$DIR/htpasswd"
}

make_www() {
  mkdir -p "$DIR/www/Orvane/releases"
  [[ -e $DIR/www/hello.txt ]] || echo "hello, world" >"$DIR/www/hello.txt"
  : >"$DIR/empty"
}

# ------------------------------------------------------- starting a server

# Each service NAME supplies:
#   NAME_ports      choose its ports (free_port)
#   NAME_configure  write its configuration (fill)
#   NAME_launch     start it in the background; nonzero when that failed
#   NAME_ready      zero once it serves
# and the variables NAME_PIDFILE, NAME_MARKER (the directory its command line
# names, for stop_pidfile) and NAME_LOGS (files that tell why a start failed;
# emptied before each try).

# start_service NAME: starts the service, and starts it again on new ports
# (up to PORT_TRIES times) while a port turns out to be taken by someone
# else meanwhile.  Fails the script, printing the logs, otherwise.
start_service() {
  local name=$1 try log i ready
  local -n pidfile=${name}_PIDFILE marker=${name}_MARKER logs=${name}_LOGS
  for ((try = 1; try <= PORT_TRIES; try++)); do
    "${name}_ports"
    "${name}_configure"
    for log in $logs; do : >"$log"; done
    ready=""
    if "${name}_launch"; then
      for ((i = 0; i < START_TIMEOUT_S * 5; i++)); do
        if "${name}_ready"; then ready=1; break; fi
        # shellcheck disable=SC2086  # a list of file names
        grep -qiE "FATAL|\\[emerg\\]|no listening sockets|$PORT_TAKEN" $logs 2>/dev/null && break
        # A server that wrote its pid file and is gone will not answer.
        [[ -s $pidfile ]] && ! ours_alive "$(tr -dc 0-9 <"$pidfile")" "$marker" && break
        sleep 0.2
      done
    fi
    [[ -n $ready ]] && return 0
    stop_pidfile "$pidfile" "$marker"
    # shellcheck disable=SC2086
    grep -qiE "$PORT_TAKEN" $logs 2>/dev/null || break
  done
  for log in $logs; do
    [[ -s $log ]] && { echo "== $log"; cat "$log"; } >&2
  done
  die "$name did not start within ${START_TIMEOUT_S}s"
}

# Runs a server that stays in the foreground as a background process of its
# own session, its pid in file $1, its output in file $2; the rest of the
# arguments are the command.  It keeps none of this script's descriptors, so
# a caller that reads the script's output sees its end.
run_detached() {
  local pidfile=$1 out=$2
  shift 2
  setsid "$@" </dev/null >"$out" 2>&1 &
  echo $! >"$pidfile"
}

# ------------------------------------------------------------------ nginx

nginx_ports() {
  free_port HTTP_PORT
  if [[ -n ${MIRROR_TLS_PORT-} ]]; then HTTPS_PORT=$MIRROR_TLS_PORT; else free_port HTTPS_PORT; fi
}

nginx_configure() {
  local code n
  # Workers would otherwise run as nobody and could not read DIR.
  NGINX_USER_LINE=""
  [[ $(id -u) -eq 0 ]] && NGINX_USER_LINE="user root root;"
  NGINX_HTTP6_LISTEN="" NGINX_HTTPS6_LISTEN=""
  if [[ -n $IPV6 ]]; then
    NGINX_HTTP6_LISTEN="listen [::1]:$HTTP_PORT;"
    NGINX_HTTPS6_LISTEN="listen [::1]:$HTTPS_PORT ssl;"
  fi
  RELEASES_RATE=${MIRROR_RELEASES_RATE:-0}
  NGINX_GENERATED_LOCATIONS=$(
    for code in 302 303 307 308; do
      echo "location = /redirect/$code { return $code /hello.txt; }"
    done
    for ((n = 1; n <= REDIRECT_CHAIN_MAX; n++)); do
      echo "location = /redirect/chain/$n { return 302 /redirect/chain/$((n - 1)); }"
    done
    for code in $STATUS_CODES; do
      echo "location = /status/$code { return $code; }"
    done
  )
  fill nginx.conf "$DIR/nginx.conf"
  fill nginx-server.conf "$DIR/nginx-server.conf"
  mkdir -p "$DIR/nginx-tmp"
}

nginx_launch() {
  nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/nginx-error.log" </dev/null >"$DIR/nginx-stderr.log" 2>&1
}

nginx_ready() {
  http_answers "$HTTP_PORT" && port_answers "$HTTPS_PORT" &&
    { [[ -z $IPV6 ]] || port_answers "$HTTP_PORT" ::1; }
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
  squid_PIDFILE=$SQ/squid.pid
  squid_MARKER=$SQ
  squid_LOGS="$SQ/squid-cache.log $SQ/squid-stderr.log"
}

squid_ports() {
  free_port PROXY_PORT
  free_port PROXY_AUTH_PORT
}

squid_configure() {
  echo "127.0.0.1 localhost $MIRROR_HOST ${MIRROR_NAMES-}" >"$SQ/squid-hosts"
  SQUID_PROXY6_PORT=""
  [[ -n $IPV6 ]] && SQUID_PROXY6_PORT="http_port [::1]:$PROXY_PORT"
  # squid will not keep root: its files must be writable by its own user.
  SQUID_USER_LINE=""
  [[ $(id -u) -eq 0 ]] && SQUID_USER_LINE="cache_effective_user proxy"
  # The authentication helper runs as squid's user, which may not reach DIR.
  cp "$DIR/htpasswd" "$SQ/proxy-htpasswd"
  chmod 644 "$SQ/proxy-htpasswd"
  fill squid.conf "$SQ/squid.conf"
  : >"$SQ/squid-access.log"
}

squid_launch() {
  if [[ $(id -u) -eq 0 ]]; then
    : >"$SQ/squid-cache.log"
    chown proxy "$SQ/squid-cache.log" "$SQ/squid-access.log"
  fi
  # The service name keys squid's shared memory segments: a name of its own
  # keeps this instance apart from a system squid and from other mirrors.
  squid -n "orvmirror$(printf '%s' "$DIR" | cksum | cut -d' ' -f1)" -f "$SQ/squid.conf" \
    </dev/null >"$SQ/squid-stderr.log" 2>&1
}

# squid is up when it forwards a plain request to nginx by the vendor's name
# and opens a tunnel to nginx's TLS port.
squid_ready() {
  [[ $(status_line "$PROXY_PORT" "GET http://$MIRROR_HOST:$HTTP_PORT/hello.txt HTTP/1.1\\r\\nHost: $MIRROR_HOST:$HTTP_PORT\\r\\nConnection: close\\r\\n\\r\\n") == HTTP/1.?\ 200* ]] &&
  [[ $(status_line "$PROXY_PORT" "CONNECT $MIRROR_HOST:$HTTPS_PORT HTTP/1.1\\r\\nHost: $MIRROR_HOST:$HTTPS_PORT\\r\\n\\r\\n") == HTTP/1.?\ 200* ]] &&
  { [[ -z $IPV6 ]] || port_answers "$PROXY_PORT" ::1; }
}

# -------------------------------------------------------------- lighttpd

lighttpd_ports() { free_port LIGHTTPD_PORT; }

lighttpd_configure() {
  fill lighttpd.conf "$DIR/lighttpd.conf"
  mkdir -p "$DIR/lighttpd-tmp"
}

lighttpd_launch() {
  lighttpd -f "$DIR/lighttpd.conf" </dev/null >"$DIR/lighttpd-stderr.log" 2>&1
}

lighttpd_ready() { http_answers "$LIGHTTPD_PORT"; }

# --------------------------------------------------------------- apache2

apache2_ports() {
  free_port APACHE_PORT
  free_port APACHE_TLS_PORT
}

apache2_configure() {
  APACHE_USER_LINES=""
  # Apache will not serve as root; its workers read DIR as www-data.
  [[ $(id -u) -eq 0 ]] && APACHE_USER_LINES=$'User www-data\nGroup www-data'
  fill apache2.conf "$DIR/apache2.conf"
  mkdir -p "$DIR/apache2-run"
}

apache2_launch() {
  # Debian's apache2ctl would read /etc/apache2/envvars; the binary itself
  # needs nothing beyond this configuration.
  apache2 -d "$DIR" -f "$DIR/apache2.conf" -k start </dev/null >"$DIR/apache2-stderr.log" 2>&1
}

apache2_ready() { http_answers "$APACHE_PORT" && port_answers "$APACHE_TLS_PORT"; }

# ----------------------------------------------------------------- caddy

caddy_ports() {
  free_port CADDY_PORT
  free_port CADDY_TLS_PORT
}

# One line of Caddy's basicauth block: user $1, password $2 as a bcrypt hash
# of the lowest cost (Caddy checks it on every request, and the default cost
# takes seconds), base64-encoded as Caddy wants it.
caddy_user_line() {
  local line hash
  line=$(htpasswd -nbBC 4 "$1" "$2") || die "htpasswd failed"
  hash=${line#*:}
  printf '%s %s\n' "$1" "$(printf '%s' "\$2a\$${hash#\$2y\$}" | base64 -w0)"
}

caddy_configure() {
  CADDY_USERS=$(caddy_user_line alice wonderland; caddy_user_line "$PEER_USER" "$PEER_PASSWORD")
  fill Caddyfile "$DIR/Caddyfile"
  mkdir -p "$DIR/caddy-data" "$DIR/caddy-home"
}

caddy_launch() {
  HOME=$DIR/caddy-home XDG_DATA_HOME=$DIR/caddy-data XDG_CONFIG_HOME=$DIR/caddy-home \
    run_detached "$DIR/caddy.pid" "$DIR/caddy-stderr.log" \
    caddy run --config "$DIR/Caddyfile" --adapter caddyfile
}

caddy_ready() { http_answers "$CADDY_PORT" && port_answers "$CADDY_TLS_PORT"; }

# ------------------------------------------------------------- tinyproxy

tinyproxy_ports() { free_port TINYPROXY_PORT; }

tinyproxy_configure() {
  local p
  TINYPROXY_USER_LINES=""
  [[ $(id -u) -eq 0 ]] && TINYPROXY_USER_LINES=$'User nobody\nGroup nogroup'
  TINYPROXY_CONNECT_PORTS=""
  for p in ${HTTPS_PORT-} ${APACHE_TLS_PORT-} ${CADDY_TLS_PORT-}; do
    TINYPROXY_CONNECT_PORTS+="ConnectPort $p"$'\n'
  done
  TINYPROXY_AUTH_LINE=""
  [[ -n ${MIRROR_TINYPROXY_AUTH-} ]] && TINYPROXY_AUTH_LINE="BasicAuth $MIRROR_TINYPROXY_AUTH"
  fill tinyproxy.conf "$DIR/tinyproxy.conf"
  : >"$DIR/tinyproxy.log"
  # Written by tinyproxy after it has dropped root.
  [[ $(id -u) -eq 0 ]] && chown nobody "$DIR/tinyproxy.log"
  true
}

tinyproxy_launch() {
  run_detached "$DIR/tinyproxy.pid" "$DIR/tinyproxy-stderr.log" tinyproxy -d -c "$DIR/tinyproxy.conf"
}

tinyproxy_ready() { port_answers "$TINYPROXY_PORT"; }

declare_services() {
  local name
  for name in nginx lighttpd apache2 caddy tinyproxy; do
    declare -g "${name}_PIDFILE=$DIR/$name.pid" "${name}_MARKER=$DIR"
  done
  nginx_LOGS="$DIR/nginx-error.log $DIR/nginx-stderr.log"
  lighttpd_LOGS="$DIR/lighttpd-error.log $DIR/lighttpd-stderr.log"
  apache2_LOGS="$DIR/apache2-error.log $DIR/apache2-stderr.log"
  caddy_LOGS="$DIR/caddy-stderr.log"
  tinyproxy_LOGS="$DIR/tinyproxy-stderr.log $DIR/tinyproxy.log"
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

# Empties the access logs, so that they hold only the caller's requests and
# not the readiness probes.
empty_access_logs() {
  local f
  for f in nginx-access.log lighttpd-access.log apache2-access.log caddy-access.log; do
    [[ -e $DIR/$f ]] && : >"$DIR/$f"
  done
  [[ -n ${want[squid]-} ]] && : >"$SQ/squid-access.log"
  [[ -n ${want[tinyproxy]-} ]] && : >"$DIR/tinyproxy.log"
  true
}

write_ports_env() {
  {
    echo "MIRROR_DIR=$DIR"
    echo "MIRROR_HOST=$MIRROR_HOST"
    echo "CA_FILE=$DIR/ca.pem"
    echo "WWW_ROOT=$DIR/www"
    echo "AUTH_USER=alice"
    echo "AUTH_PASSWORD=wonderland"
    echo "PEER_USER=$PEER_USER"
    echo "PEER_PASSWORD=$PEER_PASSWORD"
    [[ -n $IPV6 ]] && echo "IPV6=1"
    if [[ -n ${want[nginx]-} ]]; then
      echo "HTTP_PORT=$HTTP_PORT"
      echo "HTTPS_PORT=$HTTPS_PORT"
      echo "NGINX_ACCESS_LOG=$DIR/nginx-access.log"
      if [[ -n $IPV6 ]]; then
        echo "HTTP6_PORT=$HTTP_PORT"
        echo "HTTPS6_PORT=$HTTPS_PORT"
      fi
    fi
    if [[ -n ${want[squid]-} ]]; then
      echo "PROXY_PORT=$PROXY_PORT"
      echo "PROXY_AUTH_PORT=$PROXY_AUTH_PORT"
      [[ -n $IPV6 ]] && echo "PROXY6_PORT=$PROXY_PORT"
      echo "SQUID_ACCESS_LOG=$SQ/squid-access.log"
    fi
    if [[ -n ${want[lighttpd]-} ]]; then
      echo "LIGHTTPD_PORT=$LIGHTTPD_PORT"
      echo "LIGHTTPD_ACCESS_LOG=$DIR/lighttpd-access.log"
    fi
    if [[ -n ${want[apache2]-} ]]; then
      echo "APACHE_PORT=$APACHE_PORT"
      echo "APACHE_TLS_PORT=$APACHE_TLS_PORT"
      echo "APACHE_ACCESS_LOG=$DIR/apache2-access.log"
    fi
    if [[ -n ${want[caddy]-} ]]; then
      echo "CADDY_PORT=$CADDY_PORT"
      echo "CADDY_TLS_PORT=$CADDY_TLS_PORT"
      echo "CADDY_ACCESS_LOG=$DIR/caddy-access.log"
    fi
    if [[ -n ${want[tinyproxy]-} ]]; then
      echo "TINYPROXY_PORT=$TINYPROXY_PORT"
      echo "TINYPROXY_LOG=$DIR/tinyproxy.log"
    fi
  } >"$DIR/ports.env.tmp"
  mv "$DIR/ports.env.tmp" "$DIR/ports.env"
}

declare -A want=()

cmd_start() {
  local s unpriv
  for s in ${MIRROR_SERVICES-$DEFAULT_SERVICES}; do
    [[ " $ALL_SERVICES " == *" $s "* ]] ||
      { echo "mirror.sh: unknown service $s in MIRROR_SERVICES" >&2; exit 2; }
    want[$s]=1
  done
  [[ -n ${want[squid]-} && -z ${want[nginx]-} ]] && { echo "mirror.sh: squid needs nginx" >&2; exit 2; }
  require openssl timeout setsid
  for s in "${!want[@]}"; do require "$s"; done
  [[ -n ${want[caddy]-} ]] && require htpasswd base64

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
  # Under root squid, Apache's workers and tinyproxy drop to users of their
  # own, which must reach their files.
  [[ $(id -u) -eq 0 ]] && chmod 755 "$DIR"
  make_certificates
  make_htpasswd
  make_www

  IPV6=""
  have_ipv6 && IPV6=1
  HTTP_PORT="" HTTPS_PORT="" PROXY_PORT="" PROXY_AUTH_PORT="" LIGHTTPD_PORT=""
  APACHE_PORT="" APACHE_TLS_PORT="" CADDY_PORT="" CADDY_TLS_PORT="" TINYPROXY_PORT=""
  SQ=$DIR
  declare_services
  # A failed or interrupted start leaves nothing running.
  trap 'cmd_stop' EXIT
  trap 'exit 1' TERM INT HUP
  [[ -n ${want[squid]-} ]] && choose_squid_dir
  for s in $ALL_SERVICES; do
    [[ -n ${want[$s]-} ]] && start_service "$s"
  done
  empty_access_logs
  [[ -n ${MIRROR_OWNER_PID-} ]] && start_watcher "$MIRROR_OWNER_PID"
  write_ports_env
  trap - EXIT
  cat "$DIR/ports.env"
}

# ------------------------------------------------------------------- main

[[ $# -eq 2 ]] || usage
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
TEMPLATES=$(dirname "$SELF")/mirror
case $2 in /*) DIR=$2 ;; *) DIR=$PWD/$2 ;; esac
DIR=${DIR%/}
# The path goes unquoted into several configuration languages.
[[ $DIR =~ ^[A-Za-z0-9._/+@,%=-]+$ ]] || die "DIR may hold only letters, digits and ._/+@,%=- : $DIR"
WWW_ROOT=$DIR/www
MIRROR_HOST=${MIRROR_HOST:-downloads.orvane.com}
for name in $MIRROR_HOST ${MIRROR_NAMES-}; do
  [[ $name =~ ^[A-Za-z0-9.-]+$ ]] || die "not a host name: $name"
done
# Goes unquoted into tinyproxy's configuration.
[[ ${MIRROR_TINYPROXY_AUTH-} =~ ^([A-Za-z0-9._-]+\ [A-Za-z0-9._-]+)?$ ]] ||
  die "MIRROR_TINYPROXY_AUTH must be \"USER PASSWORD\" (letters, digits, ._-)"

case $1 in
  start) cmd_start ;;
  stop) [[ -d $DIR ]] && cmd_stop; true ;;
  *) usage ;;
esac
