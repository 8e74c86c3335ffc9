#!/usr/bin/env bash
# run-cases.sh SET BUILD - the host's side of the guest tests: boots the guest of
# scripts/guest/run-guest.sh once for a set of cases (guest-cases.sh), then compares each case's
# console transcript whole with expected/<case>.txt. SET passthru starts vscard_card first as the
# card behind QEMU's passthru card. The emulated set also compares the guest kernel's usbmon capture
# of the script case with the platform's own capture of the same run, both decoded by tshark:
# the same CCID messages in the same order. Every missing piece fails the test with its reason.
set -euo pipefail
set_name=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

for tool in qemu-system-x86_64 tshark dumpcap certutil; do
  command -v "$tool" > /dev/null || { echo "run-cases: $tool is missing (scripts/debian-packages)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/guest-cases.XXXXXX)
card_pid=
finish() {
  set +e
  [[ -n "$card_pid" ]] && kill "$card_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
mkdir "$work/out"

card=(--card emulated)
if [[ "$set_name" == passthru ]]; then
  [[ -x "$build/bin/vscard_card" ]] || { echo "run-cases: no vscard_card in $build (libcacard-dev)" >&2; exit 1; }
  "$build/bin/vscard_card" "$work/card.sock" > "$work/card.log" 2>&1 &
  card_pid=$!
  while [[ ! -S "$work/card.sock" ]]; do
    kill -0 "$card_pid" 2>/dev/null || { echo "run-cases: vscard_card ended:" >&2; cat "$work/card.log" >&2; exit 1; }
    sleep 0.05
  done
  card=(--card "passthru=$work/card.sock")
fi

GUEST_LIMIT=${GUEST_LIMIT:-300} GUEST_CACHE=$build/guest "$root/scripts/guest/run-guest.sh" --tree "$root" --out "$work/out" "${card[@]}" -- \
  "$here/guest-cases.sh" "$build" "$set_name"

failed=0
compare() {
  if ! diff -u "$here/expected/$1.txt" "$work/out/$1.txt"; then
    echo "run-cases: transcript $1 differs (above: expected, then as run)" >&2
    failed=1
  fi
}

# decode PCAP: one line per CCID message, in order.
decode() {
  tshark -r "$1" -Y usbccid.bMessageType -T fields -e usbccid.bMessageType -e usbccid.dwLength \
    -e usbccid.bSlot -e usbccid.bSeq -e usbccid.bStatus -e usbccid.bError -e usbccid.bChainParameter 2> /dev/null
}

case "$set_name" in
  emulated)
    compare script
    compare watch
    decode "$work/out/script-usbmon.pcap" > "$work/usbmon.txt"
    decode "$work/out/script-platform.pcap" > "$work/platform.txt"
    if [[ ! -s "$work/usbmon.txt" ]] || ! diff -u "$work/usbmon.txt" "$work/platform.txt"; then
      echo "run-cases: the guest's usbmon capture and the platform's capture differ (above)" >&2
      failed=1
    fi
    ;;
  passthru)
    compare lengths
    # When the reader goes, the watch may or may not see its slot empty before the reader itself
    # is gone: PC/SC reports whichever state the resource manager reached when the application
    # asked. Both are right, so the empty step is folded into the unplug.
    sed -i -e '/^Status Change: 0x00000022 -> 0x00010012$/{N;s/^.*\nStatus Change: 0x00010012 -> 0x00000006$/Status Change: 0x00000022 -> 0x00000006/}' \
      "$work/out/unplug.txt"
    compare unplug
    # Every answer length from 1 to 256 bytes: cardprobe compares each byte with the file's.
    verdicts=$(grep -c "^Compare OK" "$work/out/every-length.txt" || true)
    if [[ "$verdicts" != 257 ]] || grep -q -e "^Error: unexpected" -e "^Error: SCardTransmit" "$work/out/every-length.txt"; then
      echo "run-cases: every-length: $verdicts of 257 answers compared OK" >&2
      grep -B8 -e "^Error: unexpected" -e "^Error: SCardTransmit" "$work/out/every-length.txt" | head -40 >&2 || true
      failed=1
    fi
    ;;
esac
exit $failed
