#!/bin/sh
# guest-cases.sh BUILD SET - inside the guest of scripts/guest/run-guest.sh: runs the emulated
# cardprobe against QEMU's CCID reader and leaves each case's console transcript in
# $GUEST_OUT/<case>.txt for the host to compare whole.
#   SET emulated: QEMU's emulated card; script (a script replayed, with the guest's usbmon capture
#                 and the platform's own capture beside it), watch (the card removed and inserted
#                 from QEMU's monitor while cardprobe watches).
#   SET passthru: vscard_card behind QEMU's passthru card; lengths (answers at the 64-byte transfer
#                 boundaries), every-length (every answer length the device carries, each compared
#                 byte for byte by cardprobe), unplug (the reader unplugged in the middle of an
#                 exchange).
# Each step that waits for the tool waits for its output, never for a length of time.
set -eu
build=$1
set_name=$2
here=$(cd "$(dirname "$0")" && pwd)
monitor=$here/../../scripts/guest/guest-monitor.sh
probe=$build/bin/cardprobe_ce
out=$GUEST_OUT
cd "$here"

# count TEXT FILE: how many lines of FILE hold TEXT.
count() { grep -c -- "$1" "$2" 2>/dev/null || true; }
# await TEXT N FILE: until FILE holds TEXT N times (the tool is slow under TCG, never stuck: the
# host's guard ends a guest that is).
await() { while [ "$(count "$1" "$3")" -lt "$2" ]; do sleep 0.05; done; }

# probe_plain CASE SCRIPT TYPED: a run whose input is known in advance.
probe_plain() {
  printf "$3" | CE_SCENARIO=qemu-reader.txt "$probe" "$2" > "$out/$1.txt" 2>&1 || echo "exit status $?" >> "$out/$1.txt"
}

# probe_live CASE SCRIPT SCENARIO: a run fed through a pipe, so that a case can act between its
# lines.
probe_live() {
  rm -f "/tmp/$1.in"
  mkfifo "/tmp/$1.in"
  CE_SCENARIO=$3 "$probe" "$2" < "/tmp/$1.in" > "$out/$1.txt" 2>&1 &
  probe_pid=$!
  exec 3> "/tmp/$1.in"
}
probe_end() {
  exec 3>&-
  wait "$probe_pid" || echo "exit status $?" >> "$out/$1.txt"
  rm -f "/tmp/$1.in"
}

case "$set_name" in
emulated)
  # The guest kernel's view of the same run: usbmon on the reader's bus.
  dumpcap -q -i usbmon1 -w "$out/script-usbmon.pcap" > "$out/dumpcap.log" 2>&1 &
  dumpcap_pid=$!
  while ! grep -q "File:" "$out/dumpcap.log" 2>/dev/null && kill -0 $dumpcap_pid 2>/dev/null; do sleep 0.05; done
  CE_USB_CAPTURE=$out/script-platform.pcap probe_plain script emulated-card.apdu '0\nn\n'
  kill -INT $dumpcap_pid; wait $dumpcap_pid || true

  probe_live watch no-commands.apdu qemu-reader-watch.txt
  echo 0 >&3
  await "Status Change" 1 "$out/watch.txt"
  "$monitor" device_del card
  await "Status Change" 2 "$out/watch.txt"
  "$monitor" "device_add $(cat "$out/card-device")"
  await "Status Change" 3 "$out/watch.txt"
  await "Continue (y/n)?" 1 "$out/watch.txt"
  echo n >&3
  probe_end watch
  ;;
passthru)
  probe_plain lengths lengths.apdu '0\nn\n'

  script=$out/every-length.apdu
  printf '00 A4 00 0C 02 01 02\n90 00\n' > "$script"
  n=1
  while [ $n -le 256 ]; do
    printf '00 B0 00 00 %02X\n' $((n % 256)) >> "$script"
    i=0
    while [ $i -lt $n ]; do printf '%02X ' $i; i=$((i + 1)); done >> "$script"
    printf '90 00\n' >> "$script"
    n=$((n + 1))
  done
  probe_plain every-length "$script" '0\nn\n'

  probe_live unplug unanswered.apdu qemu-reader-watch.txt
  echo 0 >&3
  await "^80 E0 00 00" 1 "$out/unplug.txt"
  "$monitor" device_del ccid
  await "Continue (y/n)?" 1 "$out/unplug.txt"
  echo n >&3
  probe_end unplug
  ;;
*)
  echo "guest-cases: unknown set $set_name" >&2
  exit 2
  ;;
esac
