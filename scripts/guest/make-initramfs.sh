#!/usr/bin/env bash
# make-initramfs.sh CACHE - builds the test guest's initramfs into CACHE/initramfs.cpio.gz from
# busybox-static, guest-init.sh and the newest installed Debian kernel's own modules (xHCI, usbfs,
# usbmon, 9p over virtio), and writes that kernel's path into CACHE/kernel. Does nothing when both
# are newer than their sources.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[[ -n "$kernel" ]] || { echo "make-initramfs: no kernel in /boot (package linux-image-amd64)" >&2; exit 1; }
release=${kernel#/boot/vmlinuz-}
image=$cache/initramfs.cpio.gz
if [[ -f "$image" && "$image" -nt "$here/guest-init.sh" && "$image" -nt "$0" && "$image" -nt "$kernel" &&
      "$(cat "$cache/kernel" 2>/dev/null)" == "$kernel" ]]; then
  exit 0
fi
[[ -x /bin/busybox ]] || { echo "make-initramfs: no /bin/busybox (package busybox-static)" >&2; exit 1; }
! ldd /bin/busybox > /dev/null 2>&1 ||
  { echo "make-initramfs: /bin/busybox is not the static one (package busybox-static)" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,proc,sys,dev,newroot,lib/modules}
cp /bin/busybox "$root/bin/busybox"
cp "$here/guest-init.sh" "$root/init"
chmod +x "$root/init"
# Each module with the ones it needs before it, in load order, once.
: > "$root/modules.list"
for wanted in xhci_pci usbmon 9p 9pnet_virtio virtio_pci; do
  modprobe -S "$release" --show-depends "$wanted" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r module; do
  name=$(basename "$module")
  case "$name" in
    *.ko) cp "$module" "$root/lib/modules/$name" ;;
    *.ko.xz) xz -dc "$module" > "$root/lib/modules/${name%.xz}"; name=${name%.xz} ;;
    *.ko.zst) zstd -qdc "$module" > "$root/lib/modules/${name%.zst}"; name=${name%.zst} ;;
  esac
  echo "/lib/modules/$name" >> "$root/modules.list"
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$image.tmp"
mv "$image.tmp" "$image"
echo "$kernel" > "$cache/kernel"
