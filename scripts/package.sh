#!/usr/bin/env bash
# Builds the Debian packages corvane-client and corvane-dev-server and the
# source archive, in build-package/:
#   build-package/corvane-client_VERSION_ARCH.deb
#   build-package/corvane-dev-server_VERSION_ARCH.deb
#   build-package/corvane-VERSION.tar.gz
# The compiler and linker flags are Debian's own hardening flags.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package

dir=build-package
rm -rf "$dir"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCORVANE_DOCS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
# cpack tells of each step on standard error too; that goes to a log, shown
# when it fails.
if ! (cd "$dir" && cpack -G DEB && cpack --config CPackSourceConfig.cmake) >"$dir/cpack.log" 2>&1; then
  cat "$dir/cpack.log" >&2
  exit 1
fi
rm -f "$dir/cpack.log"
rm -rf "$dir/_CPack_Packages"
ls -1 "$dir"/*.deb "$dir"/*.tar.gz
