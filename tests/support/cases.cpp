// SPDX-License-Identifier: MIT
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "support/fixtures.hpp"

namespace qktest {
namespace {

// Long captures are cut in messages; the sizes and the first difference are
// shown instead.
constexpr size_t shown_bytes = 1500;

// Quotes and escapes `bytes` so that a message stays readable whatever they hold. The limit counts
// input bytes, not the escaped output: 2000 bytes give the first 1500 in escaped form, the closing
// quote and then "... (2000 bytes)".
std::string printable(const std::string& bytes)
{
	std::string out = "\"";
	const size_t n = std::min(bytes.size(), shown_bytes);
	for (size_t i = 0; i < n; ++i) {
		// Where plain char is signed, a byte such as 0x80 would be negative, miss the 0x7f test
		// and print as ffffff80 instead of 80.
		const unsigned char c = static_cast<unsigned char>(bytes[i]);
		if (c == '\n')
			out += "\\n";
		else if (c == '\r')
			out += "\\r";
		else if (c == '\t')
			out += "\\t";
		else if (c == '"' || c == '\\')
			out += std::string("\\") + static_cast<char>(c);
		else if (c < 0x20 || c >= 0x7f) {
			char hex[8];
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	out += "\"";
	if (bytes.size() > n)
		out += "... (" + std::to_string(bytes.size()) + " bytes)";
	return out;
}

const char* input_text(input_kind kind)
{
	switch (kind) {
	case input_kind::none_devnull:
		return "/dev/null";
	case input_kind::bytes:
		return "bytes";
	case input_kind::file:
		return "file";
	case input_kind::pipe_open:
		return "an open pipe";
	case input_kind::pty:
		return "a terminal";
	case input_kind::closed:
		return "closed";
	}
	return "?";
}

// The offset counts from 0. If one text is a prefix of the other, it is the shorter length: for
// "abc" wanted and "abcd" found, the result is "; 4 bytes instead of 3, first difference at byte
// 3".
std::string first_difference(const std::string& want, const std::string& have)
{
	size_t i = 0;
	while (i < want.size() && i < have.size() && want[i] == have[i])
		++i;
	return "; " + std::to_string(have.size()) + " bytes instead of " + std::to_string(want.size())
			+ ", first difference at byte " + std::to_string(i);
}

// The mismatch between `want` and `have`, or an empty text.
std::string judge(const content& want, const std::string& have)
{
	switch (want.how) {
	case content::kind::exact:
		if (have == want.text)
			return "";
		// When both texts have at most 80 bytes they are shown whole and are easy to compare by
		// eye, so the offset is added only beyond that.
		return "is " + printable(have) + "\n  expected " + printable(want.text)
				+ (want.text.size() > 80 || have.size() > 80 ? first_difference(want.text, have) : "");
	case content::kind::pattern:
		if (lines_match(want.text, have))
			return "";
		return "is " + printable(have) + "\n  expected lines matching " + printable(want.text);
	case content::kind::any:
		return "";
	// Reached only for a file that exists: judge_file returns early for a missing one, and
	// check_case turns this kind away for streams.
	case content::kind::absent:
		return "is " + printable(have) + "\n  expected no file";
	case content::kind::decoded: {
		std::string decoded;
		// `decode` is null by default, so a content of this kind must have it set, as decodes_to
		// does.
		if (!want.decode(have, &decoded))
			return "cannot be decoded: " + printable(have);
		if (decoded == want.text)
			return "";
		return "decodes to " + printable(decoded) + "\n  expected " + printable(want.text)
				+ first_difference(want.text, decoded);
	}
	}
	return "unknown expectation";
}

// Existence is tested before reading, so that a missing file is reported as such and does not pass
// for an empty one when "" is expected.
std::string judge_file(const file_expect& f, const std::string& path)
{
	const bool exists = file_exists(path);
	if (f.data.how == content::kind::absent)
		return exists ? judge(f.data, read_file(path)) : "";
	if (!exists)
		return "is missing";
	return judge(f.data, read_file(path));
}

std::string outcome_text(const run_result& r)
{
	// A run stopped at its time limit also carries a signal number, so this test has to come
	// before the plain signal case.
	if (r.timed_out)
		return "timed out (killed by signal " + std::to_string(r.term_signal) + ")";
	if (r.term_signal != 0)
		return "killed by signal " + std::to_string(r.term_signal) + " (" + strsignal(r.term_signal) + ")";
	return "exit status " + std::to_string(r.exit_status);
}

bool keep_requested()
{
	// Unset, empty and exactly "0" mean no; any other value, even "no", means yes.
	const char* keep = std::getenv("QK_TEST_KEEP");
	return keep != nullptr && *keep != '\0' && std::strcmp(keep, "0") != 0;
}

} // namespace

content glob(std::string pattern)
{
	content c(std::move(pattern));
	c.how = content::kind::pattern;
	return c;
}

content anything()
{
	content c;
	c.how = content::kind::any;
	return c;
}

content absent()
{
	content c;
	c.how = content::kind::absent;
	return c;
}

content decodes_to(bool (*decode)(const std::string&, std::string*), std::string data)
{
	content c(std::move(data));
	c.how = content::kind::decoded;
	c.decode = decode;
	return c;
}

content qk_of(std::string data)
{
	return decodes_to(qk_decompress, std::move(data));
}

expectation expectation::killed_by(int sig, content stderr_want, std::vector<file_expect> files_after)
{
	// The -1 is a placeholder, as check_case does not compare the status once `signal` is set. The
	// {} makes standard output an exact match with the empty text.
	expectation want(-1, {}, std::move(stderr_want), std::move(files_after));
	want.signal = sig;
	return want;
}

run_spec qk_case(std::vector<std::string> args)
{
	return program_case(QK_BIN, "qk", std::move(args));
}

run_spec program_case(const std::string& program, const std::string& argv0, std::vector<std::string> args)
{
	run_spec launch;
	launch.program = program;
	launch.argv0 = argv0;
	launch.args = std::move(args);
	return launch;
}

// Takes and returns the spec by value, so it can wrap another builder, as in with_stdin(qk_case({
// "-d" }), data).
run_spec with_stdin(run_spec launch, std::string data)
{
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = std::move(data);
	return launch;
}

std::string describe_case(const run_spec& launch)
{
	std::string s = "case:";
	s += " " + printable(launch.argv0.empty() ? launch.program : launch.argv0);
	for (const std::string& a : launch.args)
		s += " " + printable(a);
	for (const auto& e : launch.env)
		s += "\n  env " + e.first + "=" + printable(e.second);
	if (!launch.cwd.empty())
		s += "\n  in " + launch.cwd;
	s += std::string("\n  stdin ") + input_text(launch.stdin_kind);
	// `stdin_data` has two meanings: the contents themselves for `bytes`, of which only the size
	// is shown above 80, and a path for `file`.
	if (launch.stdin_kind == input_kind::bytes)
		s += " " + (launch.stdin_data.size() <= 80 ? printable(launch.stdin_data) : "(" + std::to_string(launch.stdin_data.size()) + " bytes)");
	else if (launch.stdin_kind == input_kind::file)
		s += " " + launch.stdin_data;
	if (launch.stdout_pty)
		s += "\n  stdout a terminal";
	if (launch.stderr_pty)
		s += "\n  stderr a terminal";
	if (!launch.stdout_path.empty())
		s += "\n  stdout to " + launch.stdout_path;
	if (launch.send_signal != 0)
		s += "\n  signal " + std::to_string(launch.send_signal) + " sent";
	return s;
}

run_result check_case(run_spec launch, const expectation& want, scratch_dir* dir)
{
	// `launch` is a copy, so filling in the directory leaves the caller's spec alone.
	if (dir != nullptr && launch.cwd.empty())
		launch.cwd = dir->path;
	// Relative names resolve against `dir` even when `launch.cwd` points elsewhere; absolute ones
	// pass unchanged.
	auto path_of = [&](const std::string& name) {
		if (!name.empty() && name[0] == '/')
			return name;
		return (dir != nullptr ? dir->path : launch.cwd) + "/" + name;
	};
	// Must be set before the run, since the runner looks for this path when it sends the signal. A
	// probe path chosen by the caller is kept.
	if (!want.existed_at_signal.empty() && launch.probe_path.empty())
		launch.probe_path = path_of(want.existed_at_signal);

	const run_result r = run(launch);
	std::vector<std::string> mismatches;
	// A time-out rules out both forms, so a program that the runner had to kill does not count as
	// having died by the expected signal, even if the numbers agree.
	const bool status_ok = want.signal != 0
			? !r.timed_out && r.term_signal == want.signal
			: !r.timed_out && r.term_signal == 0 && r.exit_status == want.status;
	// With `want.timed_out` set, the expected status and signal are ignored and only the time-out
	// counts.
	if (want.timed_out ? !r.timed_out : !status_ok) {
		const std::string expected = want.timed_out ? "a time-out"
				: want.signal != 0          ? "signal " + std::to_string(want.signal) + " ("
						+ strsignal(want.signal) + ")"
						   : "exit status " + std::to_string(want.status);
		mismatches.push_back(outcome_text(r) + ", expected " + expected);
	}
	// Without a sent signal the probe result says nothing, so just one of the two messages is
	// added.
	if (!want.existed_at_signal.empty()) {
		if (!r.signal_sent)
			mismatches.push_back("the signal was never sent");
		else if (!r.probe_existed)
			mismatches.push_back(want.existed_at_signal + " did not exist when the signal was sent");
	}
	for (const auto& [name, stream, have] : { std::tuple<const char*, const content*, const std::string*> {
								  "stdout", &want.out, &r.out },
			     { "stderr", &want.err, &r.err } }) {
		// Caught before judge, whose message for this kind speaks of a file.
		if (stream->how == content::kind::absent)
			mismatches.push_back(std::string(name) + ": \"absent\" applies to files only");
		else if (std::string m = judge(*stream, *have); !m.empty())
			mismatches.push_back(std::string(name) + " " + m);
	}
	// Files are checked even after a wrong status or output, so one run shows all that differs.
	for (const file_expect& f : want.files)
		if (std::string m = judge_file(f, path_of(f.name)); !m.empty())
			mismatches.push_back("file " + printable(f.name) + " " + m);

	if (mismatches.empty())
		return r;
	std::string kept;
	if (dir != nullptr && keep_requested()) {
		// Set only on failure, and before control returns to the owner of `dir`.
		dir->keep = true;
		kept = "\n  scratch directory kept: " + dir->path;
		std::fprintf(stderr, "qktest: scratch directory kept: %s\n", dir->path.c_str());
	}
	// Built after `launch.cwd` was filled in, so the text names the directory really used. Each
	// failure repeats it and can be read alone.
	const std::string shown = describe_case(launch);
	for (const std::string& m : mismatches)
		ADD_FAILURE() << m << "\n"
			      << shown << kept;
	// ADD_FAILURE does not end the test, so the caller gets the result here too and goes on with
	// its own checks.
	return r;
}

} // namespace qktest
