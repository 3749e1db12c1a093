#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time, starting from the seed corpus kept in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [TARGET...]     all targets when none is named
#
# Environment:
#   QK_FUZZ_SECONDS   time per target (default 60)
#   QK_FUZZ_JOBS      parallel fuzzing processes per target (default 1)
#   QK_FUZZ_BUILD     build directory (default build-fuzz/ of the source tree)
#   QK_FUZZ_MERGE=1   fold new inputs that add coverage into the seed corpus
#
# New inputs are collected in the build directory; crashes are written there
# as crash-* files and make the script fail. A crash input belongs in the
# seed corpus once its fault is fixed, so that the regular tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QK_FUZZ_SECONDS:-60}
jobs=${QK_FUZZ_JOBS:-1}
build=${QK_FUZZ_BUILD:-build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

need=""
command -v clang++ >/dev/null || need="$need clang"
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
	|| need="$need libclang-rt-14-dev"
if [ -n "$need" ]; then
	if [ "$(id -u)" = 0 ]; then
		export DEBIAN_FRONTEND=noninteractive
		apt-get update -q >&2
		# shellcheck disable=SC2086
		apt-get install -y -q --no-install-recommends $need >&2
	else
		echo "Missing:$need (run as root: apt-get install$need)" >&2
		exit 1
	fi
fi

# The project's own build with QK_FUZZ, of the fuzz targets only.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_FUZZ=ON -DQK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qk_fuzzers >/dev/null
bin="$build/fuzz"

if [ $# -gt 0 ]; then
	targets=("$@")
else
	targets=()
	for f in fuzz/*_fuzz.cpp; do
		t=$(basename "$f" _fuzz.cpp)
		targets+=("$t")
	done
fi

parallel=()
if [ "$jobs" -gt 1 ]; then
	parallel=(-jobs="$jobs" -workers="$jobs")
fi

root=$(pwd)
failed=0
for t in "${targets[@]}"; do
	seeds="$root/fuzz/corpus/$t"
	work="$build/corpus/$t"
	mkdir -p "$work" "$build/artifacts/$t"
	echo "== $t: ${seconds}s"
	status=0
	# From the build directory, where libFuzzer puts the logs of its jobs.
	(cd "$build" && "$bin/$t" "$work" "$seeds" \
		-max_total_time="$seconds" "${parallel[@]}" \
		-timeout=10 -rss_limit_mb=2048 -max_len=65536 \
		-close_fd_mask=3 -print_final_stats=1 \
		-artifact_prefix="$build/artifacts/$t/" \
		>"$build/$t.log" 2>&1) || status=$?
	grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added)' "$build/$t.log" \
		| tail -3 || true
	if [ "$status" != 0 ] || ls "$build/artifacts/$t"/crash-* >/dev/null 2>&1; then
		echo "$t: FAILED, see $build/$t.log and $build/artifacts/$t/" >&2
		failed=1
	fi
	if [ "${QK_FUZZ_MERGE:-0}" = 1 ]; then
		"$bin/$t" -merge=1 -close_fd_mask=3 "$seeds" "$work" >>"$build/$t.log" 2>&1
	fi
done
exit "$failed"
