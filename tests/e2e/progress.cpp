// SPDX-License-Identifier: MIT
// The progress indicator as the user sees it: the status line redrawn on a
// terminal, the summary line when standard error is not a terminal, the line
// that SIGUSR1 asks for, and the per-file header lines of verbose runs.
//
// Runs that must last a while read standard input from a slow producer, or
// compress a file with settings that make the encoder crawl. Assertions are
// about the structure of the output (which lines, in which order, with which
// fields), never about how many lines a given time produced.

#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

// ---- Reading what qk drew --------------------------------------------------

/// One piece of standard error: a text line ended by "\n", a status line
/// drawn in place ("\r<line>\r") or a status line completed by a newline
/// ("\r<line>\n").
struct piece {
	enum kind_type { text,
		running,
		completed,
		unterminated } kind;
	std::string line;
};

std::vector<piece> split_pieces(const std::string& err)
{
	std::vector<piece> out;
	size_t pos = 0;
	while (pos < err.size()) {
		if (err[pos] == '\r') {
			const size_t end = err.find_first_of("\r\n", pos + 1);
			if (end == std::string::npos) {
				out.push_back({ piece::unterminated, err.substr(pos) });
				break;
			}
			out.push_back({ err[end] == '\r' ? piece::running : piece::completed,
					err.substr(pos + 1, end - pos - 1) });
			pos = end + 1;
		} else {
			const size_t end = err.find('\n', pos);
			if (end == std::string::npos) {
				out.push_back({ piece::unterminated, err.substr(pos) });
				break;
			}
			out.push_back({ piece::text, err.substr(pos, end - pos) });
			pos = end + 1;
		}
	}
	return out;
}

std::string trim(const std::string& s)
{
	const size_t first = s.find_first_not_of(' ');
	if (first == std::string::npos)
		return "";
	return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

/// The five fields of a status line.
struct status_fields {
	std::string percentage, sizes, speed, elapsed, remaining;
};

/// Splits a line laid out as " %6s %35s   %9s %10s   %10s" (the C locale,
/// where every field fits its width). False for any other shape.
bool parse_status(const std::string& line, status_fields* f)
{
	if (line.size() != 79 || line[0] != ' ' || line[7] != ' '
			|| line.compare(43, 3, "   ") != 0 || line[55] != ' '
			|| line.compare(66, 3, "   ") != 0)
		return false;
	f->percentage = trim(line.substr(1, 6));
	f->sizes = trim(line.substr(8, 35));
	f->speed = trim(line.substr(46, 9));
	f->elapsed = trim(line.substr(56, 10));
	f->remaining = trim(line.substr(69, 10));
	return true;
}

std::string describe(const std::string& err)
{
	std::string out;
	for (char c : err)
		out += c == '\r' ? std::string("\\r") : std::string(1, c);
	return out;
}

/// A running percentage: digits, a point, one digit, " %", at most 99.9.
bool is_running_percentage(const std::string& p)
{
	double value;
	char rest[8];
	return std::sscanf(p.c_str(), "%lf %7s", &value, rest) == 2 && std::string(rest) == "%"
			&& p.size() >= 5 && p[p.size() - 4] == '.' && value >= 0.0 && value <= 99.9;
}

/// The sizes and ratio in the final form for amounts below 10000 bytes.
std::string final_sizes(size_t compressed, size_t uncompressed)
{
	char buf[128];
	std::snprintf(buf, sizeof buf, "%zu B / %zu B = %.3f", compressed, uncompressed,
			static_cast<double>(compressed) / static_cast<double>(uncompressed));
	return buf;
}

/// The final line of a file completed in less than a second.
std::string quick_final_line(size_t compressed, size_t uncompressed)
{
	char buf[128];
	std::snprintf(buf, sizeof buf, " %6s %35s   %9s %10s   %10s", "100 %",
			final_sizes(compressed, uncompressed).c_str(), "", "", "");
	return buf;
}

// ---- Inputs ----------------------------------------------------------------

/// Standard input that arrives in pieces of `chunk` bytes, each `interval`
/// seconds after qk has read the previous one, so that a run lasts at least
/// that long however late qk gets going.
void slow_stdin(run_spec* launch, const std::string& data, size_t chunk, double interval)
{
	launch->stdin_kind = input_kind::bytes;
	launch->stdin_data = data;
	launch->stdin_chunk = chunk;
	launch->stdin_interval = interval;
}

/// Settings under which the encoder needs minutes for a few MiB of text: the
/// hash chains of repetitive text are walked to a huge depth at every byte.
const char* const crawl_filter = "--lzma2=mf=hc4,depth=100000,nice=273";

const std::string& crawl_input()
{
	static const std::string data = text_data(4 << 20, 7);
	return data;
}

} // namespace

