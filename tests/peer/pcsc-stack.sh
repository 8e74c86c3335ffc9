#!/usr/bin/env bash
# pcsc-stack.sh - a real PC/SC stack for cardprobe's transcript tests, made only of Debian
# packages: pcscd (pcsc-lite), the vsmartcard virtual reader driver "vpcd" and the virtual ISO 7816
# card "vicc", which connects to the reader over loopback TCP. Starting vicc inserts the card,
# stopping it removes the card. No USB reader driver is installed or run.
#
#   cardprobe ──libpcsclite──> pcscd ──IFD handler──> vpcd ──127.0.0.1:35963──> vicc
#
# usage: pcsc-stack.sh COMMAND
#   install      install the packages (root; apt); no-op when they are there
#   check        exit 0 when everything is installed, else print what is missing and exit 1
#   start        pcscd with the virtual reader, and a fresh card in its first slot
#   start-empty  pcscd with no reader at all
#   stop         stop the card and pcscd (only the processes this script started)
#   remove-card  stop the card and wait until the reader is empty
#   insert-card  start a fresh card and wait until the reader holds it
#   status       print the state; exit 0 card present, 1 pcscd up without card, 2 pcscd down
#
# The readers are "Virtual PCD 00 00" (the card's slot) and "Virtual PCD 00 01" (always empty).
# The card's ATR is 3B 95 13 81 01 80 73 FF 01 00 0B; it speaks T=1 only.
#
# Environment: CARDPROBE_PCSC_DIR  state folder (pid files, logs; default /tmp/cardprobe-pcsc)
#              CARDPROBE_PCSC_WAIT seconds to wait for a state change (default 15)
#
# Every command is idempotent. The script never touches a pcscd it did not start: `start` refuses
# while another one runs.

set -u

STATE_DIR="${CARDPROBE_PCSC_DIR:-/tmp/cardprobe-pcsc}"
WAIT_SECS="${CARDPROBE_PCSC_WAIT:-15}"

CARD_READER="Virtual PCD 00 00"
VPCD_PORT=35963                     # vpcd's TCP port for the first slot
PCSCD_IPC=/run/pcscd                # pcscd's socket and pid file; fixed when pcscd was built
PCSCD=/usr/sbin/pcscd
SYS_PY=/usr/bin/python3             # vicc and pyscard belong to the system python, not a PATH one
VICC=/usr/bin/vicc
# Debian installs vicc's module off the python path, and vicc imports PyCryptodome under the name
# Crypto while Debian ships it as Cryptodome.
VICC_MODULES=/usr/lib/python3/site-packages/virtualsmartcard
CRYPTODOME=/usr/lib/python3/dist-packages/Cryptodome
VPCD_DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
PCSC_DRIVERS=/usr/lib/pcsc/drivers

PACKAGES="pcscd vsmartcard-vpcd vsmartcard-vpicc python3-virtualsmartcard python3-pycryptodome python3-pyscard"
# pcscd depends on "libccid | pcsc-ifd-handler", and vsmartcard-vpcd does not provide the virtual
# name, so apt would bring the CCID driver along. This empty local package provides it instead.
IFD_PACKAGE=cardprobe-test-ifd-provides

PCSCD_PID_FILE="$STATE_DIR/pcscd.pid"
PCSCD_MODE_FILE="$STATE_DIR/pcscd.mode"
VICC_PID_FILE="$STATE_DIR/vicc.pid"
PCSCD_LOG="$STATE_DIR/pcscd.log"
VICC_LOG="$STATE_DIR/vicc.log"
EMPTY_CONFIG="$STATE_DIR/no-readers"

say() { printf 'pcsc-stack: %s\n' "$*"; }
fail() { printf 'pcsc-stack: %s\n' "$*" >&2; exit 1; }

# ------------------------------------------------------------------------------------ processes --

# owned PID WORD: PID is alive (not a zombie) and its command line holds WORD, so a recycled PID
# is never taken for ours.
owned() {
    local pid="$1" word="$2" state
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
    [ "$state" != Z ] || return 1
    tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "$word"
}

