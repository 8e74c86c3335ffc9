#!/bin/sh
# guest-monitor.sh COMMAND... - inside the guest of run-guest.sh: hands one command to QEMU's
# monitor and returns once the host has sent it. The command's effect on the guest's devices comes
# later; a caller waits for that effect itself.
set -eu
: "${GUEST_OUT:?run only inside the guest of run-guest.sh}"
dir=$GUEST_OUT/monitor
name=$$.$(date +%s%N)
echo "$*" > "$dir/$name.tmp"
mv "$dir/$name.tmp" "$dir/$name.req"
while [ ! -e "$dir/$name.done" ]; do sleep 0.05; done
rm -f "$dir/$name.done"
