#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the test catalogue "xx" from the template: every translation is its
# original text wrapped in « and », so that a test can tell translated texts
# from untranslated ones. The marks go inside the newlines at the start and
# the end of a text, because a translation has to begin and end with a
# newline wherever its original does.
#
# Usage: pseudo-translate.sh TEMPLATE OUTPUT.mo
# Needs msgen, msgfilter and msgfmt of GNU gettext and GNU sed (for -z).
set -eu
# The tools of gettext warn at length about the character set in a POSIX
# locale (as after `su -`); the catalogues are UTF-8, and C.UTF-8 is there
# on every Debian system.
LC_ALL=C.UTF-8
export LC_ALL

pot=$1
mo=$2
work=${mo%.mo}.work
mkdir -p "$(dirname "$mo")"

# A template leaves the character set and the plural rule open.
sed -e 's/charset=CHARSET/charset=UTF-8/' \
	-e 's/^"Language: \\n"$/"Language: xx\\n"/' \
	-e 's/nplurals=INTEGER; plural=EXPRESSION;/nplurals=2; plural=(n != 1);/' \
	"$pot" >"$work.pot"
msgen --no-wrap --output-file="$work.en.po" "$work.pot"
# msgfilter hands each translation to the filter as a whole, without a
# newline of its own; with -z sed sees it as one line.
msgfilter --keep-header --no-wrap --input="$work.en.po" --output-file="$work.po" \
	sed -z -e 's/^\(\n*\)\(.*[^\n]\)\(\n*\)$/\1«\2»\3/'
msgfmt --check-format --check-domain --output-file="$mo" "$work.po"
rm -f "$work.pot" "$work.en.po" "$work.po"
