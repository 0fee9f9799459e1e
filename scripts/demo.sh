#!/usr/bin/env bash
# The main job: installs what it needs, builds, starts mirvaned on the
# shipped demo library in a temporary root, writes two archives of a
# directory tree with unmodified GNU tar through the no-rewind tape node,
# positions the tape with the system's mt (mt-st), reads both back, compares them with the originals;
# then has the library move a cartridge into the first drive, writes it
# with tar, moves it to the second drive and reads it back there; the
# monitor daemon wex (32-bit) carries the second drive's key requests to two
# test key servers while tar writes encrypted archives to it, the second
# server taking over once the first is stopped; ends with the
# administration utility's listing of the library; stops the host with
# SIGTERM and leaves nothing behind.  Exit status non-zero on any failure or
# difference.
#
# Every program runs as an argument vector; no command text is built from
# file names.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=$PWD/build
preload=$build/lib/libmirvane-preload.so

root=$(mktemp -d "${TMPDIR:-/tmp}/mirvane-demo-XXXXXX")
host_pid=""
key_pids=()
cleanup() {
  if [ -f "$root/etc/wex.pid" ]; then
    MIRVANE_ROOT=$root "$build/bin/wex" -s >/dev/null 2>&1 || true
  fi
  for pid in "${key_pids[@]}" $host_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf -- "$root"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
# Runs a program with the shim, so its opens of the special files reach the
# host.
shim() { LD_PRELOAD=$preload MIRVANE_ROOT=$root "$@"; }

step "starting mirvaned on the demo library (root $root)"
mkdir -p "$root/kernel/drv" "$root/etc"
cp "$build/bin/demo/Mirvane.conf" "$root/kernel/drv/Mirvane.conf"
cp "$build/bin/demo/system" "$root/etc/system"
mkfifo "$root/ready"
"$build/bin/mirvaned" --root "$root" --hardware "$build/bin/demo/library.toml" \
  --foreground --ready-fd 3 3>"$root/ready" >"$root/mirvaned.out" 2>&1 &
host_pid=$!
ready=""
read -r -t 60 ready <"$root/ready" || true
if [ "$ready" != ready ]; then
  echo "FAILED: mirvaned did not start:"
  cat "$root/mirvaned.out"
  exit 1
fi
grep -E 'attached|plain files|serving' "$root/var/log/mirvaned.console" | sed 's/^/   /'
tape=$root/dev/rmt/0st    # rewind node of the first drive
tape_n=$root/dev/rmt/0stn # its no-rewind node
echo "   tape nodes: $tape (rewind), $tape_n (no rewind)"

step "making two directory trees to archive"
data=$root/data
mkdir -p "$data/src/first/sub/deep" "$data/src/first/emptydir" "$data/src/second/docs"
: >"$data/src/first/empty"
printf 'one line of text\n' >"$data/src/first/small.txt"
head -c 511 /dev/urandom >"$data/src/first/sub/odd-511"
head -c 10240 /dev/urandom >"$data/src/first/sub/record-10240"
head -c 70001 /dev/urandom >"$data/src/first/sub/deep/70001"
head -c $((3 * 1024 * 1024 + 123)) /dev/urandom >"$data/src/first/big.bin"
head -c 200000 /dev/urandom >"$data/src/second/docs/report"
: >"$data/src/second/empty"
head -c $((1024 * 1024)) /dev/urandom >"$data/src/second/image.bin"
(cd "$data/src" && find . -type f -printf '   %p %s bytes\n' | sort)

step "tar -c of the first tree to $tape_n"
(cd "$data/src" && shim tar --force-local -c -v -f "$tape_n" first) | sed 's/^/   /'
step "tar -c of the second tree to $tape_n, after the first"
(cd "$data/src" && shim tar --force-local -c -v -f "$tape_n" second) | sed 's/^/   /'

step "mt: rewind, skip the first archive, status, rewind again"
shim mt-st -f "$tape_n" rewind
shim mt-st -f "$tape_n" fsf 1
shim mt-st -f "$tape_n" status | sed 's/^/   /'
shim mt-st -f "$tape_n" rewind

step "tar -x of the first archive from $tape_n"
mkdir -p "$data/out1" "$data/out2"
(cd "$data/out1" && shim tar --force-local -x -v -f "$tape_n") | sed 's/^/   /'
step "tar -x of the second archive from $tape_n"
(cd "$data/out2" && shim tar --force-local -x -v -f "$tape_n") | sed 's/^/   /'

step "comparing with the originals (diff -r)"
status=0
for tree in first second; do
  out=$data/out1
  [ "$tree" = second ] && out=$data/out2
  if diff -r "$data/src/$tree" "$out/$tree"; then
    echo "   $tree: identical"
  else
    echo "   $tree: DIFFERS"
    status=1
  fi
done
if [ -e "$data/out1/second" ]; then
  echo "   the first read went past its archive"
  status=1
fi

# The dev/rmt link of a node: its path under devices/ and its minor name.
rmt_link() {
  for l in "$root"/dev/rmt/*; do
    if [ "$(readlink "$l")" = "../../devices/$1" ]; then echo "$l"; fi
  done
}
library=$(rmt_link pci@0/isp@0/Mirvane@2:smc)  # the library's changer node
drive0=$(rmt_link pci@0/isp@0/Mirvane@0:st)    # its first drive (element 0x0100)
drive1=$(rmt_link pci@0/isp@0/Mirvane@1:st)    # its second drive (element 0x0101)
changer() { MIRVANE_ROOT=$root "$build/bin/mvn-changer" "$library" "$@"; }

step "the library ($library): its cartridges"
changer inventory | grep -v ' -$' | sed 's/^/   /'
step "moving VOL001 out of the first drive to slot 0x0410 and VOL010 from slot 0x0400 into it"
changer move 0x0100 0x0410
changer move 0x0400 0x0100
step "tar -c of the first tree to VOL010 in the first drive ($drive0)"
(cd "$data/src" && shim tar --force-local -c -v -f "$drive0" first) | sed 's/^/   /'
step "moving VOL010 back to slot 0x0400, VOL002 out of the second drive, VOL010 into it"
changer move 0x0100 0x0400
changer move 0x0101 0x0411
changer move 0x0400 0x0101
changer inventory | grep -v ' -$' | sed 's/^/   /'
step "tar -x of VOL010 in the second drive ($drive1)"
mkdir -p "$data/out3"
(cd "$data/out3" && shim tar --force-local -x -v -f "$drive1") | sed 's/^/   /'
if diff -r "$data/src/first" "$data/out3/first"; then
  echo "   first, written on one drive, read on the other: identical"
else
  echo "   first, written on one drive, read on the other: DIFFERS"
  status=1
fi

step "the utility's listing of the demo library (dalvorin)"
dalvorin() { MIRVANE_ROOT=$root "$build/bin/dalvorin" "$@"; }
# -x gives the driver the special-file names (it takes them from root only).
if [ "$(id -u)" -eq 0 ]; then dalvorin -x; fi
listing=$(dalvorin -l)
printf '%s\n' "$listing" | sed 's/^/   /'
dalvorin -L | sed 's/^/   /'
if ! printf '%s\n' "$listing" | grep -q '^0 *[^ ]*/dev/rmt/0st '; then
  echo "   the listing does not show the first drive"
  status=1
fi

# A test key server on the loopback address, named $1, recording what it
# receives in $root/$1.requests and listed in etc/kovzul.conf; its pid goes
# to key_pids.
start_key_server() {
  mkfifo "$root/$1.ready"
  "$build/bin/mvn_keyserver" --ready-fd 3 --record "$root/$1.requests" 3>"$root/$1.ready" &
  key_pids+=($!)
  local port=""
  read -r -t 60 port <"$root/$1.ready" || true
  if [ -z "$port" ]; then
    echo "FAILED: key server $1 did not start"
    exit 1
  fi
  echo "$1 30 127.0.0.1:$port" >>"$root/etc/kovzul.conf"
  echo "   key server $1 on 127.0.0.1:$port"
}
# Requests a key server received.
requests_of() { if [ -f "$root/$1.requests" ]; then wc -l <"$root/$1.requests"; else echo 0; fi; }
# tar -c of the tree $1 to the encrypting drive, and tar -x of it back.
encrypted_round_trip() {
  (cd "$data/src" && shim tar --force-local -c -v -f "$drive1" "$1") | sed 's/^/   /'
  mkdir -p "$data/enc-$1"
  (cd "$data/enc-$1" && shim tar --force-local -x -f "$drive1")
  if diff -r "$data/src/$1" "$data/enc-$1/$1"; then
    echo "   $1, written encrypted and read back: identical"
  else
    echo "   $1, written encrypted and read back: DIFFERS"
    status=1
  fi
}

step "key servers: two test key servers, listed in etc/kovzul.conf"
start_key_server one
start_key_server two
chmod 0644 "$root/etc/kovzul.conf"
step "starting the monitor daemon wex (a 32-bit program)"
# wex runs the utility's setparm under the root at its start and stop.
mkdir -p "$root/opt/Mirvane"
ln -sf "$build/bin/dalvorin" "$root/opt/Mirvane/dalvorin"
MIRVANE_ROOT=$root "$build/bin/wex" -y -l "$root/wex.log" | sed 's/^/   /'
for _ in $(seq 600); do
  grep -q 'Limit dump space' "$root/wex.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q 'Limit dump space' "$root/wex.log" 2>/dev/null; then
  echo "FAILED: wex did not start:"
  cat "$root/wex.log" 2>/dev/null
  exit 1
fi
sed 's/^/   /' "$root/wex.log"
# Until its loop polls the node, a write that needs a key is refused at
# once, with nothing written: one block is written until it goes through.
served=""
for _ in $(seq 600); do
  if printf 'probe' | shim dd of="$drive1" bs=512 count=1 conv=sync status=none 2>/dev/null; then
    served=yes
    break
  fi
  sleep 0.1
done
if [ -z "$served" ]; then
  echo "FAILED: no key came for the encrypting drive:"
  cat "$root/wex.log"
  exit 1
fi
echo "   wex serves the drive's key requests"

step "tar -c to the encrypting drive ($drive1): its key comes from server one"
encrypted_round_trip first
echo "   requests: server one $(requests_of one), server two $(requests_of two)"
if [ "$(requests_of one)" -eq 0 ] || [ "$(requests_of two)" -ne 0 ]; then
  echo "   the first key request did not reach server one alone"
  status=1
fi
step "stopping key server one; the library takes the cartridge out and back (the key goes with it); tar -c again: the key comes from server two"
kill -TERM "${key_pids[0]}"
wait "${key_pids[0]}" 2>/dev/null || true
changer move 0x0101 0x0412
changer move 0x0412 0x0101
encrypted_round_trip second
echo "   requests: server one $(requests_of one), server two $(requests_of two)"
if [ "$(requests_of two)" -eq 0 ]; then
  echo "   the second key request did not reach server two"
  status=1
fi
step "stopping wex (wex -s)"
MIRVANE_ROOT=$root "$build/bin/wex" -s | sed 's/^/   /' || true
for _ in $(seq 600); do
  [ -f "$root/etc/wex.pid" ] || break
  sleep 0.1
done
grep 'KOV wex daemon stopped' "$root/wex.log" | sed 's/^/   /'

step "stopping mirvaned with SIGTERM"
kill -TERM "$host_pid"
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
left=$(find "$root/devices" "$root/dev" \( -type c -o -type l -o -type f \) 2>/dev/null | head -1)
if [ "$host_status" -ne 0 ] || [ -e "$root/var/run/mirvaned.sock" ] || [ -n "$left" ]; then
  echo "FAILED: mirvaned exited with $host_status or left its socket or special files behind"
  status=1
else
  echo "   stopped: special files and socket removed, driver unloaded"
fi
if [ "$status" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo
echo "Main job done: two tar archives written to one tape and read back identical;"
echo "a cartridge moved by the library from one drive to the other read back identical;"
echo "two archives written encrypted, their keys served by wex from two key servers, read back identical;"
echo "the utility lists the library's drives, changer and paths."
