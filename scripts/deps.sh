# Sourced by run.sh and test.sh: installs the Debian packages the build needs,
# only those that are missing, when running as root; otherwise prints the
# command to run and stops. As root it also makes the locales available that
# the tests of thousand separators need.
qk_packages="cmake g++ make pkg-config liblzma-dev gettext libgtest-dev googletest groff-base locales clang-format clang-tidy"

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
# when it was configured before with others, and builds it, showing the
# build tool's progress and the compiler's messages on standard error (the
# standard output of run.sh is qk's).
qk_build() {
	local dir=$1
	shift
	cmake -S . -B "$dir" "$@" >&2
	cmake --build "$dir" -j "$qk_jobs" -- --no-print-directory >&2
}
