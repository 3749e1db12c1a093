#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints every test that the last ctest run in BUILD_DIR skipped, with the
# reason the test gave (the first line after GoogleTest's "Skipped"), and
# fails when a skipped test gave none: a skip must say why.
#
#   scripts/skips.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
	function report() {
		if (name != "" && skipped) {
			if (reason == "") {
				printf "skipped without a reason: %s\n", name
				unexplained++
			} else {
				printf "skipped: %s: %s\n", name, reason
			}
		}
	}
	/^[0-9]+\/[0-9]+ Test: / { report(); name = $3; skipped = 0; reason = ""; want = 0; next }
	/^\[  SKIPPED \] / { skipped = 1; want = 0; next }
	/: Skipped$/ { want = 1; next }
	want && NF > 0 { reason = $0; want = 0; next }
	END { report(); exit unexplained > 0 }
' "$log"
