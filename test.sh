#!/usr/bin/env bash
# Installs what is missing, builds, checks formatting, whitespace and
# clang-tidy's small set of checks, and runs the whole test suite twice: in a
# normal build and in a build with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

echo "== normal build"
qk_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

echo "== lint"
scripts/lint.sh build

ctest --test-dir build -j "$qk_jobs" --output-on-failure

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
qk_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQK_WERROR=ON -DQK_SANITIZE=ON
ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir build-asan -j "$qk_jobs" --output-on-failure