// ---- On a terminal ---------------------------------------------------------

TEST(Progress, QuickFileOnATerminalGetsOnlyTheFinalLine)
{
	scratch_dir dir;
	const std::string data = text_data(5000, 1);
	write_file(dir.file("a"), data);
	run_spec launch = qk_spec({ "-v", "-1", "a" }, dir.path);
	launch.stderr_pty = true;
	const run_result r = run(launch);
	ASSERT_EQ(r.exit_status, 0) << describe(r.err);

	// Done within the first second: nothing was drawn in place, and the
	// final line has the completed form with empty speed, time and estimate.
	const size_t compressed = read_file(dir.file("a.qk")).size();
	ASSERT_LT(compressed, 10000u);
	EXPECT_EQ(r.err, "a (1/1)\n\r" + quick_final_line(compressed, data.size()) + "\n");
}

TEST(Progress, StandardInputOnATerminalIsRedrawnInPlace)
{
	// About three seconds of input from a slow producer.
	const std::string data = text_data(300 * 1000, 2);
	run_spec launch = qk_spec({ "-v", "-c" });
	slow_stdin(&launch, data, 10000, 0.1);
	launch.stderr_pty = true;
	const run_result r = run(launch);
	ASSERT_EQ(r.exit_status, 0) << describe(r.err);
	std::string decoded;
	ASSERT_TRUE(qk_decompress(r.out, &decoded));
	EXPECT_EQ(decoded, data);

	// No header for standard input alone; lines drawn in place (the timer
	// is armed again after each one, so three seconds give at least two),
	// then the final line with a newline.
	const std::vector<piece> pieces = split_pieces(r.err);
	ASSERT_GE(pieces.size(), 3u) << describe(r.err);
	for (size_t i = 0; i + 1 < pieces.size(); ++i) {
		SCOPED_TRACE(describe(pieces[i].line));
		EXPECT_EQ(pieces[i].kind, piece::running);
		status_fields f;
		ASSERT_TRUE(parse_status(pieces[i].line, &f));
		EXPECT_EQ(f.percentage, "--- %");
		EXPECT_NE(f.sizes.find(" MiB / "), std::string::npos);
		// Every line carries an elapsed time: none comes in the first second.
		EXPECT_NE(f.elapsed, "");
		EXPECT_EQ(f.remaining, "");
	}

	const piece& last = pieces.back();
	EXPECT_EQ(last.kind, piece::completed) << describe(r.err);
	status_fields f;
	ASSERT_TRUE(parse_status(last.line, &f)) << describe(last.line);
	EXPECT_EQ(f.percentage, "100 %");
	EXPECT_NE(f.sizes.find(" / 293.0 KiB = "), std::string::npos) << f.sizes;
	EXPECT_NE(f.elapsed, "");
	EXPECT_EQ(f.remaining, "");
}