pid_from() { [ -s "$1" ] && tr -dc '0-9' < "$1"; }
pcscd_pid() { local p; p=$(pid_from "$PCSCD_PID_FILE") && owned "$p" pcscd && echo "$p"; }
vicc_pid() { local p; p=$(pid_from "$VICC_PID_FILE") && owned "$p" vicc && echo "$p"; }

# gone PID: wait until an ended PID has been reaped, so that pcscd's own check of its stale pid
# file (kill(pid, 0)) does not find the zombie.
gone() {
    local i
    for ((i = 0; i < 50; i++)); do [ -e "/proc/$1" ] || return 0; sleep 0.1; done
}

# halt PID WORD NAME: SIGTERM, then SIGKILL after 5 s; this one PID only.
halt() {
    local pid="$1" word="$2" name="$3" i
    owned "$pid" "$word" || return 0
    say "stopping $name (pid $pid)"
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do owned "$pid" "$word" || { gone "$pid"; return 0; }; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    for ((i = 0; i < 30; i++)); do owned "$pid" "$word" || { gone "$pid"; return 0; }; sleep 0.1; done
    fail "$name (pid $pid) does not end"
}

foreign_pcscd() {
    local p ours out="" namespace
    ours=$(pcscd_pid)
    namespace=$(readlink /proc/self/ns/mnt)
    for p in $(pgrep -x pcscd); do
        # A pcscd in another mount namespace has a /run/pcscd of its own (tests/ifd runs such).
        [ "$(readlink "/proc/$p/ns/mnt" 2> /dev/null)" = "$namespace" ] || continue
        [ "$p" = "$ours" ] || ! owned "$p" pcscd || out="$out${out:+ }$p"
    done
    echo "$out"
}

port_listening() {
    local hex; hex=$(printf '%04X' "$VPCD_PORT")
    awk -v p=":$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p {f = 1} END {exit !f}' \
        /proc/net/tcp
}

# ----------------------------------------------------------------------------------- card state --

# card_state: one line per reader, "<name>: card <ATR>" or "<name>: empty".
# Exit 0 when the card's reader holds a card, 1 when not (or no reader), 2 when pcscd is unreachable.
card_state() {
    "$SYS_PY" - "$CARD_READER" <<'PY'
import sys
from smartcard.scard import (SCardEstablishContext, SCardListReaders, SCardGetStatusChange,
    SCardReleaseContext, SCardGetErrorMessage, SCARD_SCOPE_USER, SCARD_S_SUCCESS,
    SCARD_STATE_UNAWARE, SCARD_STATE_PRESENT)
rc, context = SCardEstablishContext(SCARD_SCOPE_USER)
if rc != SCARD_S_SUCCESS:
    print("pcscd unreachable: " + SCardGetErrorMessage(rc))
    sys.exit(2)
rc, readers = SCardListReaders(context, [])
if rc != SCARD_S_SUCCESS or not readers:
    print("no reader: " + SCardGetErrorMessage(rc))
    SCardReleaseContext(context)
    sys.exit(1)
rc, states = SCardGetStatusChange(context, 0, [(r, SCARD_STATE_UNAWARE) for r in readers])
found = 1
for name, event, atr in states:
    if event & SCARD_STATE_PRESENT:
        print("%s: card %s" % (name, " ".join("%02X" % b for b in atr)))
        found = 0 if name == sys.argv[1] else found
    else:
        print("%s: empty" % name)
SCardReleaseContext(context)
sys.exit(found)
PY
}

# await present|absent
await() {
    local i rc
    for ((i = 0; i < WAIT_SECS * 10; i++)); do
        card_state > /dev/null 2>&1; rc=$?
        { [ "$1" = present ] && [ $rc -eq 0 ]; } && return 0
        { [ "$1" = absent ] && [ $rc -ne 0 ]; } && return 0
        sleep 0.1
    done
    return 1
}

# ------------------------------------------------------------------------------------- commands --

missing_parts() {
    local f missing=""
    for f in "$PCSCD" "$VICC" "$VPCD_DRIVER" "$VICC_MODULES/virtualsmartcard/VirtualSmartcard.py" \
             "$CRYPTODOME/__init__.py"; do
        [ -e "$f" ] || missing="$missing $f"
    done
    "$SYS_PY" -c 'import smartcard.scard' 2> /dev/null || missing="$missing python3-pyscard"
    echo "$missing"
}

