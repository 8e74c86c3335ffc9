#!/usr/bin/env bash
# The end-to-end demonstration: what the project can show so far.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The emulated device is still being assembled; running the request layer's suite instead."
ctest --test-dir build --output-on-failure -L core