TEST(Progress, InterruptedFileOnATerminalShowsHowFarItGot)
{
	scratch_dir dir;
	write_file(dir.file("big"), crawl_input());
	run_spec launch = qk_spec({ "-v", crawl_filter, "big" }, dir.path);
	launch.stderr_pty = true;
	// Interrupted once the header and two lines drawn in place are there.
	launch.send_signal = SIGINT;
	launch.signal_after_err = std::string("big (1/1)\n").size() + 2 * (1 + 79 + 1);
	launch.timeout = 20;
	const run_result r = run(launch);
	ASSERT_EQ(r.term_signal, SIGINT) << describe(r.err);

	const std::vector<piece> pieces = split_pieces(r.err);
	ASSERT_GE(pieces.size(), 4u) << describe(r.err);
	EXPECT_EQ(pieces[0].kind, piece::text);
	EXPECT_EQ(pieces[0].line, "big (1/1)");

	double previous = 0;
	for (size_t i = 1; i < pieces.size(); ++i) {
		SCOPED_TRACE(describe(pieces[i].line));
		const bool last = i + 1 == pieces.size();
		EXPECT_EQ(pieces[i].kind, last ? piece::completed : piece::running);
		status_fields f;
		ASSERT_TRUE(parse_status(pieces[i].line, &f));
		// A file of known size shows its percentage, even in the final line
		// of a file that was not completed.
		EXPECT_TRUE(is_running_percentage(f.percentage)) << f.percentage;
		const double percentage = std::stod(f.percentage);
		EXPECT_GE(percentage, previous);
		previous = percentage;
		EXPECT_NE(f.elapsed, "");
		// Less than 8 seconds: no estimate yet.
		EXPECT_EQ(f.remaining, "");
		if (last) {
			EXPECT_EQ(f.sizes.find(" MiB / "), std::string::npos) << "final form";
		} else {
			EXPECT_NE(f.sizes.find(" MiB / "), std::string::npos) << "running form";
		}
	}
	EXPECT_FALSE(file_exists(dir.file("big.qk")));
}

// ---- Not on a terminal -----------------------------------------------------

TEST(Progress, QuickFilesWhenNotATerminalGetOneSummaryLineEach)
{
	// Done within a second: the name and the sizes, nothing else.
	scratch_dir dir;
	const std::string a = text_data(5000, 3);
	const std::string b = text_data(3000, 4);
	write_file(dir.file("a"), a);
	write_file(dir.file("b"), b);
	const run_result r = qk({ "-v", "-1", "a", "b" }, dir.path);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "a: " + final_sizes(read_file(dir.file("a.qk")).size(), a.size()) + "\n" + "b: " + final_sizes(read_file(dir.file("b.qk")).size(), b.size()) + "\n");
}

TEST(Progress, LongerRunWhenNotATerminalAddsSpeedAndTime)
{
	// Almost four seconds of input: the speed and the elapsed time follow
	// the sizes, each after a comma.
	const std::string data = text_data(160 * 1000, 5);
	run_spec launch = qk_spec({ "-v", "-c" });
	slow_stdin(&launch, data, 4000, 0.1);
	const run_result r = run(launch);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	const std::string prefix = "(stdin): ";
	ASSERT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
	ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
	const std::string rest = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
	const size_t speed_at = rest.find(", ");
	const size_t time_at = rest.find(", ", speed_at + 1);
	ASSERT_NE(time_at, std::string::npos) << r.err;
	EXPECT_EQ(rest.find(", ", time_at + 1), std::string::npos) << r.err;
	EXPECT_NE(rest.find(" / 156.2 KiB = "), std::string::npos) << r.err;
	const std::string speed = rest.substr(speed_at + 2, time_at - speed_at - 2);
	EXPECT_EQ(speed.substr(speed.size() - 6), " KiB/s") << speed;
	unsigned minutes = 0, seconds = 0;
	char end = 0;
	const std::string elapsed = rest.substr(time_at + 2);
	ASSERT_EQ(std::sscanf(elapsed.c_str(), "%u:%2u%c", &minutes, &seconds, &end), 2) << elapsed;
	EXPECT_GE(minutes * 60 + seconds, 3u) << elapsed;
}

