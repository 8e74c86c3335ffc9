#!/bin/sh
# Instructions per APDU round trip on each exchange path, counted by callgrind over the measured
# round trips only (every thread of the process: the issuing thread, the USB host driver's
# completion thread). Load-independent, unlike the timings of `make bench`.
#   all:    every instruction of the process during the round trips
#   driver: the instructions of the driver's own code (core/ and ccid/, their sources and the
#           inline code of their headers), without the platform calls it makes
# Usage: scripts/bench-instructions.sh [build directory] [benchmark filter]
set -eu
build=$(cd "${1:-build}" && pwd)
filter=${2:-.}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-24s %12s %12s\n' path "all/APDU" "driver/APDU"
for path in T0Tpdu T1Tpdu ShortApdu ExtendedApdu4KiB/271 ExtendedApdu4KiB/65546; do
    case $path in *$filter*) ;; *) [ "$filter" = . ] || continue ;; esac
    rm -f "$out"/cg.*
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" --dump-before="*MeasuredRoundTrips(*" \
        --dump-before="*MeasuredRoundTripsEnd*" "$build/bin/exchange_benchmark" --benchmark_filter="^$path/repeats" \
        --benchmark_repetitions=1 --benchmark_min_time=0.2 >/dev/null 2>&1
    # The last dump taken at the end of the round trips holds the largest run of the path.
    last=$(grep -l "^desc: Trigger: --dump-before=.*MeasuredRoundTripsEnd" "$out"/cg.*.* | awk -F. '{ print $NF, $0 }' | sort -n | tail -n 1 | cut -d" " -f2)
    (cd "$out" && callgrind_annotate --auto=no --tree=caller --inclusive=no --threshold=100 "$last" 2>/dev/null) | python3 -c '
import re, sys
path = sys.argv[1]
total = driver = 0
apdus = 0
callers = []
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\*|<)?\s*(\S.*)$", line)
    if not m:
        continue
    count = int(m.group(1).replace(",", ""))
    marker, name = m.group(2), m.group(3)
    if "PROGRAM TOTALS" in name:
        total = count
    elif marker == "<":
        callers.append(name)
    elif marker == "*":
        # The round trips are the calls of ReaderRequest made by the measured loop.
        if "ReaderRequest(" in name:
            for caller in callers:
                calls = re.search(r"\(([\d,]+)x\)", caller)
                if "MeasuredRoundTrips(" in caller and calls:
                    apdus += int(calls.group(1).replace(",", ""))
        if re.search(r"/(core|ccid)/[^/:]+\.(cpp|h):", name):
            driver += count
        callers = []
print("%-24s %12.0f %12.0f" % (path, total / apdus, driver / apdus) if apdus else "%-24s no round trips counted" % path)
' "$path"
done
