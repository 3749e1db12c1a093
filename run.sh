#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the programs (not the test suite), and
# runs the freshly built qk with the given arguments. Without arguments, at
# a terminal, shows a short demonstration. The build shows its progress on
# standard error when something is rebuilt and prints nothing when nothing
# is.
set -euo pipefail
cd "$(dirname "$0")"
# Only what building and running the programs needs; test.sh checks the rest.
qk_deps=programs
. scripts/deps.sh
# A build directory of its own, so that the settings of test.sh (warnings as
# errors, sanitizers) stay with its directories.
QK_BUILD_TARGETS="qk qkunpack aloneunpack alonehdr" \
	qk_build build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_TESTS=OFF
qk_program=$PWD/build-run/src/qk/qk

# Started as "qk", so that its messages name it so and not by its path in
# the build tree. The demonstration is for a person at a terminal: with
# arguments, or with standard input or output elsewhere (`cmd | ./run.sh`),
# qk runs as it would, without arguments compressing standard input to
# standard output.
if [ $# -gt 0 ] || ! [ -t 0 ] || ! [ -t 1 ]; then
	exec -a qk "$qk_program" "$@"
fi

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
for i in $(seq 1 20000); do echo "line $i: the quick brown fox jumps over the lazy dog"; done > notes
cp notes notes.orig
qk() { (exec -a qk "$qk_program" "$@"); }
show() { echo "\$ $*"; "$@"; }
show ls -l notes
show qk -v notes
show ls -l notes.qk
show qk -t notes.qk && echo "(test passed)"
show qk -d notes.qk
show cmp notes notes.orig && echo "(round trip identical)"
