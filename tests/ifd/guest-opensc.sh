#!/bin/sh
# guest-opensc.sh HANDLER REGISTRY - inside the guest of scripts/guest/run-guest.sh: a pcscd of its
# own serves QEMU's CCID reader through the IFD handler (DEVICENAME usb:08e6:4433 with REGISTRY,
# which binds the reader to a driver), and opensc-tool lists the readers, prints the ATR and sends
# APDUs to QEMU's emulated card. The transcript goes to $GUEST_OUT/opensc.txt, pcscd's log to
# $GUEST_OUT/pcscd.log. The guest's /run is its own (a tmpfs), so is /tmp, where reader.conf goes.
set -u
handler=$1
registry=$2
out=$GUEST_OUT
conf=/tmp/ifd-reader.conf
printf 'FRIENDLYNAME "QEMU reader"\nDEVICENAME usb:08e6:4433:%s\nLIBPATH %s\nCHANNELID 0\n' \
    "$registry" "$handler" > "$conf"
mkdir -p /run/pcscd
/usr/sbin/pcscd -f -a -d -c "$conf" > "$out/pcscd.log" 2>&1 < /dev/null &
pcscd=$!
# pcscd opens the socket once its reader.conf readers are there (or refused).
while [ ! -S /run/pcscd/pcscd.comm ]; do
    kill -0 $pcscd 2> /dev/null || { echo "pcscd ended" > "$out/opensc.txt"; exit 1; }
    sleep 0.05
done
{
    opensc-tool --list-readers
    opensc-tool --reader 0 --atr
    # An applet selected with its answer wanted (case 4: on T=0 announced by 61xx and fetched by
    # opensc with GET RESPONSE), then an instruction the card does not know.
    opensc-tool --reader 0 --send-apdu 00A4040007A000000079010000 --send-apdu 00000000
} > "$out/opensc.txt" 2>&1
kill -TERM $pcscd
wait $pcscd
