#!/bin/busybox sh
# /init of the test guest: loads the kernel's own modules for xHCI, usbfs, usbmon and 9p over
# virtio, mounts the host's root read-only as the guest's root, the build tree and the result folder
# at the paths they have on the host, runs the command the host left in the result folder and
# leaves its exit status there. The guest then powers off; the host reads the folder.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for module in $(cat /modules.list); do insmod "$module" || echo "guest: insmod $module failed"; done

arg() { sed -n "s/.*guest\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
TREE=$(arg tree)
OUT=$(arg out)
NINEP="-t 9p -o trans=virtio,version=9p2000.L,msize=262144"

R=/newroot
mount $NINEP,ro hostroot $R || { echo "guest: no host root"; poweroff -f; }
mount -t tmpfs tmpfs $R/tmp
mount -t tmpfs tmpfs $R/run
mount -t proc proc $R/proc
mount -t sysfs sysfs $R/sys
mount -t devtmpfs devtmpfs $R/dev
mount -t debugfs debugfs $R/sys/kernel/debug 2>/dev/null
mkdir -p $R/dev/pts $R/dev/shm && mount -t devpts devpts $R/dev/pts && mount -t tmpfs tmpfs $R/dev/shm
# The build tree and the result folder: mount points that lie on the fresh /tmp are made first.
mkdir -p "$R$TREE" 2>/dev/null; mount $NINEP tree "$R$TREE" || echo "guest: no build tree"
mkdir -p "$R$OUT" 2>/dev/null; mount $NINEP,rw out "$R$OUT" || { echo "guest: no result folder"; poweroff -f; }

# Wait for the USB devices that QEMU plugged at boot to be enumerated (each has a usbfs node).
wanted=$(cat "$R$OUT/usb-devices" 2>/dev/null || echo 0)
i=0
while [ "$(ls /sys/bus/usb/devices 2>/dev/null | grep -c '^[0-9]-[0-9.]*$')" -lt "$wanted" ] && [ $i -lt 500 ]; do
  usleep 20000; i=$((i + 1))
done

chroot $R /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp TMPDIR=/tmp \
  GUEST_OUT="$OUT" /bin/sh -c 'cd "$GUEST_OUT" && cd "$(cat cwd)" && exec /bin/sh "$GUEST_OUT/command.sh"' \
  > "$R$OUT/stdout" 2> "$R$OUT/stderr"
echo $? > "$R$OUT/status.tmp"
mv "$R$OUT/status.tmp" "$R$OUT/status"
sync
umount "$R$OUT"
poweroff -f
