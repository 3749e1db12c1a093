#!/usr/bin/env bash
# Installs what is missing, builds the programs (not the test suite), and
# runs the freshly built qk with the given arguments. Without arguments,
# shows a short demonstration. The build shows its progress on standard
# error when something is rebuilt and prints nothing when nothing is.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
# A build directory of its own, so that the settings of test.sh (warnings as
# errors, sanitizers) stay with its directories.
QK_BUILD_TARGETS="qk qkunpack aloneunpack alonehdr" \
	qk_build build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_TESTS=OFF
qk=$PWD/build-run/src/qk/qk

if [ $# -gt 0 ]; then
	exec "$qk" "$@"
fi

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
for i in $(seq 1 20000); do echo "line $i: the quick brown fox jumps over the lazy dog"; done > notes
cp notes notes.orig
show() { echo "\$ $*"; "$@"; }
show ls -l notes
show "$qk" -v notes
show ls -l notes.qk
show "$qk" -t notes.qk && echo "(test passed)"
show "$qk" -d notes.qk
show cmp notes notes.orig && echo "(round trip identical)"