TEST(Progress, InterruptedFileWhenNotATerminalStartsWithItsPercentage)
{
	scratch_dir dir;
	write_file(dir.file("big"), crawl_input());
	run_spec launch = qk_spec({ "-v", crawl_filter, "big" }, dir.path);
	launch.send_signal = SIGINT;
	launch.signal_after = 2.5;
	launch.timeout = 20;
	const run_result r = run(launch);
	ASSERT_EQ(r.term_signal, SIGINT) << r.err;
	ASSERT_EQ(r.err.compare(0, 5, "big: "), 0) << r.err;
	ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
	// "<percentage>, <sizes>" and, unless qk got going late, the time.
	const std::string rest = r.err.substr(5, r.err.size() - 6);
	const size_t sizes_at = rest.find(", ");
	ASSERT_NE(sizes_at, std::string::npos) << r.err;
	EXPECT_TRUE(is_running_percentage(rest.substr(0, sizes_at))) << r.err;
	const size_t ratio_at = rest.find(" = ", sizes_at);
	ASSERT_NE(ratio_at, std::string::npos) << r.err;
	const std::string after_ratio = rest.substr(ratio_at + 8);
	EXPECT_TRUE(after_ratio.empty() || after_ratio.compare(0, 4, ", 0:") == 0) << r.err;
	EXPECT_FALSE(file_exists(dir.file("big.qk")));
	EXPECT_EQ(read_file(dir.file("big")), crawl_input());
}

// ---- Diagnostics in the middle of a file -----------------------------------

TEST(Progress, WarningCompletesTheStatusLineFirst)
{
	const std::string warning = "qk: x.qk: Unsupported type of integrity check; not verifying file integrity";
	struct warning_case {
		const char* name;
		std::string first_stream;
		size_t first_size;
		bool line_before_warning;
	};
	// A warning at the start of the second stream, within the first second.
	// Once both amounts are non-zero the state is worth a line of its own;
	// before that, nothing is printed. Stream padding after an empty first
	// stream moves the second one beyond the first read, so that the
	// warning comes while the file is coded rather than while the coder
	// looks at the headers.
	const warning_case cases[] = {
		{ "after data", qk_compress(text_data(3000, 6)), 3000, true },
		{ "before any data", qk_compress("") + std::string(12000, '\0'), 0, false },
	};
	for (const warning_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		const std::string second = text_data(2000, 8);
		write_file(dir.file("x.qk"), c.first_stream + unsupported_check_stream(second));
		run_spec launch = qk_spec({ "-v", "-d", "x.qk" }, dir.path);
		launch.stderr_pty = true;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 2) << describe(r.err);
		EXPECT_EQ(read_file(dir.file("x")).size(), c.first_size + second.size());

		const std::vector<piece> pieces = split_pieces(r.err);
		ASSERT_EQ(pieces.size(), c.line_before_warning ? 4u : 3u) << describe(r.err);
		EXPECT_EQ(pieces[0].kind, piece::text);
		EXPECT_EQ(pieces[0].line, "x.qk (1/1)");
		size_t next = 1;
		if (c.line_before_warning) {
			EXPECT_EQ(pieces[1].kind, piece::completed);
			status_fields f;
			ASSERT_TRUE(parse_status(pieces[1].line, &f)) << describe(pieces[1].line);
			EXPECT_TRUE(is_running_percentage(f.percentage)) << f.percentage;
			EXPECT_NE(f.sizes.find(" / 3000 B = "), std::string::npos) << f.sizes;
			next = 2;
		}
		EXPECT_EQ(pieces[next].kind, piece::text);
		EXPECT_EQ(pieces[next].line, warning);
		EXPECT_EQ(pieces[next + 1].kind, piece::completed);
		status_fields f;
		ASSERT_TRUE(parse_status(pieces[next + 1].line, &f)) << describe(pieces[next + 1].line);
		EXPECT_EQ(f.percentage, "100 %");
	}
}

