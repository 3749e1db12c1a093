#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, checks formatting, whitespace, the module
# layering and clang-tidy's small set of checks, and runs the whole test suite
# twice: in a normal build with the default compiler, and in a build with
# AddressSanitizer and UBSan made by clang, both with warnings as errors.
# Last, the tests whose programs run threads (ranges, salvage and threaded
# coding) run once more in a build with ThreadSanitizer made by clang.
# Works with any generator CMake supports (CMAKE_GENERATOR=Ninja ./test.sh).
#
#   ./test.sh            everything
#   ./test.sh --normal   the normal build and its tests only (no lint)
set -euo pipefail
cd "$(dirname "$0")"
stages=all
case ${1:-} in
"") ;;
--normal) stages=normal ;;
*) echo "usage: $0 [--normal]" >&2; exit 2 ;;
esac
. scripts/deps.sh

echo "== normal build"
qk_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

if [ "$stages" = all ]; then
	echo "== lint"
	scripts/lint.sh build
fi

qk_test build

[ "$stages" = all ] || exit 0

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build (clang)"
qk_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQK_WERROR=ON -DQK_SANITIZE=ON \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	qk_test build-asan

# Only the tests that run threads, and only what they need built: a race is
# found where threads run, and the rest of the suite would cost minutes more
# under ThreadSanitizer. Their suites are named after their subjects, in the
# unit tests as in the end-to-end ones. A report ends the program with the
# sanitizer's exit status and its text on standard error, which fails the
# test; a failed allocation is the program's to report, as without it.
echo "== ThreadSanitizer build of the thread tests (clang)"
# The batch's flusher thread is driven by its unit tests (BatchTest), which
# live in unit_tests; the other suites each have a program of their own.
thread_suites="Range Salvage Threads"
thread_unit_suites="BatchTest"
thread_targets="qk unit_tests"
for s in $thread_suites; do
	thread_targets="$thread_targets e2e_${s,,}"
done
thread_suites="$thread_suites $thread_unit_suites"
QK_BUILD_TARGETS=$thread_targets \
	qk_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_WERROR=ON -DQK_SANITIZE_THREAD=ON \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 \
	qk_test build-tsan -R "^(${thread_suites// /|})\\."
