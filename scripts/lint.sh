#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what a reviewer should not have to: the C and C++ sources are
# formatted as .clang-format says, no tracked text file has trailing blanks,
# a blank before a tab in its indentation, or lacks its final newline, no
# source of src/qk includes a module above its own (scripts/layering.sh), every
# source file carries the licence's SPDX line (scripts/spdx.sh --check), and,
# given a build directory with compile_commands.json, the programs' sources
# pass clang-tidy's small set of checks (.clang-tidy).
#
#   scripts/lint.sh [BUILD_DIR]
#
# Exits non-zero and names the files when something is off.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	mapfile -t files < <(git ls-files)
else
	mapfile -t files < <(find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
fi

status=0
sources=()
texts=()
for f in "${files[@]}"; do
	[ -f "$f" ] || continue
	case $f in
	fuzz/corpus/*) continue ;;
	*.c | *.cpp | *.hpp | *.h) sources+=("$f"); texts+=("$f") ;;
	*.md | *.txt | *.in | *.sh | *.bash | *.po | *.cmake | .ci/* | .clang-format | .editorconfig | .gitignore)
		texts+=("$f") ;;
	esac
done

if ! clang-format --dry-run -Werror "${sources[@]}" 2>/tmp/qk-lint.$$; then
	echo "lint: not formatted as .clang-format says (clang-format -i FILE mends it):" >&2
	grep -o '^[^:]*:[0-9]*' /tmp/qk-lint.$$ | sort -u -t: -k1,1 | sed 's/^/  /' >&2
	status=1
fi
rm -f /tmp/qk-lint.$$

for f in "${texts[@]}"; do
	case $f in *.md) md=1 ;; *) md=0 ;; esac
	if [ "$md" = 0 ] && grep -n '[[:blank:]]$' "$f" >/dev/null; then
		echo "lint: $f: trailing blanks on line(s) $(grep -n '[[:blank:]]$' "$f" | cut -d: -f1 | head -5 | tr '\n' ' ')" >&2
		status=1
	fi
	if grep -n $'^\t* \t' "$f" >/dev/null; then
		echo "lint: $f: a blank before a tab in the indentation on line(s) $(grep -n $'^\t* \t' "$f" | cut -d: -f1 | head -5 | tr '\n' ' ')" >&2
		status=1
	fi
	if [ -s "$f" ] && [ "$(tail -c1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
		echo "lint: $f: no newline at the end" >&2
		status=1
	fi
done

if ! scripts/layering.sh; then
	status=1
fi

if ! scripts/spdx.sh --check; then
	status=1
fi

if [ -n "$build" ]; then
	if [ ! -f "$build/compile_commands.json" ]; then
		echo "lint: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
		status=1
	else
		programs=()
		for f in "${sources[@]}"; do
			case $f in src/*.cpp) programs+=("$f") ;; esac
		done
		if ! clang-tidy -p "$build" --quiet "${programs[@]}" >/tmp/qk-tidy.$$ 2>&1; then
			grep -E 'error:|warning:' /tmp/qk-tidy.$$ >&2 || cat /tmp/qk-tidy.$$ >&2
			status=1
		fi
		rm -f /tmp/qk-tidy.$$
	fi
fi

[ "$status" = 0 ] && echo "lint: ${#sources[@]} sources formatted, ${#texts[@]} text files clean${build:+, clang-tidy clean}"
exit "$status"