TEST(Progress, WarningWhileALineIsOnTheScreen)
{
	// The first stream arrives over about 1.5 seconds, so a line is on the
	// screen when the second stream's header brings the warning.
	const std::string first = qktest::random_data(300 * 1000, 9);
	const std::string second = text_data(2000, 10);
	run_spec launch = qk_spec({ "-v", "-dc" });
	slow_stdin(&launch, qk_compress(first, LZMA_CHECK_CRC64, 0) + unsupported_check_stream(second),
			10000, 0.05);
	launch.stderr_pty = true;
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 2) << describe(r.err);
	EXPECT_EQ(r.out, first + second);

	const std::vector<piece> pieces = split_pieces(r.err);
	const std::string warning = "qk: (stdin): Unsupported type of integrity check; "
				    "not verifying file integrity";
	size_t at = 0;
	while (at < pieces.size() && pieces[at].kind != piece::text)
		++at;
	ASSERT_LT(at, pieces.size()) << describe(r.err);
	EXPECT_EQ(pieces[at].line, warning);
	// Drawn in place at least once, then completed by a newline just
	// before the warning.
	ASSERT_GE(at, 2u) << describe(r.err);
	EXPECT_EQ(pieces[0].kind, piece::running) << describe(r.err);
	EXPECT_EQ(pieces[at - 1].kind, piece::completed) << describe(r.err);
	status_fields f;
	ASSERT_TRUE(parse_status(pieces[at - 1].line, &f)) << describe(pieces[at - 1].line);
	EXPECT_EQ(f.percentage, "--- %");
	for (size_t i = 0; i + 1 < at; ++i)
		EXPECT_EQ(pieces[i].kind, piece::running) << describe(r.err);
	ASSERT_GT(pieces.size(), at + 1) << describe(r.err);
	EXPECT_EQ(pieces.back().kind, piece::completed) << describe(r.err);
	ASSERT_TRUE(parse_status(pieces.back().line, &f)) << describe(pieces.back().line);
	EXPECT_EQ(f.percentage, "100 %");
}

// ---- SIGUSR1 ---------------------------------------------------------------

namespace {

struct usr1_case {
	const char* name;
	std::vector<std::string> args;
	bool stderr_pty;
	const char* header; // expected header line before the status line, or null
};

void PrintTo(const usr1_case& c, std::ostream* os)
{
	*os << c.name;
}

class ProgressSigusr1 : public ::testing::TestWithParam<usr1_case> {};

} // namespace

