#!/usr/bin/env bash
# Starts the program from a build folder.
set -euo pipefail
build=${1:-build}
exe="$build/src/app/kivo-update"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the window on a virtual display (Xvfb)."
  exec xvfb-run -a "$exe"
fi
exec "$exe"
