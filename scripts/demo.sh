#!/usr/bin/env bash
# make demo: cardprobe on the emulated Windows CE device, booted from the default scenario (one
# VX30U reader at TPDU level with a T=1 card that is taken out and put back during the watch),
# replaying the simulated card's sample script. The script types the tool's two answers itself:
# reader 0, then "n" when the watch times out.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
scenario=scenarios/demo.txt
script=examples/sim-card.txt
answers=$'0\nn\n'
limit_seconds=60

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
fi
# Only what the demo runs: the tool, the scenario loader and the drivers the scenario installs.
drivers=$(awk '$1 == "driver" { print $2 }' "$scenario")
cmake --build "$build" --target cardprobe_ce ceboot $drivers

echo "== cardprobe on the emulated device: scenario $scenario, script $script"
echo "== typed answers: reader 0, then n at the time-out question"
echo
status=0
printf '%s' "$answers" | CE_SCENARIO="$scenario" timeout "$limit_seconds" "$build/bin/cardprobe_ce" "$script" || status=$?
echo
if [ "$status" -eq 124 ]; then
  echo "== cardprobe did not finish within $limit_seconds seconds" >&2
fi
exit "$status"
