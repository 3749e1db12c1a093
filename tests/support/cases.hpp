// SPDX-License-Identifier: MIT
/// End-to-end cases: a run of a program (a run_spec) and what must come of it
/// (an expectation), checked in one call that reports every mismatch.
///
///     scratch_dir dir;
///     write_file(dir.file("f.qk"), qk_compress("data"));
///     check_case(qk_case({ "-d", "f.qk" }), { 0, "", "", { { "f", "data" }, { "f.qk", absent() } } }, &dir);
///
/// With QK_TEST_KEEP=1 in the environment, the scratch directory of a case
/// that fails is kept, and its path is printed.
#pragma once

#include <string>
#include <vector>

#include "support/runner.hpp"

namespace qktest {

/// How the bytes of a stream or a file are judged.
struct content {
	enum class kind {
		exact,   // equal to `text`
		pattern, // lines_match(`text`, bytes): lines of "..." stand for any lines
		any,     // anything (for a file: it exists)
		absent,  // files only: no such name (lstat fails)
		decoded, // `decode` accepts the bytes and gives `text`
	};
	content() = default;
	content(std::string exact_text)
	    : text(std::move(exact_text))
	{}
	content(const char* exact_text)
	    : text(exact_text)
	{}

	kind how = kind::exact;
	std::string text;
	bool (*decode)(const std::string& in, std::string* out) = nullptr;
};

/// Lines matched as by lines_match.
content glob(std::string pattern);
/// Not checked; for a file: present with any contents.
content anything();
/// For files: the name does not exist.
content absent();
/// Bytes that `decode` (one of the reference decoders of fixtures.hpp)
/// accepts and turns into `data`.
content decodes_to(bool (*decode)(const std::string&, std::string*), std::string data);
/// A .qk file of `data`, as liblzma's stream decoder reads it.
content qk_of(std::string data);

/// A name relative to the scratch directory (or an absolute path) and what it
/// must hold after the run.
struct file_expect {
	std::string name;
	content data;
};

/// What a run must end with. Every stream has an expectation: standard output
/// and standard error left unset must be empty.
struct expectation {
	expectation(int exit_status = 0, content stdout_want = {}, content stderr_want = {},
			std::vector<file_expect> files_after = {})
	    : status(exit_status), out(std::move(stdout_want)), err(std::move(stderr_want)),
	      files(std::move(files_after))
	{
	}
	/// Death by `sig`, with the given output.
	static expectation killed_by(int sig, content stderr_want = {}, std::vector<file_expect> files_after = {});

	int status = 0;                 // exit status; not looked at when `signal` is set
	content out;                    // standard output (empty unless stated)
	content err;                    // standard error (empty unless stated)
	std::vector<file_expect> files; // files afterwards
	int signal = 0;                 // the terminating signal instead of an exit
	std::string existed_at_signal;  // a name that must have existed when the runner sent its signal
	bool timed_out = false;         // the runner had to kill the program at its timeout
};

/// A run of qk of the build tree, started as `qk`, with `args`.
run_spec qk_case(std::vector<std::string> args);
/// A run of `program` (an absolute path), started as `argv0`.
run_spec program_case(const std::string& program, const std::string& argv0, std::vector<std::string> args);
/// Sets standard input to the bytes `data`, fed through a pipe.
run_spec with_stdin(run_spec launch, std::string data);

/// Runs `launch` and adds one nonfatal gtest failure, showing the case, for
/// each way the outcome differs from `want`. With `dir`, the run happens in
/// that directory unless `launch.cwd` is set, and relative names of `files`
/// are looked up there. Returns the result for any further checks.
run_result check_case(run_spec launch, const expectation& want, scratch_dir* dir = nullptr);

/// The case as a failure message shows it: argv, environment, directory,
/// standard input.
std::string describe_case(const run_spec& launch);

} // namespace qktest
