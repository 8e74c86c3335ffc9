#!/bin/sh
# What one run of a device-level fuzz target costs, and how much of it the sanitizers take
# (`make fuzz-cost`, which builds the targets first). attach_fuzz, ioctl_fuzz and ccid_answer_fuzz
# are run from two builds: build-fuzz, as `make fuzz` builds them (coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer), and build-fuzz-cost (FUZZ_SANITIZERS=OFF:
# coverage only). Each replays its seed corpus (every input COST_REPLAYS times, default 100), and
# ioctl_fuzz also the empty input (COST_EMPTY_RUNS times, default 20000): a one-slot reader with no
# card and no call, plugged, opened, closed and unplugged, which is the least any device-level run
# does. Each measure is the processor time (user + system) and the wall time per run, pinned to one
# processor (COST_CORE, default the last) under the batch scheduling policy; the two builds take
# turns, COST_ROUNDS (3) times, and the table gives the median of the rounds. Measure on a quiet
# machine: a figure taken beside a build says nothing.
set -eu
replays=${COST_REPLAYS:-100}
empty_runs=${COST_EMPTY_RUNS:-20000}
rounds=${COST_ROUNDS:-3}
core=${COST_CORE:-$(($(nproc) - 1))}
targets="attach_fuzz ioctl_fuzz ccid_answer_fuzz"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/empty"

# measure <build> <target> <runs per input> <inputs...>: prints "<cpu us/run> <wall us/run>"
measure() {
    build=$1 target=$2 per_input=$3
    shift 3
    runs=$((per_input * $#))
    ASAN_OPTIONS=detect_leaks=1 /usr/bin/time -f "%U %S %e" -o "$work/time" \
        taskset -c "$core" chrt -b 0 "$build/fuzz/$target" -runs="$per_input" "$@" > "$work/log" 2>&1 ||
        { cat "$work/log" >&2; echo "$build/fuzz/$target failed" >&2; exit 1; }
    read -r user system wall < "$work/time"
    echo "$user $system $wall $runs" | awk '{ printf "%.0f %.0f\n", ($1 + $2) * 1e6 / $4, $3 * 1e6 / $4 }'
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

for round in $(seq "$rounds"); do
    for build in build-fuzz build-fuzz-cost; do
        for target in $targets; do
            measure "$build" "$target" "$replays" fuzz/corpus/$target/* >> "$work/$build-$target"
        done
        measure "$build" ioctl_fuzz "$empty_runs" "$work/empty" >> "$work/$build-empty"
    done
done

rate() {
    awk -v wall="$1" 'BEGIN { printf "%.0f", (wall > 0 ? 1e6 / wall : 0) }'
}

printf '%-20s %-26s %s\n' "" "ASan+UBSan" "coverage only"
printf '%-20s %8s %8s %8s %8s %8s %8s\n' "median per run" "cpu us" "wall us" "runs/s" "cpu us" "wall us" "runs/s"
for row in $targets empty; do
    sanitized_cpu=$(cut -d' ' -f1 "$work/build-fuzz-$row" | median)
    sanitized_wall=$(cut -d' ' -f2 "$work/build-fuzz-$row" | median)
    plain_cpu=$(cut -d' ' -f1 "$work/build-fuzz-cost-$row" | median)
    plain_wall=$(cut -d' ' -f2 "$work/build-fuzz-cost-$row" | median)
    label=$row
    [ "$row" = empty ] && label="empty (ioctl_fuzz)"
    printf '%-20s %8s %8s %8s %8s %8s %8s\n' "$label" "$sanitized_cpu" "$sanitized_wall" "$(rate "$sanitized_wall")" \
        "$plain_cpu" "$plain_wall" "$(rate "$plain_wall")"
done
