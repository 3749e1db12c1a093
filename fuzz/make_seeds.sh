#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the hand-made seeds of fuzz/corpus/ (the files with readable names)
# with the qk program given as the only argument (for example
# build/src/qk/qk). The seeds are kept in the repository; this script
# documents how they were made. The files named by a hash were found by the
# fuzzer (fuzz/run.sh with QK_FUZZ_MERGE=1) and are left alone.
set -euo pipefail
qk=$1
cd "$(dirname "$0")/corpus"
mkdir -p options numbers decode list block salvage

# The first byte of an input picks the parser, the mode or the style.
seed() { # seed DIR NAME FIRST-BYTE(octal) [FILE]
	{ printf "\\$3"; if [ $# -gt 3 ]; then cat "$4"; fi; } >"$1/$2"
}
text() { # text DIR NAME FIRST-BYTE(octal) TEXT
	{ printf "\\$3"; printf '%s' "$4"; } >"$1/$2"
}

text options lzma-dict 000 'dict=8MiB,lc=3,lp=0,pb=2'
text options lzma-preset 000 'preset=6e'
text options lzma-mf 000 'mode=fast,mf=hc3,nice=3,depth=100'
text options lzma-commas 000 ',,dict=4KiB,,nice=273,'
text options lzma-lclp 000 'lc=4,lp=1'
text options lzma-bad-name 000 'dictionary=1'
text options lzma-no-value 000 'dict='
text options delta 001 'dist=256'
text options bcj 002 'start=4294967295'

# Numbers: the range [0, 2^64 - 1], then the text.
range='\000\000\000\000\000\000\000\000\377\377\377\377\377\377\377\377'
for t in 123 '  max' 8MiB 4KiB 1G 18446744073709551615 18446744073709551616 12x '' \
	'	7k' 1GiB 3iB; do
	name="n-$(printf '%s' "$t" | tr -c 'A-Za-z0-9' '_')"
	{ printf "$range"; printf '%s' "$t"; } >"numbers/$name"
done
{ printf '\005\000\000\000\000\000\000\000\012\000\000\000\000\000\000\000'; printf 11; } >numbers/n-narrow

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'hello, hello, hello, world\n' >"$tmp/plain"
head -c 20000 /dev/zero >"$tmp/zeros"
"$qk" -c -6 "$tmp/plain" >"$tmp/plain.qk"
"$qk" -c -0 "$tmp/zeros" >"$tmp/zeros.qk"
"$qk" -c -0 -C crc32 "$tmp/plain" >"$tmp/crc32.qk"
"$qk" -c -0 -C none "$tmp/plain" >"$tmp/none.qk"
"$qk" -c -0 -C sha256 "$tmp/plain" >"$tmp/sha256.qk"
"$qk" -c -0 </dev/null >"$tmp/empty.qk"
"$qk" -c -0 --format=lzma "$tmp/plain" >"$tmp/plain.lzma"
"$qk" -c -0 --format=raw "$tmp/plain" >"$tmp/plain.raw" 2>/dev/null
cat "$tmp/plain.qk" >"$tmp/two.qk"
printf '\0\0\0\0\0\0\0\0' >>"$tmp/two.qk"
cat "$tmp/crc32.qk" >>"$tmp/two.qk"
head -c 40 "$tmp/plain.qk" >"$tmp/truncated.qk"
{ cat "$tmp/plain.lzma"; printf X; } >"$tmp/trailing.lzma"
{ cat "$tmp/plain.qk"; printf X; } >"$tmp/trailing.qk"
{ cat "$tmp/plain.qk"; printf '\0\0\0\0'; } >"$tmp/padded.qk"

# Modes (bits 0-1): test, to stdout, copy through, to a file; formats (bits
# 2-3): auto, qk, lzma, raw.
seed decode test-qk 000 "$tmp/plain.qk"
seed decode file-qk 007 "$tmp/plain.qk"
seed decode file-holes 003 "$tmp/zeros.qk"
seed decode stdout-two 001 "$tmp/two.qk"
seed decode test-crc32 000 "$tmp/crc32.qk"
seed decode test-none 000 "$tmp/none.qk"
seed decode test-sha256 000 "$tmp/sha256.qk"
seed decode file-empty 007 "$tmp/empty.qk"
seed decode lzma 010 "$tmp/plain.lzma"
seed decode file-lzma 013 "$tmp/plain.lzma"
seed decode file-lzma-trailing 013 "$tmp/trailing.lzma"
seed decode file-qk-trailing 007 "$tmp/trailing.qk"
seed decode file-qk-padded 007 "$tmp/padded.qk"
seed decode stdout-raw 015 "$tmp/plain.raw"
seed decode raw 014 "$tmp/plain.raw"
seed decode truncated 007 "$tmp/truncated.qk"
seed decode copy-plain 006 "$tmp/plain"
seed decode copy-qk-as-lzma 012 "$tmp/plain.qk"

# Styles (bits 0-1): plain, verbose, debug; bit 2: machine-readable.
seed list plain 000 "$tmp/plain.qk"
seed list robot 004 "$tmp/two.qk"
seed list robot-verbose 005 "$tmp/plain.qk"
seed list debug 002 "$tmp/two.qk"
seed list robot-debug 006 "$tmp/sha256.qk"
seed list empty-stream 004 "$tmp/empty.qk"
seed list none 002 "$tmp/none.qk"
seed list truncated 004 "$tmp/truncated.qk"
seed list lzma 004 "$tmp/plain.lzma"

# Salvage takes the file as it is: intact, of several blocks, and damaged in
# the ways the scan must see through.
seq 1 12000 >"$tmp/salvage-blocks"
"$qk" -c -0 --block-size=16KiB "$tmp/salvage-blocks" >"$tmp/salvage-blocks.qk"
cp "$tmp/salvage-blocks.qk" salvage/blocks
cp "$tmp/two.qk" salvage/two
cp "$tmp/truncated.qk" salvage/truncated
cp "$tmp/trailing.qk" salvage/trailing
head -c $(($(wc -c <"$tmp/salvage-blocks.qk") * 6 / 10)) "$tmp/salvage-blocks.qk" >salvage/blocks-cut
flip() { # flip FILE OFFSET OUT
	cp "$1" "$3"
	printf '\377' | dd of="$3" bs=1 seek="$2" conv=notrunc status=none
}
flip "$tmp/salvage-blocks.qk" 7 salvage/blocks-stream-header
flip "$tmp/salvage-blocks.qk" 5000 salvage/blocks-data
flip "$tmp/salvage-blocks.qk" $(($(wc -c <"$tmp/salvage-blocks.qk") - 20)) salvage/blocks-index
flip "$tmp/two.qk" 70 salvage/two-padding

# The range (start and length, 4 bytes each, little-endian, as printf
# escapes), then the file: blocks of 4 KiB and of 1 KiB, so that ranges cross
# block and stream boundaries.
ranged() { # ranged NAME RANGE FILE
	{ printf "$2"; cat "$3"; } >"block/$1"
}
seq 1 6000 >"$tmp/numbers"
"$qk" -c -0 --block-size=4KiB "$tmp/numbers" >"$tmp/blocks.qk"
"$qk" -c -0 --block-size=1KiB -C sha256 "$tmp/numbers" >"$tmp/sha256-blocks.qk"
{ cat "$tmp/blocks.qk"; printf '\0\0\0\0'; cat "$tmp/sha256-blocks.qk"; } >"$tmp/streams.qk"
ranged middle '\000\040\000\000\000\040\000\000' "$tmp/blocks.qk"
ranged across-streams '\000\160\000\000\000\020\000\000' "$tmp/streams.qk"
ranged one-byte '\001\000\000\000\001\000\000\000' "$tmp/plain.qk"
ranged lzma '\000\000\000\000\020\000\000\000' "$tmp/plain.lzma"
ranged truncated '\000\000\000\000\020\000\000\000' "$tmp/truncated.qk"
ranged two '\000\000\000\000\377\377\377\377' "$tmp/two.qk"
