#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Salvage against plain decompression, qk against itself (the rows of
# bench/run.sh compare with liblzma; salvage has no counterpart there), and
# the table of damage cases: bytes recovered against the most that can be.
# Builds qk in the Release tree of bench/run.sh (build-bench/).
#
# Usage: bench/salvage.sh [--quick]
#   --quick   a 64 MiB input and 3 runs; without it 512 MiB and 7 runs
#
# Each timing alternates the two commands, pinned to nothing, and prints the
# medians and the median of the per-run ratios, with the processor count.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

size_mib=512
runs=7
if [ "${1:-}" = --quick ]; then
	size_mib=64
	runs=3
fi

dir=build-bench
if [ ! -f "$dir/CMakeCache.txt" ]; then
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQK_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "$qk_jobs" --target qk -- --no-print-directory >/dev/null
qk=$PWD/$dir/src/qk/qk

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "processors: $(nproc)"
echo "input: ${size_mib} MiB of text in blocks of 4 MiB (preset 1, -T0)"

# Text of many words, made here so that every run sees the same bytes.
python3 - "$size_mib" >data <<'EOF'
import random, sys
random.seed(20)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 10)))
         for _ in range(20000)]
total = int(sys.argv[1]) << 20
out = sys.stdout
line = []
written = 0
while written < total:
    chunk = ' '.join(random.choices(words, k=4096)) + '\n'
    out.write(chunk)
    written += len(chunk)
EOF
truncate -s "${size_mib}M" data
"$qk" -c -1 -T0 --block-size=4MiB data >f.qk

# Times "$@" once, in seconds.
seconds() {
	local start end
	start=$(date +%s.%N)
	"$@" >/dev/null 2>&1 || true
	end=$(date +%s.%N)
	echo "$end - $start" | bc -l
}

median() {
	sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# compare NAME TARGET -- PLAIN... -- SALVAGE...
compare() {
	local name=$1 target=$2
	shift 3
	local plain=() salvage=()
	while [ "$1" != -- ]; do
		plain+=("$1")
		shift
	done
	shift
	salvage=("$@")
	local a b ratios=() as=() bs=()
	for _ in $(seq "$runs"); do
		a=$(seconds "${plain[@]}")
		b=$(seconds "${salvage[@]}")
		as+=("$a")
		bs+=("$b")
		ratios+=("$(echo "$b / $a" | bc -l)")
	done
	local ma mb mr
	ma=$(printf '%s\n' "${as[@]}" | median)
	mb=$(printf '%s\n' "${bs[@]}" | median)
	mr=$(printf '%s\n' "${ratios[@]}" | median)
	printf '  %-44s plain %7.3f s   salvage %7.3f s   ratio %5.3f (target <= %s)\n' \
		"$name" "$ma" "$mb" "$mr" "$target"
}

echo "== speed"
cp f.qk damaged.qk
# One byte flipped in the middle of the file, as a bad sector would.
printf '\377' | dd of=damaged.qk bs=1 seek=$(($(stat -c %s f.qk) / 2)) conv=notrunc status=none
for t in 1 0; do
	compare "undamaged, -T$t" 1.1 -- "$qk" -dc -T$t f.qk -- "$qk" -dc -T$t --salvage f.qk
	compare "damaged (vs plain of the intact file), -T$t" 1.5 \
		-- "$qk" -dc -T$t f.qk -- "$qk" -dc -T$t --salvage damaged.qk
done

echo "== damage cases (bytes recovered against the most that can be)"
python3 - "$qk" <<'EOF'
import os, subprocess, sys
qk = sys.argv[1]
data = open('data', 'rb').read()
good = open('f.qk', 'rb').read()

def layout(path):
    out = subprocess.run([qk, '--robot', '-lvv', path], capture_output=True, text=True).stdout
    blocks = []
    for line in out.splitlines():
        f = line.split('\t')
        if f[0] == 'block':
            blocks.append((int(f[4]), int(f[6]), int(f[5]), int(f[7])))  # coff, ctotal, uoff, usize
    return blocks

def flip(b, at):
    b = bytearray(b)
    b[at] ^= 0xFF
    return bytes(b)

blocks = layout('f.qk')
index_at = blocks[-1][0] + blocks[-1][1]
mid = blocks[len(blocks) // 2]
second = subprocess.run([qk, '-c', '-1', '--block-size=1MiB'], input=data[:8 << 20],
                        capture_output=True).stdout
two = good + bytes(4) + second
open('second.qk', 'wb').write(second)
sb = layout('second.qk')
two_blocks = blocks + [(c + len(good) + 4, t, u + len(data), s) for c, t, u, s in sb]
two_data = data + data[:8 << 20]
one = subprocess.run([qk, '-c', '-1'], input=data[:16 << 20], capture_output=True).stdout
open('one.qk', 'wb').write(one)
one_blocks = layout('one.qk')

z = bytearray(good)
at60 = len(good) * 6 // 10
z[at60:at60 + 4096] = bytes(4096)
cases = [
    ('one byte flipped in a block', flip(good, mid[0] + mid[1] // 2), blocks, data,
     (mid[0] + mid[1] // 2, mid[0] + mid[1] // 2 + 1)),
    ('4 KiB zeroed at 60 %', bytes(z), blocks, data, (at60, at60 + 4096)),
    ('one byte of the stream header', flip(good, 7), blocks, data, None),
    ('one byte of the index', flip(good, index_at + 5), blocks, data, None),
    ('the file cut at 60 %', good[:at60], blocks, data, (at60, len(good))),
    ('a block header', flip(good, mid[0] + 2), blocks, data, (mid[0] + 2, mid[0] + 3)),
    ('the padding between two streams', flip(two, len(good) + 1), two_blocks, two_data, None),
    ('the second of two streams', flip(two, len(good) + 4 + sb[1][0] + 100), two_blocks, two_data,
     (len(good) + 4 + sb[1][0] + 100, len(good) + 4 + sb[1][0] + 101)),
    ('one block damaged at 60 %', flip(one, len(one) * 6 // 10), one_blocks, data[:16 << 20],
     (len(one) * 6 // 10, len(one) * 6 // 10 + 1)),
]
print('  %-34s %14s %14s %10s %8s' % ('damage', 'recovered', 'most possible', 'wrong', 'status'))
for name, damaged, lay, original, hit in cases:
    open('case.qk', 'wb').write(damaged)
    r = subprocess.run([qk, '-dc', '--salvage', '-T0', 'case.qk'], capture_output=True)
    out = r.stdout
    most = 0
    recovered = 0
    wrong = 0
    for c, t, u, s in lay:
        # The damaged bytes [lo, hi) touch the block, or the file ends
        # inside it.
        touched = (hit is not None and hit[0] < c + t and c < hit[1]) or c + t > len(damaged)
        if not touched:
            most += s
        got = out[u:u + s]
        # A block that the end of the file cuts goes out as far as it
        # decodes, unverified, then zeros: right as long as that part is.
        written = got.rstrip(b'\0')
        if got == original[u:u + s]:
            recovered += s
        elif written != original[u:u + len(written)]:
            wrong += len(got)
    print('  %-34s %14d %14d %10d %8d' % (name, recovered, most, wrong, r.returncode))
EOF
