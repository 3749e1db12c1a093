# SPDX-License-Identifier: MIT
# Sourced by run.sh and test.sh: installs the Debian packages the build needs,
# only those that are missing, when running as root; otherwise prints the
# command to run and stops. run.sh sets qk_deps=programs first: building and
# running the programs needs only the compiler, CMake, liblzma and gettext.
# Everything else is for the tests (test.sh): clang builds the sanitizer
# trees, so that two compilers check every change (its sanitizer runtimes
# are a package of their own, which clang only recommends), GoogleTest,
# groff for the manual page tests, the linters, and, made as root, the
# locales that the tests of thousand separators need.
qk_packages="cmake g++ make pkg-config liblzma-dev gettext"
if [ "${qk_deps:-all}" != programs ]; then
	qk_packages="$qk_packages clang libclang-rt-dev libgtest-dev googletest groff-base locales clang-format clang-tidy"
fi

qk_missing=""
for p in $qk_packages; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
		qk_missing="$qk_missing $p"
	fi
done

if [ -n "$qk_missing" ]; then
	if [ "$(id -u)" = 0 ]; then
		echo "Installing:$qk_missing" >&2
		export DEBIAN_FRONTEND=noninteractive
		apt-get update -q >&2
		# shellcheck disable=SC2086
		apt-get install -y -q --no-install-recommends $qk_missing >&2
	else
		echo "Missing packages:$qk_missing" >&2
		echo "Run as root: apt-get update && apt-get install -y$qk_missing" >&2
		exit 1
	fi
fi

# Locales with thousand separators, generated only when missing (each takes
# a few seconds). Without root they cannot be made; the tests that need them
# are skipped then.
qk_locales="en_US de_DE"
[ "${qk_deps:-all}" != programs ] || qk_locales=""
for l in $qk_locales; do
	if ! locale -a 2>/dev/null | grep -qx "$l.utf8"; then
		if [ "$(id -u)" = 0 ]; then
			echo "Generating the locale $l.UTF-8" >&2
			# Warnings give exit status 1 with a usable locale.
			localedef -i "$l" -c -f UTF-8 "$l.UTF-8" >&2 \
				|| locale -a 2>/dev/null | grep -qx "$l.utf8" \
				|| { echo "Cannot generate the locale $l.UTF-8" >&2; exit 1; }
		else
			echo "The locale $l.UTF-8 is missing; as root: localedef -i $l -f UTF-8 $l.UTF-8" >&2
		fi
	fi
done

qk_jobs=$(nproc 2>/dev/null || echo 2)

# qk_build DIR [CMAKE ARGS...]: configures DIR with the given settings, also
# when it was configured before with others, and builds it with whatever
# generator CMake uses (CMAKE_GENERATOR, or CMake's default). A tree made by
# another generator or compiler cannot be reconfigured in place, so it is
# made anew; other settings change in place, and a tree configured with
# the same settings before is not configured again. Runs at once take turns.
# Everything goes to standard error (the standard output of run.sh is
# qk's): CMake's own output only when it warns or fails, the build tool's
# from the first line that shows real work, so that a tree with nothing to
# do prints nothing. With QK_BUILD_TARGETS set, only those targets are built.
qk_build() {
	local dir=$1
	shift
	# Two runs at once (`./run.sh -c f | ./run.sh -dc`) take turns on a lock
	# file in the tree. Without flock(1) they run unlocked.
	if command -v flock >/dev/null 2>&1 && mkdir -p "$dir" 2>/dev/null; then
		local status=0
		(
			flock 9
			qk_build_locked "$dir" "$@"
		) 9>>"$dir/.qk-build.lock" || status=$?
		return "$status"
	fi
	qk_build_locked "$dir" "$@"
}

qk_build_locked() {
	local dir=$1
	shift
	# What CMake cannot change in a tree it has configured.
	local key="generator=${CMAKE_GENERATOR:-default}" arg t
	for arg in "$@"; do
		case $arg in -DCMAKE_C_COMPILER=* | -DCMAKE_CXX_COMPILER=*) key="$key $arg" ;; esac
	done
	if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/.qk-build-key" 2>/dev/null)" != "$key" ]; then
		echo "Making $dir anew for another generator or compiler" >&2
		# All but the lock, which the caller holds.
		find "$dir" -mindepth 1 -maxdepth 1 ! -name .qk-build.lock -exec rm -rf {} +
	fi
	# A tree configured with these settings is not configured again: its
	# build system reconfigures by itself when a CMake file changed.
	local settings
	settings=$(printf '%s\n' "$key" "$@")
	local status=0
	if [ "$(cat "$dir/.qk-build-settings" 2>/dev/null)" != "$settings" ] \
		|| ! [ -f "$dir/Makefile" -o -f "$dir/build.ninja" ]; then
		local log
		log=$(mktemp)
		cmake -S . -B "$dir" "$@" >"$log" 2>&1 || status=$?
		if [ "$status" != 0 ] || grep -q '^CMake \(Warning\|Deprecation\|Error\)' "$log"; then
			cat "$log" >&2
		fi
		rm -f "$log"
		[ "$status" = 0 ] || return "$status"
		printf '%s\n' "$key" >"$dir/.qk-build-key"
		printf '%s\n' "$settings" >"$dir/.qk-build-settings"
	fi
	local targets=()
	for t in ${QK_BUILD_TARGETS:-}; do
		targets+=(--target "$t")
	done
	# GNU make would name every directory it enters; ninja ignores this.
	MAKEFLAGS="${MAKEFLAGS:-} --no-print-directory" \
		cmake --build "$dir" -j "$qk_jobs" "${targets[@]}" 2>&1 | qk_build_progress >&2
	return "${PIPESTATUS[0]}"
}

# Passes the build tool's output through from the first line that shows real
# work; the lines of Make and Ninja that only say a target is up to date are
# dropped until then, so that a build with nothing to do prints nothing.
qk_build_progress() {
	local line working=0
	while IFS= read -r line; do
		if [ "$working" = 0 ]; then
			case $line in
			*"] Built target "* | "Consolidate compiler generated dependencies of target "* | \
				*"] Re-checking globbed directories..." | "ninja: no work to do." | \
				"make"*": Nothing to be done for"*) continue ;;
			esac
			working=1
		fi
		printf '%s\n' "$line"
	done
}

# qk_test DIR [CTEST ARGS...]: runs the tests of DIR, then prints every
# skipped test with the reason it gave, and fails when one gave none. The
# last line counts them all: "DIR: N passed, N failed, N skipped".
qk_test() {
	local dir=$1
	shift
	local status=0 summary skips
	{
		local rc=0
		ctest --test-dir "$dir" -j "$qk_jobs" --output-on-failure "$@" || rc=$?
		echo "$rc" >"$dir/ctest-status.txt"
	} | tee "$dir/ctest-output.txt"
	status=$(cat "$dir/ctest-status.txt")
	skips=$(scripts/skips.sh "$dir") || status=1
	[ -z "$skips" ] || printf '%s\n' "$skips"
	# "100% tests passed, 0 tests failed out of 285": the skipped ones are
	# among those that passed.
	summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' \
		"$dir/ctest-output.txt" | tail -n 1)
	if [ -n "$summary" ]; then
		local failed=${summary% *} total=${summary#* } skipped
		skipped=$(printf '%s' "$skips" | grep -c '^skipped' || true)
		echo "$dir: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
	fi
	return "$status"
}
