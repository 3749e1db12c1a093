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
	run_spec spec;
	spec.program = QK_BIN;
	spec.argv0 = "qk";
	spec.args = args;
	spec.cwd = cwd;
	return spec;
}

inline run_result qk(const std::vector<std::string>& args, const std::string& cwd = "")
{
	return run(qk_spec(args, cwd));
}

/// Runs qk with `input` on standard input.
inline run_result qk_stdin(const std::vector<std::string>& args, const std::string& input,
		const std::string& cwd = "")
{
	run_spec spec = qk_spec(args, cwd);
	spec.stdin_kind = input_kind::bytes;
	spec.stdin_data = input;
	return run(spec);
}

/// Loads the fault-injection library into the run, with its settings.
inline void inject_faults(run_spec* spec,
		const std::vector<std::pair<std::string, std::string>>& settings)
{
	spec->env.emplace_back("LD_PRELOAD", FAULTINJECT_LIB);
	// The sanitizer runtime wants to come first; the library does not use it.
	const char* asan = getenv("ASAN_OPTIONS");
	spec->env.emplace_back("ASAN_OPTIONS",
			std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
	spec->env.insert(spec->env.end(), settings.begin(), settings.end());
}

} // namespace qktest
