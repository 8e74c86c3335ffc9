#!/usr/bin/env bash
# guest_case.sh BUILD - opensc-tool on pcscd with the IFD handler on QEMU's CCID reader and its
# emulated card, in the TCG guest of scripts/guest/run-guest.sh (guest-opensc.sh runs inside):
# everything between opensc-tool and the card is another's (pcscd, libusb, the guest kernel,
# QEMU's reader and card) but the handler and the driver. The transcript is compared whole with
# expected/guest_opensc.txt.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
for tool in qemu-system-x86_64 certutil; do
  command -v "$tool" > /dev/null || { echo "guest_case: $tool is missing (scripts/debian-packages)" >&2; exit 1; }
done
# As the other pcscd cases: without pcscd (tests/peer/pcsc-stack.sh) or opensc-tool, a skip.
[[ -x /usr/sbin/pcscd ]] || { echo "pcscd is not installed" >&2; exit 77; }
command -v opensc-tool > /dev/null || { echo "opensc-tool is not installed" >&2; exit 77; }
work=$(mktemp -d /tmp/guest-ifd.XXXXXX)
trap '[[ -n "${GUEST_KEEP:-}" ]] || rm -rf "$work"' EXIT
handler=$build/lib/libifdorvan.so
[[ -f "$handler" ]] || { echo "guest_case: no IFD handler in $build" >&2; exit 1; }
status=0
GUEST_LIMIT=${GUEST_LIMIT:-300} GUEST_CACHE=$build/guest "$root/scripts/guest/run-guest.sh" --tree "$root" \
  --out "$work" --card emulated -- "$here/guest-opensc.sh" "$handler" "$root/scenarios/qemu-ccid-reader.reg" || status=$?
if ! diff -u "$here/expected/guest_opensc.txt" "$work/opensc.txt"; then
  echo "guest_case: the transcript differs (above: expected, then as run; exit status $status)" >&2
  tail -30 "$work/pcscd.log" >&2 || true
  exit 1
fi
exit $status
