#!/usr/bin/env bash
# run-guest.sh - runs one command inside a Linux guest that sees QEMU's CCID reader through the real
# xHCI driver and usbfs, and gives back the command's exit status and output.
#
#   run-guest.sh [options] -- COMMAND [ARGUMENT...]
#
# The guest is Debian's own kernel (linux-image-amd64) booted by qemu-system-x86_64 under TCG, with
# an initramfs of busybox-static and the kernel's modules (guest-init.sh is its /init). The host's
# root filesystem is the guest's root, shared read-only over 9p; the build tree is shared as a mount
# of its own at the path it has on the host (a clone under /tmp stays visible although the guest's
# /tmp is fresh), and so is the result folder, the one writable share. The command runs as root in
# the current directory; its stdout, stderr and exit status come back through the result folder,
# and this script prints the first two and ends with the third (125 when the guest gave none).
#
# Options:
#   --out DIR        result folder (default: a fresh temporary folder, removed afterwards)
#   --tree DIR       build tree to share (default: the repository holding this script)
#   --card KIND      emulated (default): QEMU's emulated card with the certificates of an NSS
#                    database made here; passthru=SOCKET: QEMU's passthru card, a client of the
#                    VSCard server listening on the Unix socket SOCKET; none: the reader alone
#   --no-reader      no CCID reader on the xHCI controller
#
# QEMU's monitor is reachable from inside the guest: guest-monitor.sh COMMAND (in this folder)
# hands one monitor command to this script through the result folder and returns once it has been
# sent, so a test can remove and insert the card (device_del card / device_add ...) or unplug the
# whole reader (device_del ccid). The reader has id "ccid", the card id "card"; the result folder's
# file card-device holds the emulated card's device_add arguments.
#
# Environment: GUEST_CACHE  where the initramfs and the NSS database are kept (default
#              <tree>/build/guest); GUEST_MEMORY (MiB, default 512); GUEST_LIMIT seconds after which
#              a guest that did not power off is stopped (default 600; only a guard against a hung
#              guest, never how a result is obtained).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
out=
card=emulated
reader=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --tree) tree=$(cd "$2" && pwd); shift 2 ;;
    --card) card=$2; shift 2 ;;
    --no-reader) reader=0; shift ;;
    --) shift; break ;;
    *) echo "run-guest: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: run-guest.sh [options] -- COMMAND [ARGUMENT...]" >&2; exit 2; }

cache=${GUEST_CACHE:-$tree/build/guest}
mkdir -p "$cache"
"$here/make-initramfs.sh" "$cache"
kernel=$(cat "$cache/kernel")

scratch=$(mktemp -d /tmp/guest.XXXXXX)
[[ -n "$out" ]] || out=$scratch/out
mkdir -p "$out/monitor"
out=$(cd "$out" && pwd)
rm -f "$out/status" "$out/stdout" "$out/stderr" "$out"/monitor/*
qemu_pid=
relay_pid=
cleanup() {
  set +e
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  [[ -n "$qemu_pid" ]] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

printf '%q ' "$@" > "$out/command.sh"
echo >> "$out/command.sh"
pwd > "$out/cwd"

usb=(-device qemu-xhci,id=xhci)
devices=0
if [[ $reader -eq 1 ]]; then
  usb+=(-device usb-ccid,id=ccid,bus=xhci.0)
  devices=1
  case "$card" in
    emulated)
      "$here/make-nss-db.sh" "$cache/nss"
      emulated_card="ccid-card-emulated,id=card,backend=certificates,db=sql:$cache/nss,cert1=card-cert1,cert2=card-cert2,cert3=card-cert3"
      echo "$emulated_card" > "$out/card-device"
      usb+=(-device "$emulated_card") ;;
    passthru=*)
      usb+=(-chardev "socket,id=vscard,path=${card#passthru=}" -device ccid-card-passthru,id=card,chardev=vscard) ;;
    none) ;;
    *) echo "run-guest: unknown card $card" >&2; exit 2 ;;
  esac
fi
echo $devices > "$out/usb-devices"

mkfifo "$scratch/mon.in" "$scratch/mon.out"
limit=${GUEST_LIMIT:-600}
timeout "$limit" qemu-system-x86_64 -machine pc,accel=tcg -cpu max -smp 1 -m "${GUEST_MEMORY:-512}" \
  -nodefaults -no-user-config -display none -no-reboot \
  -kernel "$kernel" -initrd "$cache/initramfs.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 guest.tree=$tree guest.out=$out" \
  -serial "file:$out/console.log" \
  -chardev "pipe,id=mon,path=$scratch/mon" -mon chardev=mon,mode=readline \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$tree,mount_tag=tree,security_model=none" \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  "${usb[@]}" &
qemu_pid=$!

# The monitor relay: guest-monitor.sh leaves N.req; the command goes to QEMU's monitor and N.done
# tells the guest it has been sent. What the monitor prints is kept in monitor.log.
exec 8>"$scratch/mon.in" 9<"$scratch/mon.out"
cat <&9 > "$out/monitor.log" 2> /dev/null &
relay() {
  local req
  while :; do
    for req in "$out"/monitor/*.req; do
      [[ -e "$req" ]] || continue
      cat "$req" >&8
      echo >&8
      mv "$req" "${req%.req}.done"
    done
    sleep 0.05
  done
}
relay > /dev/null 2>&1 &
relay_pid=$!

qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
[[ $qemu_status -ne 124 ]] || echo "run-guest: the guest was still running after $limit s and was stopped" >&2

[[ -f "$out/stdout" ]] && cat "$out/stdout"
[[ -f "$out/stderr" ]] && cat "$out/stderr" >&2
if [[ ! -f "$out/status" ]]; then
  echo "run-guest: the guest gave no exit status; its console:" >&2
  tail -n 30 "$out/console.log" >&2 || true
  exit 125
fi
exit "$(cat "$out/status")"
