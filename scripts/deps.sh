#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a task needs, if any are missing.
# Usage: scripts/deps.sh build|test|demo|bench|fuzz|deb|docs ...
set -euo pipefail

pkgs=()
for group in "$@"; do
  case "$group" in
    build) pkgs+=(g++ make cmake pkg-config libssl-dev openssl libcli11-dev nlohmann-json3-dev) ;;
    test)  pkgs+=(g++ make cmake pkg-config libssl-dev openssl libgtest-dev libgmock-dev
                  nginx-light squid lighttpd apache2 apache2-utils caddy tinyproxy tmux valgrind
                  groff-base man-db) ;;
    demo)  pkgs+=(g++ make cmake libssl-dev openssl nginx-light squid) ;;
    bench) pkgs+=(g++ make cmake libssl-dev openssl libbenchmark-dev nginx-light squid curl time
                  linux-perf valgrind strace aria2 wget2 axel) ;;
    fuzz)  pkgs+=(clang libclang-rt-14-dev cmake make libssl-dev) ;;
    deb)   pkgs+=(debhelper dpkg-dev lintian cmake g++ make pkg-config libssl-dev python3 libcli11-dev nlohmann-json3-dev) ;;
    docs)  pkgs+=(doxygen) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${pkgs[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
