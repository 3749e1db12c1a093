// SPDX-License-Identifier: MIT
/// Runs programs as separate processes and measures them from spawn to wait.
///
/// A small helper process, forked before the benchmark allocates its corpus,
/// starts every child. The kernel counts the address space a process had
/// before exec into its peak memory, and copying a large parent at fork
/// costs time; a helper that stays small keeps both out of the figures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct spawn_result {
	/// Wall clock from just before the spawn to the return of wait4.
	double seconds = 0;
	/// User plus system time of the child, from wait4.
	double cpu_seconds = 0;
	/// Peak resident set of the child from wait4, in KiB.
	long maxrss_kib = 0;
	/// Raw wait status; -1 when the program could not be started.
	int status = -1;
	/// CLOCK_MONOTONIC at the return of wait4: comparable with
	/// monotonic_seconds() in any process.
	double end = 0;
	bool ok() const;
};

/// Forks the helper. Call first thing in main, before large allocations.
void spawn_helper_start();

/// Runs `argv` (argv[0] an absolute path) with LC_ALL=C and without the
/// program's environment variables. Standard input comes from `in_path`
/// (empty: /dev/null), standard output and standard error go to the files
/// named (empty: /dev/null), created or truncated. The child runs only on
/// processor `cpu`, or on all that were allowed at start when `cpu` < 0.
spawn_result spawn_run(const std::vector<std::string>& argv, const std::string& in_path,
		const std::string& out_path, const std::string& err_path, int cpu);

/// Starts `argv` as spawn_run does, but returns at once with the child's
/// process id, or -1 when it could not be started. Unless it returned -1,
/// spawn_wait must follow before any other call of this module: meanwhile
/// the caller may feed the child's input or signal it.
pid_t spawn_start(const std::vector<std::string>& argv, const std::string& in_path,
		const std::string& out_path, const std::string& err_path, int cpu);

/// Waits for the child of spawn_start. When it is still running `timeout`
/// seconds after this call, it is killed with SIGKILL and `*killed` is set.
spawn_result spawn_wait(pid_t pid, double timeout, bool* killed);

/// CLOCK_MONOTONIC in seconds.
double monotonic_seconds();

/// Restricts the calling process to processor `cpu`, or gives it back all
/// processors allowed at start when `cpu` < 0.
void pin_to(int cpu);

/// Peak resident set of the helper itself, in KiB: the floor under every
/// child's figure.
long spawn_helper_maxrss_kib();

} // namespace bench
