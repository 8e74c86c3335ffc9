#!/usr/bin/env bash
# guest-benchmark.sh [BUILD] - APDUs per second on QEMU's CCID reader in the test guest, through the
# driver (driver_apdu_loop on the emulated device's PC/SC, the USB pass-through below) and straight
# through libusb (raw_ccid_loop: one XfrBlock out, one DataBlock in), in the same guest, with
# vscard_card as the card: a short APDU (SELECT of the master file, answer 90 00) and one with a
# 250-byte answer (GET CHALLENGE). Three runs of each, the median printed; then the bulk
# transfers that one APDU of each kind costs through the driver, counted in the platform's own
# capture. QEMU runs pinned to one processor (BENCH_CPU, default 1). A benchmark, not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cpu=${BENCH_CPU:-1}
work=$(mktemp -d /tmp/guest-bench.XXXXXX)
card_pid=
finish() {
  set +e
  [[ -n "$card_pid" ]] && kill "$card_pid" 2>/dev/null
  [[ -n "${BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap finish EXIT
mkdir "$work/out"
"$build/bin/vscard_card" "$work/card.sock" > "$work/card.log" 2>&1 &
card_pid=$!
while [[ ! -S "$work/card.sock" ]]; do sleep 0.05; done

cat > "$work/out/inside.sh" <<INSIDE
#!/bin/sh
set -eu
cd "$root/tests/guest"
bin=$build/bin
short="00 A4 00 0C 02 3F 00"
long="00 84 00 00 FA"
for run in 1 2 3; do
  for kind in short long; do
    eval apdu=\\\$\$kind
    count=2000; [ \$kind = long ] && count=1000
    \$bin/raw_ccid_loop --count \$count \$apdu | sed -n "s/.*: \\([0-9]*\\) per second/raw \$kind \\1/p"
    CE_SCENARIO=qemu-reader.txt \$bin/driver_apdu_loop --count \$count \$apdu | sed -n "s/.*: \\([0-9]*\\) per second/driver \$kind \\1/p"
  done
done
for kind in short long; do
  eval apdu=\\\$\$kind
  CE_USB_CAPTURE=\$GUEST_OUT/\$kind.pcap CE_SCENARIO=qemu-reader.txt \$bin/driver_apdu_loop --count 10 \$apdu > /dev/null
done
INSIDE
chmod +x "$work/out/inside.sh"

taskset -c "$cpu" env GUEST_CACHE="$build/guest" "$root/scripts/guest/run-guest.sh" --tree "$root" --out "$work/out" \
  --card "passthru=$work/card.sock" -- "$work/out/inside.sh" > "$work/figures.txt"

median() { sort -n | sed -n 2p; }
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %14s %14s %8s\n' answer "driver APDU/s" "raw APDU/s" ratio
for kind in short long; do
  driver=$(awk -v k=$kind '$1 == "driver" && $2 == k {print $3}' "$work/figures.txt" | median)
  raw=$(awk -v k=$kind '$1 == "raw" && $2 == k {print $3}' "$work/figures.txt" | median)
  printf '%-8s %14s %14s %8s\n' "$kind" "$driver" "$raw" "$(awk -v d="$driver" -v r="$raw" 'BEGIN {printf "%.2f", d / r}')"
done
# Bulk transfers per APDU through the driver: the 10 APDUs' completed bulk transfers over 10,
# after those of the connect (the capture's first transmit is the first XfrBlock of the loop).
for kind in short long; do
  tshark -r "$work/out/$kind.pcap" -Y 'usb.transfer_type == 0x03' -T fields -e usb.urb_type \
    -e usb.endpoint_address.direction -e usbccid.bMessageType 2> /dev/null > "$work/$kind.transfers" || true
  awk -v k=$kind '
    $1 == "\047S\047" && $3 == "0x6f" {started = 1}
    started && $1 == "\047C\047" {n++; if ($2 == 0) out++; else inside++}
    END {printf "%s: %.1f bulk transfers per APDU through the driver (%.1f out, %.1f in); raw loop: 2\n", k, n / 10, out / 10, inside / 10}
  ' "$work/$kind.transfers"
done
