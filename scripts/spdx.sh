#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence's SPDX line at the top of every source file that lacks it:
# C and C++ sources and headers, CMake files, shell scripts, the bash
# completion, the manual page sources and the message catalogues, each with
# the comment syntax of its kind, after the "#!" line where there is one.
#
#   scripts/spdx.sh           adds the line where it is missing
#   scripts/spdx.sh --check   only names the files that lack it (exit 1)
#
# The lint runs the check.
set -euo pipefail
cd "$(dirname "$0")/.."

spdx="SPDX-License-Identifier: MIT"

# The line that file $1 should carry, or nothing for a file of another kind.
spdx_line() {
	case $1 in
	fuzz/corpus/*) ;;
	*.c) printf '/* %s */\n' "$spdx" ;;
	*.cpp | *.hpp | *.h | *.hpp.in) printf '// %s\n' "$spdx" ;;
	CMakeLists.txt | */CMakeLists.txt | *.cmake) printf '# %s\n' "$spdx" ;;
	*.sh | *.bash | *.bash.in | *.po | *.pot) printf '# %s\n' "$spdx" ;;
	*.1.in | *.1) printf '.\\" %s\n' "$spdx" ;;
	*)
		# Scripts without a suffix (.ci/run).
		if [ "$(head -c 2 "$1")" = '#!' ]; then
			printf '# %s\n' "$spdx"
		fi
		;;
	esac
}

# The work, in a function that the last line calls: bash reads a script as
# it runs it, and the sweep rewrites this file too.
spdx_main() {
	local check=0 status=0 added=0 f line at tmp
	case ${1:-} in
	"") ;;
	--check) check=1 ;;
	*) echo "usage: $0 [--check]" >&2; return 2 ;;
	esac
	local files
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		mapfile -t files < <(git ls-files)
	else
		mapfile -t files < <(find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
	fi
	for f in "${files[@]}"; do
		[ -f "$f" ] || continue
		line=$(spdx_line "$f")
		[ -n "$line" ] || continue
		# Where the line belongs: first, or second after a "#!" line.
		at=1
		[ "$(head -c 2 "$f")" = '#!' ] && at=2
		[ "$(sed -n "${at}p" "$f")" = "$line" ] && continue
		if [ "$check" = 1 ]; then
			echo "spdx: $f: line $at is not '$line' (scripts/spdx.sh adds it)" >&2
			status=1
			continue
		fi
		tmp=$(mktemp)
		{
			[ "$at" = 2 ] && head -n 1 "$f"
			printf '%s\n' "$line"
			tail -n +"$at" "$f"
		} >"$tmp"
		# Written back in place, so that the file keeps its mode.
		cat "$tmp" >"$f"
		rm -f "$tmp"
		added=$((added + 1))
	done
	[ "$check" = 1 ] || echo "spdx: the line added to $added files"
	return "$status"
}

spdx_main "$@"; exit
