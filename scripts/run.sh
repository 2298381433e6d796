#!/usr/bin/env bash
# Builds the release program and runs it; arguments go to the program (e.g. -addr, -origins).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"

# Said once everything is installed, so that the advised command exists.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: the program's window needs X11 or Wayland. Without one, run it on a virtual screen:" >&2
  echo "  xvfb-run -a -s \"-screen 0 1440x900x24\" bash scripts/run.sh$( (($#)) && printf ' %q' "$@")" >&2
  exit 1
fi
# WebEngine cannot sandbox itself as root.
((EUID)) || export QTWEBENGINE_DISABLE_SANDBOX=1
exec ./build/orvel-client "$@"
