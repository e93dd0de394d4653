#!/bin/sh
# Builds the release tree (scripts/build.sh) and the Debian package from it:
# build/package/quorvel_<version>_amd64.deb (cmake/package.cmake).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
BUILD_DIR=$build "$top/scripts/build.sh"
cd "$build" && cpack -G DEB
