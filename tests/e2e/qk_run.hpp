/// Shorthands for running the qk program of the build tree in the tests.
#pragma once

#include <string>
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

} // namespace qktest
