#!/usr/bin/env bash
# Builds the release configuration and its Debian package in build-package/ and prints the
# package's path. Arguments are CMake settings of the deployment, for example
#   bash scripts/package.sh -DORVEL_ALLOWED_ORIGINS=https://sign.example.mn \
#     -DORVEL_PACKAGE_MAINTAINER="Signing team <signing@example.mn>"
# ORVEL_PACKAGE_BUILD_DIR names another build folder; CMAKE_BUILD_PARALLEL_LEVEL limits the jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2

build="${ORVEL_PACKAGE_BUILD_DIR:-$PWD/build-package}"
# The release settings come after the caller's and are given every time, so that neither an
# argument nor a reused folder can put a test setting into the package. The stamp script's
# interpreter is Debian's own, which has PyMuPDF, unless the caller names another.
cmake -S . -B "$build" -DORVEL_PYTHON=/usr/bin/python3 "$@" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DORVEL_BUILD_WINDOW=ON \
  -DORVEL_BUILD_TESTS=OFF -DORVEL_SANITIZE=OFF -DORVEL_ENABLE_DEVTOOLS=OFF >&2
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
rm -f "$build"/orvel-client_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/orvel-client_*.deb
