#!/usr/bin/env bash
# The Debian package's test level: builds the package (scripts/package-deb), then, on a
# private virtual desktop, checks it with lintian, desktop-file-validate and appstreamcli,
# installs it with apt-get, records through the installed `ekranolog serve`, and purges it.
# Installs into /usr, so it needs root (or sudo) and runs on its own, not under ctest.
#   tests/package/run.sh [build-folder]      (default build-deb)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
deb=$("$top/scripts/package-deb" "${1:-build-deb}")
deb=$(cd "$top" && realpath "$deb")
cd "$here"
EKRANOLOG_DEB="$deb" EKRANOLOG_BUILD="$(dirname "$deb")" \
  "$top/scripts/with-desktop" python3 -m unittest -v test_package
