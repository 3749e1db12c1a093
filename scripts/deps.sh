# Sourced by run.sh and test.sh: installs the Debian packages the build needs,
# only those that are missing, when running as root; otherwise prints the
# command to run and stops.
qk_packages="cmake g++ make pkg-config liblzma-dev gettext libgtest-dev googletest groff-base"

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

qk_jobs=$(nproc 2>/dev/null || echo 2)

# qk_build DIR [CMAKE ARGS...]: configures (once) and builds into DIR.
qk_build() {
	local dir=$1
	shift
	if [ ! -f "$dir/CMakeCache.txt" ]; then
		cmake -S . -B "$dir" "$@" >/dev/null
	fi
	cmake --build "$dir" -j "$qk_jobs" -- --no-print-directory >/dev/null
}
