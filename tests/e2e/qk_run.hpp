/// Shorthands for running the qk program of the build tree in the tests.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/runner.hpp"

namespace qktest {

/// A run of qk with `args` in `cwd`.
inline run_spec qk_spec(const std::vector<std::string>& args, const std::string& cwd = "")
{
	run_spec launch;
	launch.program = QK_BIN;
	launch.argv0 = "qk";
	launch.args = args;
	launch.cwd = cwd;
	return launch;
}

inline run_result qk(const std::vector<std::string>& args, const std::string& cwd = "")
{
	return run(qk_spec(args, cwd));
}

/// Runs qk with `input` on standard input.
inline run_result qk_stdin(const std::vector<std::string>& args, const std::string& input,
		const std::string& cwd = "")
{
	run_spec launch = qk_spec(args, cwd);
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = input;
	return run(launch);
}

/// Loads the fault-injection library into the run, with its settings.
inline void inject_faults(run_spec* launch,
		const std::vector<std::pair<std::string, std::string>>& settings)
{
	launch->env.emplace_back("LD_PRELOAD", FAULTINJECT_LIB);
	// The sanitizer runtime wants to come first; the library does not use it.
	const char* asan = getenv("ASAN_OPTIONS");
	launch->env.emplace_back("ASAN_OPTIONS",
			std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
	launch->env.insert(launch->env.end(), settings.begin(), settings.end());
}

} // namespace qktest
