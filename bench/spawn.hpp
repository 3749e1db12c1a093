/// Runs programs as separate processes and measures them from spawn to wait.
///
/// A small helper process, forked before the benchmark allocates its corpus,
/// starts every child. The kernel counts the address space a process had
/// before exec into its peak memory, and copying a large parent at fork
/// costs time; a helper that stays small keeps both out of the figures.
#pragma once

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

/// Restricts the calling process to processor `cpu`, or gives it back all
/// processors allowed at start when `cpu` < 0.
void pin_to(int cpu);

/// Peak resident set of the helper itself, in KiB: the floor under every
/// child's figure.
long spawn_helper_maxrss_kib();

} // namespace bench
