#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds qk and the benchmark in a Release tree of their own (build-bench/)
# and runs qk against liblzma's own speed. Not part of the test command: the
# figures depend on the machine and on what else runs on it.
#
# Usage: bench/run.sh [--quick] [qkbench options...]
#   --quick   smaller inputs and 3 runs, about two minutes; without it, 9 runs
#             on larger inputs (the thread rows at preset 6: half an hour
#             on 15 processors, and up to ten minutes more for the rows of
#             -TN against -T1 on 64 and 16 MiB)
#   bench/run.sh --help lists the other options.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

dir=build-bench
if [ ! -f "$dir/CMakeCache.txt" ]; then
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQK_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "$qk_jobs" --target qk qkbench >/dev/null
exec "$dir/bench/qkbench" --qk "$PWD/$dir/src/qk/qk" "$@"
