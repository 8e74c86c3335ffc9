#!/usr/bin/env bash
# private-pcscd.sh - runs a command beside a pcscd of its own that serves the readers of a scenario
# through the IFD handler, then stops that pcscd.
#
#   private-pcscd.sh HANDLER SCENARIO STATE_DIR COMMAND [ARGS...]
#
# pcscd's socket and pid file are fixed (/run/pcscd) in Debian's build, so the daemon and the
# command run in a mount namespace of their own with a private /run: neither meets another pcscd
# on the machine (the cardprobe transcript tests run one), and several of these runs may go at once.
# reader.conf names the scenario's three readers: "apdu", "tpdu" and "dual".
# Exit status: the command's; 77 when no private namespace or pcscd can be had (the test then fails:
# make test installs pcscd and runs as root).
set -u

if [ "${PRIVATE_PCSCD_INSIDE:-}" != 1 ]; then
    [ $# -ge 4 ] || { echo "usage: $0 HANDLER SCENARIO STATE_DIR COMMAND [ARGS...]" >&2; exit 64; }
    [ -x /usr/sbin/pcscd ] || { echo "pcscd is not installed" >&2; exit 77; }
    unshare --mount --propagation private true 2> /dev/null ||
        { echo "no private mount namespace here (needs root)" >&2; exit 77; }
    PRIVATE_PCSCD_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi

HANDLER="$1" SCENARIO="$2" STATE="$3"
shift 3
mkdir -p "$STATE/reader.conf.d"
mount -t tmpfs private-run /run || { echo "cannot mount a private /run" >&2; exit 77; }
mkdir -p /run/pcscd

conf="$STATE/reader.conf.d/readers"
: > "$conf"
for reader in apdu tpdu dual; do
    printf 'FRIENDLYNAME "Orvan %s"\nDEVICENAME scenario:%s:%s\nLIBPATH %s\nCHANNELID 0\n\n' \
        "$reader" "$SCENARIO" "$reader" "$HANDLER" >> "$conf"
done

log="$STATE/pcscd.log"
# --auto-exit: a pcscd whose script was killed ends on its own a minute after its last client.
/usr/sbin/pcscd -f -a -d --auto-exit -c "$STATE/reader.conf.d" > "$log" 2>&1 < /dev/null &
pcscd=$!
stop() {
    kill -TERM "$pcscd" 2> /dev/null
    for _ in $(seq 50); do kill -0 "$pcscd" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$pcscd" 2> /dev/null
    wait "$pcscd" 2> /dev/null
}
trap stop EXIT
for _ in $(seq 100); do
    [ -S /run/pcscd/pcscd.comm ] && break
    kill -0 "$pcscd" 2> /dev/null || { tail -20 "$log" >&2; echo "pcscd ended" >&2; exit 1; }
    sleep 0.1
done
[ -S /run/pcscd/pcscd.comm ] || { echo "pcscd not ready (log: $log)" >&2; exit 1; }
"$@"
