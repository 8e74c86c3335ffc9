#!/usr/bin/env bash
# app_case.sh - one case of Debian's PC/SC applications against pcscd and the IFD handler; run by
# private-pcscd.sh beside its pcscd. Prints the application's output and compares it with
# expected/CASE.txt, where "?" stands for any one character (random challenge bytes, pcsc-lite's
# event counter) and a line "..." for any number of lines.
#
#   app_case.sh CASE CARDPROBE
set -u
case_name="$1" cardprobe="$2"
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for tool in pcsc_scan opensc-tool scriptor; do
    command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 77; }
done
/usr/bin/python3 -c 'import smartcard.scard' 2> /dev/null || { echo "pyscard is not installed" >&2; exit 77; }
strip_colours() { sed 's/\x1b\[[0-9;]*m//g'; }

case "$case_name" in
    pcsc_scan)
        # The two-slot reader's first card leaves and a card arrives in its second slot while the
        # scan watches; the scan runs until both have been seen (or 20 s).
        timeout 20 pcsc_scan -n > "$out.raw" 2>&1 &
        scan=$!
        for _ in $(seq 200); do
            grep -q 'ATR: 3B 80 80 01 01' "$out.raw" && break
            sleep 0.1
        done
        kill -TERM "$scan" 2> /dev/null
        wait "$scan" 2> /dev/null
        strip_colours < "$out.raw" | tr -d '\r' | sed 's/^.*[-\\|/] *$//' > "$out"
        rm -f "$out.raw"
        # Keep what follows the scan's banner; drop the dates and blank lines between events.
        sed -n '/^Scanning present readers/,$p' "$out" | grep -v -E '^\s*$|^[A-Z][a-z][a-z] [A-Z][a-z][a-z] ' > "$out.kept"
        mv "$out.kept" "$out"
        ;;
    opensc_tool)
        {
            opensc-tool --list-readers
            opensc-tool --reader 0 --atr
            opensc-tool --reader 1 --atr
            # Cases 1 to 4 on the T=1 card (short-APDU level): SELECT without data back, GET
            # CHALLENGE, ECHO without and with Le.
            opensc-tool --reader 0 --send-apdu 00A4000C023F00 --send-apdu 0084000008 \
                --send-apdu 80EE000003AABBCC --send-apdu 80EE000003AABBCC00
            # The same on the T=0 card (TPDU level); opensc fetches what 61xx announces.
            opensc-tool --reader 1 --send-apdu 00A4000C020101 --send-apdu 00B0000004 \
                --send-apdu 80EE000003AABBCC --send-apdu 80EE000003AABBCC00
        } > "$out" 2>&1
        ;;
    scriptor)
        # The T=0 card's 61xx and GET RESPONSE as they come, then the T=1 card with a reset.
        (
            cd "$here" || exit 1
            scriptor -r "Orvan tpdu 01 00" t0-card.script
            scriptor -r "Orvan apdu 00 00" t1-card.script
        ) > "$out" 2>&1
        ;;
    pyscard)
        /usr/bin/python3 "$here/pyscard_session.py" > "$out" 2>&1
        ;;
    cardprobe)
        # The tool's own transcript, on the two-slot reader whose card leaves during the watch.
        # After the removal the watch waits out its 10 s and is not continued.
        (cd "$here/../../examples" && printf "2\nn\n" | timeout 40 "$cardprobe" sim-card.txt) > "$out" 2>&1
        ;;
    *)
        echo "unknown case $case_name" >&2
        exit 64
        ;;
esac

cat "$out"
/usr/bin/python3 - "$here/expected/$case_name.txt" "$out" << 'PY'
import sys

def matches(pattern, line):
    return len(pattern) == len(line) and all(p == "?" or p == c for p, c in zip(pattern, line))

def match(patterns, lines):
    if not patterns:
        return not lines
    if patterns[0] == "...":
        return any(match(patterns[1:], lines[i:]) for i in range(len(lines) + 1))
    return bool(lines) and matches(patterns[0], lines[0]) and match(patterns[1:], lines[1:])

expected = open(sys.argv[1]).read().splitlines()
actual = open(sys.argv[2], errors="replace").read().splitlines()
if not match(expected, actual):
    print("---- the output above differs from " + sys.argv[1], file=sys.stderr)
    sys.exit(1)
PY