cmd_check() {
    local missing; missing=$(missing_parts)
    [ -z "$missing" ] || fail "not installed:$missing (run: $0 install)"
    # pcscd loads every *.bundle in its drivers folder; this stack must run no USB reader driver.
    if compgen -G "$PCSC_DRIVERS/*.bundle" > /dev/null; then
        fail "a USB reader driver is installed in $PCSC_DRIVERS; this stack runs only the virtual reader"
    fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2> /dev/null | grep -q 'install ok installed'; }

cmd_install() {
    local p all=1
    for p in $PACKAGES $IFD_PACKAGE; do installed "$p" || all=0; done
    if [ $all = 1 ]; then say "installed already"; return 0; fi
    [ "$(id -u)" = 0 ] || fail "install needs root"
    local build="$STATE_DIR/package"
    mkdir -p "$build/root/DEBIAN"
    cat > "$build/root/DEBIAN/control" << EOF
Package: $IFD_PACKAGE
Version: 1.0
Architecture: all
Maintainer: cardprobe tests <root@localhost>
Provides: pcsc-ifd-handler
Section: misc
Priority: optional
Description: stands for the virtual reader as pcscd's IFD handler
 Contains no files. The IFD handler in use is the virtual reader driver of
 vsmartcard-vpcd; no USB reader driver is installed.
EOF
    dpkg-deb --root-owner-group --build "$build/root" "$build/$IFD_PACKAGE.deb" > /dev/null ||
        fail "dpkg-deb failed"
    apt-get update -qq || fail "apt-get update failed"
    # shellcheck disable=SC2086
    apt-get install -s --no-install-recommends "$build/$IFD_PACKAGE.deb" $PACKAGES > "$build/plan.txt" 2>&1 ||
        { cat "$build/plan.txt" >&2; fail "apt cannot install: $PACKAGES"; }
    if grep -Eq '^Inst [a-z0-9.+-]*ccid' "$build/plan.txt"; then
        grep '^Inst' "$build/plan.txt" >&2
        fail "apt would install a CCID reader driver; refusing"
    fi
    say "installing: $(awk '/^Inst/ {printf "%s ", $2}' "$build/plan.txt")"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "$build/$IFD_PACKAGE.deb" $PACKAGES > "$build/install.log" 2>&1 ||
        { tail -20 "$build/install.log" >&2; fail "apt-get install failed"; }
    say "installed"
}

# start_pcscd reader|empty
start_pcscd() {
    local mode="$1" pid i args="-f -a -d"
    if pid=$(pcscd_pid); then
        if [ "$(cat "$PCSCD_MODE_FILE" 2> /dev/null)" = "$mode" ]; then return 0; fi
        stop_vicc
        halt "$pid" pcscd pcscd
    fi
    rm -f "$PCSCD_PID_FILE" "$PCSCD_MODE_FILE"
    local others; others=$(foreign_pcscd)
    [ -z "$others" ] || fail "a pcscd this script did not start is running (pid $others); stop it first"
    ! port_listening || fail "TCP port $VPCD_PORT is in use by another program"
    # A pcscd that was killed leaves its socket and pid file; no pcscd runs now, so they are stale.
    if [ -e "$PCSCD_IPC/pcscd.comm" ] || [ -e "$PCSCD_IPC/pcscd.pid" ]; then
        local old; old=$(pid_from "$PCSCD_IPC/pcscd.pid")
        [ -z "$old" ] || gone "$old"
        rm -f "$PCSCD_IPC/pcscd.comm" "$PCSCD_IPC/pcscd.pid" || fail "cannot remove stale files in $PCSCD_IPC"
    fi
    if [ "$mode" = empty ]; then
        mkdir -p "$EMPTY_CONFIG"
        args="$args -c $EMPTY_CONFIG"
    fi
    printf '\n===== %s pcscd %s\n' "$(date '+%F %T')" "$args" >> "$PCSCD_LOG"
    # In a script the background job is no process-group leader, so setsid runs pcscd in place
    # and $! is pcscd's own PID.
    # shellcheck disable=SC2086
    setsid "$PCSCD" $args >> "$PCSCD_LOG" 2>&1 < /dev/null &
    pid=$!
    echo "$pid" > "$PCSCD_PID_FILE"
    echo "$mode" > "$PCSCD_MODE_FILE"
    for ((i = 0; i < WAIT_SECS * 10; i++)); do
        owned "$pid" pcscd || { tail -5 "$PCSCD_LOG" >&2; rm -f "$PCSCD_PID_FILE"; fail "pcscd ended (log: $PCSCD_LOG)"; }
        if [ -S "$PCSCD_IPC/pcscd.comm" ] && { [ "$mode" = empty ] || port_listening; }; then
            say "pcscd running (pid $pid, $mode)"
            return 0
        fi
        sleep 0.1
    done
    fail "pcscd not ready after ${WAIT_SECS}s (log: $PCSCD_LOG)"
}

