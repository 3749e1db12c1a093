#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the normal build and its tests once more as an unprivileged user
# (nobody, or QK_TEST_USER), so that tests which only pass for the superuser
# show up. Run as root after ./test.sh has installed what the build needs.
#
# The user builds a copy of the sources of its own in a fresh directory
# under /tmp: the paths compiled into the tests (the programs' absolute
# paths, the build tree) then lead into that copy, which the user may read
# and write whatever the permissions of the directories above this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
user=${QK_TEST_USER:-nobody}
if [ "$(id -u)" != 0 ]; then
	echo "unprivileged.sh: runs as root, to switch to $user; as an ordinary user, ./test.sh is the same test" >&2
	exit 2
fi

copy=$(mktemp -d /tmp/qk-unprivileged.XXXXXX)
trap 'rm -rf "$copy"' EXIT
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	# The tracked files and new ones not yet added, as they are on disk.
	git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
		[ -e "$f" ] && printf '%s\0' "$f"
	done | tar --null -T - -cf - | tar -xf - -C "$copy"
else
	tar --exclude='./build*' -cf - . | tar -xf - -C "$copy"
fi
chown -R "$user:" "$copy"
chmod 0755 "$copy"

echo "== the normal build's tests as $user ($(id -u "$user"))"
runuser -u "$user" -- env HOME="$copy" TMPDIR=/tmp "$copy/test.sh" --normal
