#!/usr/bin/env bash
# Sets up, builds and runs the main job on the embedded emulated library:
# the driver's command engine on the library's drives, then the host
# process on the shipped demo library with its special files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build/bin/mirvane-demo "$@"

echo
echo "mirvaned on the shipped demo library (build/bin/demo/library.toml):"
root=$(mktemp -d)
cleanup() {
  pkill -TERM -f "mirvaned --root $root " 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/kernel/drv" "$root/etc"
cp build/bin/demo/Mirvane.conf "$root/kernel/drv/Mirvane.conf"
cp build/bin/demo/system "$root/etc/system"
# Without --foreground the host returns once it serves its clients.
build/bin/mirvaned --root "$root" --hardware build/bin/demo/library.toml
echo "  special files (ls -lL dev/rmt):"
ls -lL "$root/dev/rmt" | sed 's/^/    /'
echo "  console log:"
sed 's/^/    /' "$root/var/log/mirvaned.console"
pkill -TERM -f "mirvaned --root $root " || true
for _ in $(seq 1 100); do
  [ -e "$root/var/run/mirvaned.sock" ] || break
  sleep 0.1
done
if [ -e "$root/var/run/mirvaned.sock" ] || [ -n "$(find "$root/devices" "$root/dev" -type c -o -type l 2>/dev/null)" ]; then
  echo "FAILED: the host left its socket or special files behind"
  exit 1
fi
echo "  stopped with SIGTERM: special files and socket removed, driver unloaded."
echo "Open, read, write and close of the tape nodes are not built yet; the host serves the nodes to clients already."
