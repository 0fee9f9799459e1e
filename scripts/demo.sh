#!/usr/bin/env bash
# Sets up, builds and runs the main job on the embedded emulated library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/bin/mirvane-demo "$@"
