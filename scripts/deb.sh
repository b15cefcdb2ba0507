#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (liborvfetch2, liborvfetch-dev, orvane-trial,
# orvfetch) from a clean copy of the tracked files, so that nothing built or
# left in the checkout reaches them, and checks them with lintian.
#
# Usage: scripts/deb.sh [OUT_DIR]   (default: deb/ in the checkout)
# Leaves the .deb files, the .buildinfo/.changes and lintian.txt in OUT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=${1:-$top/deb}

# One version: the packages carry the project's.
project_version=$(sed -nE 's/^project\(orvfetch VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [[ $project_version != "$package_version" ]]; then
  echo "deb.sh: debian/changelog has $package_version, the project $project_version" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvfetch-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/orvfetch-$project_version
mkdir -p "$src"
# The tracked files as they are in the working tree (deleted ones skipped).
git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"

echo "==> dpkg-buildpackage in $src"
start=$(date +%s)
# The tests run in CI, not in the package build; no debug-symbol packages.
(cd "$src" && DEB_BUILD_OPTIONS="nocheck noautodbgsym ${DEB_BUILD_OPTIONS-}" \
   dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  echo "deb.sh: dpkg-buildpackage failed" >&2
  exit 1
}
echo "    built in $(( $(date +%s) - start )) s"

rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
cp "$work/build.log" "$out/build.log"
ls -1 "$out"/*.deb
# Every binary package debian/control names was built.
for pkg in $(sed -nE 's/^Package: *//p' debian/control); do
  compgen -G "$out/${pkg}_*.deb" >/dev/null || { echo "deb.sh: no $pkg package was built" >&2; exit 1; }
done

echo "==> lintian"
# Errors fail the build; warnings are listed.
status=0
lintian --fail-on error --info --pedantic "$out"/*.changes >"$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
[[ $status -eq 0 ]] || { echo "deb.sh: lintian reports errors" >&2; exit 1; }