start_vicc() {
    local pid
    pcscd_pid > /dev/null || fail "pcscd is not running (run: $0 start)"
    [ "$(cat "$PCSCD_MODE_FILE" 2> /dev/null)" = reader ] || fail "pcscd runs without the virtual reader"
    if ! pid=$(vicc_pid); then
        mkdir -p "$STATE_DIR/python"
        ln -sfn "$CRYPTODOME" "$STATE_DIR/python/Crypto"
        printf '\n===== %s vicc\n' "$(date '+%F %T')" >> "$VICC_LOG"
        # vicc connects to 127.0.0.1 only; its reversed mode (-R) would probe an outside address.
        PYTHONPATH="$STATE_DIR/python:$VICC_MODULES" setsid "$SYS_PY" "$VICC" -t iso7816 \
            -H 127.0.0.1 -P "$VPCD_PORT" -v >> "$VICC_LOG" 2>&1 < /dev/null &
        pid=$!
        echo "$pid" > "$VICC_PID_FILE"
    fi
    await present && return 0
    owned "$pid" vicc || { tail -5 "$VICC_LOG" >&2; rm -f "$VICC_PID_FILE"; }
    fail "no card in \"$CARD_READER\" after ${WAIT_SECS}s (log: $VICC_LOG)"
}

stop_vicc() {
    local pid
    if pid=$(vicc_pid); then halt "$pid" vicc vicc; fi
    rm -f "$VICC_PID_FILE"
}

cmd_start() {
    cmd_check
    mkdir -p "$STATE_DIR"
    start_pcscd reader
    start_vicc
    say "card present in \"$CARD_READER\""
}

cmd_start_empty() {
    cmd_check
    mkdir -p "$STATE_DIR"
    start_pcscd empty
}

cmd_stop() {
    local pid
    stop_vicc
    if pid=$(pcscd_pid); then halt "$pid" pcscd pcscd; fi
    rm -f "$PCSCD_PID_FILE" "$PCSCD_MODE_FILE"
    say "stopped"
}

cmd_remove_card() {
    pcscd_pid > /dev/null || fail "pcscd is not running"
    stop_vicc
    await absent || fail "the reader still reports a card"
    say "card removed"
}

cmd_insert_card() {
    cmd_check
    start_vicc
    say "card inserted"
}

cmd_status() {
    local pid rc
    if ! pid=$(pcscd_pid); then echo "pcscd: not running (as started by this script)"; return 2; fi
    echo "pcscd: pid $pid, $(cat "$PCSCD_MODE_FILE" 2> /dev/null)"
    if pid=$(vicc_pid); then echo "vicc: pid $pid"; else echo "vicc: not running"; fi
    card_state; rc=$?
    return "$rc"
}

case "${1:-}" in
    install) cmd_install ;;
    check) cmd_check ;;
    start) cmd_start ;;
    start-empty) cmd_start_empty ;;
    stop) cmd_stop ;;
    remove-card) cmd_remove_card ;;
    insert-card) cmd_insert_card ;;
    status) cmd_status ;;
    *) echo "usage: $0 install|check|start|start-empty|stop|remove-card|insert-card|status" >&2; exit 64 ;;
esac