// Below verbose, or off a terminal, SIGUSR1 gives one line of its own and
// starts no timer: the more than a second and a half of input after it
// draws nothing.
// The signal comes once qk has read some input, long after its handlers
// are in place.
TEST_P(ProgressSigusr1, OneCompleteLineAndNoTimer)
{
	const usr1_case& c = GetParam();
	scratch_dir dir;
	write_file(dir.file("a"), "small\n");
	run_spec launch = qk_spec(c.args, dir.path);
	slow_stdin(&launch, text_data(72 * 1000, 11), 4000, 0.1);
	launch.stderr_pty = c.stderr_pty;
	launch.send_signal = SIGUSR1;
	launch.signal_after_input = 8000;
	const run_result r = run(launch);
	ASSERT_EQ(r.exit_status, 0) << describe(r.err);

	std::vector<piece> pieces = split_pieces(r.err);
	if (c.header != nullptr) {
		ASSERT_FALSE(pieces.empty()) << describe(r.err);
		EXPECT_EQ(pieces[0].kind, piece::text);
		EXPECT_EQ(pieces[0].line, c.header);
		pieces.erase(pieces.begin());
	}
	// "\r<line>\r" and then the newline that ends it.
	ASSERT_EQ(pieces.size(), 2u) << describe(r.err);
	EXPECT_EQ(pieces[0].kind, piece::running);
	EXPECT_EQ(pieces[1].kind, piece::text);
	EXPECT_EQ(pieces[1].line, "");
	status_fields f;
	ASSERT_TRUE(parse_status(pieces[0].line, &f)) << describe(pieces[0].line);
	EXPECT_EQ(f.percentage, "--- %");
	EXPECT_NE(f.sizes.find(" MiB / "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressSigusr1, ::testing::Values(usr1_case { "default_terminal", { "-c" }, true, nullptr }, usr1_case { "default_pipe", { "-c" }, false, nullptr }, usr1_case { "default_second_file", { "-c", "a", "-" }, false, "(stdin) (2/2)" }, usr1_case { "silent_terminal", { "-qq", "-c" }, true, nullptr }, usr1_case { "silent_pipe", { "-qq", "-c" }, false, nullptr }),
		[](const ::testing::TestParamInfo<usr1_case>& info) { return std::string(info.param.name); });

// ---- Header lines ----------------------------------------------------------

TEST(Progress, HeaderLinesOfVerboseRunsOnATerminal)
{
	struct header_case {
		const char* name;
		std::vector<std::string> args;
		std::string stdin_data;
		std::vector<std::string> text_lines; // stderr without its status lines
		size_t status_lines;
		int exit_status;
	};
	const header_case cases[] = {
		{ "three files", { "a", "b", "c" }, "",
				{ "a (1/3)", "", "b (2/3)", "", "c (3/3)", "" }, 3, 0 },
		{ "names from a list", { "--files=list" }, "", { "a (1)", "", "b (2)", "" }, 2, 0 },
		{ "standard input alone", { "-" }, "data\n", { "" }, 1, 0 },
		{ "a file, then standard input", { "a", "-" }, "data\n",
				{ "a (1/2)", "", "(stdin) (2/2)", "" }, 2, 0 },
		// The warning about the second file finds no line of the first one
		// to complete: that file's progress has ended.
		{ "a file, then a skipped link", { "a", "link" }, "",
				{ "a (1/2)", "", "link (2/2)", "qk: link: Is a symbolic link, skipping", "" }, 1, 2 },
	};
	for (const header_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("a"), "A\n");
		write_file(dir.file("b"), "B\n");
		write_file(dir.file("c"), "C\n");
		write_file(dir.file("list"), "a\nb\n");
		ASSERT_EQ(symlink("b", dir.file("link").c_str()), 0);
		std::vector<std::string> args = { "-v" };
		args.insert(args.end(), c.args.begin(), c.args.end());
		run_spec launch = qk_spec(args, dir.path);
		launch.stdin_kind = input_kind::bytes;
		launch.stdin_data = c.stdin_data;
		launch.stderr_pty = true;
		const run_result r = run(launch);
		ASSERT_EQ(r.exit_status, c.exit_status) << describe(r.err);

		// Each header line comes before its file's final line; the blocks
		// of consecutive files are separated by an empty line.
		std::vector<std::string> text_lines;
		size_t status_lines = 0;
		size_t start = 0;
		while (start <= r.err.size()) {
			size_t end = r.err.find('\n', start);
			if (end == std::string::npos)
				end = r.err.size();
			const std::string line = r.err.substr(start, end - start);
			if (!line.empty() && line[0] == '\r') {
				status_fields f;
				EXPECT_TRUE(parse_status(line.substr(1), &f)) << describe(line);
				EXPECT_EQ(f.percentage, "100 %");
				++status_lines;
			} else {
				text_lines.push_back(line);
			}
			start = end + 1;
		}
		EXPECT_EQ(text_lines, c.text_lines) << describe(r.err);
		EXPECT_EQ(status_lines, c.status_lines) << describe(r.err);
	}
}
