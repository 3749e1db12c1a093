#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the layering of src/qk: a module may include the headers of the
# modules below it in HACKING.md's module map, never of one above. A file
# belongs to the module of its name (coder.cpp, coder.hpp), or to MODULE when
# it is named MODULE_something and no module of that longer name exists
# (list_scan.cpp belongs to list, util_text.cpp is a module of its own).
#
#   scripts/layering.sh
#
# Exits non-zero and says what is off: an include that runs back up, or a
# file of a module that the map does not list.
set -euo pipefail
cd "$(dirname "$0")/.."
map=HACKING.md
dir=src/qk

# The first column of the module map's rows, top to bottom: "| `coder` |"
# or "| `types.hpp` |" (a module of one header).
mapfile -t modules < <(awk '
	/^## Module map/ { inmap = 1; next }
	inmap && /^## / { exit }
	inmap && /^\| `[^`]+` \|/ {
		name = $0
		sub(/^\| `/, "", name)
		sub(/`.*/, "", name)
		sub(/\.hpp$/, "", name)
		print name
	}
' "$map")
if [ "${#modules[@]}" = 0 ]; then
	echo "layering: no module map found in $map (a table under \"## Module map\")" >&2
	exit 1
fi

declare -A rank
for i in "${!modules[@]}"; do
	rank[${modules[$i]}]=$i
done

# The module of a file of src/qk: its own name, or the longest module name
# that, followed by "_", begins it; empty when there is none.
module_of() {
	local base=${1##*/}
	base=${base%.*}
	if [ -n "${rank[$base]+set}" ]; then
		echo "$base"
		return
	fi
	local best= m
	for m in "${modules[@]}"; do
		case $base in "${m}"_*) [ ${#m} -gt ${#best} ] && best=$m ;; esac
	done
	echo "$best"
}

status=0
for f in "$dir"/*.cpp "$dir"/*.hpp; do
	[ -e "$f" ] || continue
	own=$(module_of "$f")
	if [ -z "$own" ]; then
		echo "layering: $f belongs to no module of the module map in $map: add a row for its module to that table, in its place in the order (a module may include only the headers of those below it), or, if it is part of a listed MODULE, name it MODULE_<part>.${f##*.}" >&2
		status=1
		continue
	fi
	while IFS= read -r header; do
		[ -e "$dir/$header" ] || continue
		used=$(module_of "$header")
		[ -n "$used" ] || continue # reported as a file of its own
		if [ "${rank[$used]}" -lt "${rank[$own]}" ]; then
			echo "layering: $f ($own) includes $header of $used, which is above it in the module map of $map" >&2
			status=1
		fi
	done < <(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"qk/\([^"]*\)".*|\1|p' "$f")
done

[ "$status" = 0 ] && echo "layering: ${#modules[@]} modules, no include runs back up"
exit "$status"
