// SPDX-License-Identifier: MIT
// End-to-end tests of alonehdr, which prints the header fields of legacy
// .lzma files.

#include "support/fixtures.hpp"
#include "support/runner.hpp"

#include "config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace qktest;

namespace {

// Runs the alonehdr binary on small .lzma inputs and compares its exit status, standard output and
// standard error with exact texts. A test describes the launch with spec_for or run_stdin, has the
// runner execute it, and in many cases builds the expected fields with report. Operand files live
// in a scratch_dir that also serves as the working directory, so bare names reach the program and
// reappear in its output. A size field with all bits set, the constant below, is shown as Unknown.
const uint64_t unknown_size = UINT64_MAX;

// Takes both sizes as finished text, so rounding and exponents are spelled out in the expectations
// and not recomputed by the same arithmetic the program might use. The file name and the empty
// lines around a report are left to the caller, because they depend on how the input was given.
std::string report(const std::string& size, const std::string& dict, int lc, int lp, int pb)
{
	return "Uncompressed size:             " + size + "\n"
							  "Dictionary size:               "
			+ dict + "\n"
				 "Literal context bits (lc):     "
			+ std::to_string(lc) + "\n"
					       "Literal pos bits (lp):         "
			+ std::to_string(lp) + "\n"
					       "Number of pos bits (pb):       "
			+ std::to_string(pb) + "\n";
}

// argv0 is fixed because the program puts it in front of its error messages; the expected texts
// then do not depend on where the binary stands.
run_spec spec_for(std::vector<std::string> args, const std::string& cwd = "")
{
	run_spec launch;
	launch.program = ALONEHDR_BIN;
	launch.argv0 = "alonehdr";
	launch.args = std::move(args);
	launch.cwd = cwd;
	return launch;
}

// With no arguments the program reads standard input and prints the fields alone, without a name
// or empty lines, so the output can be compared directly with report().
run_result run_stdin(const std::string& data, std::vector<std::string> args = {})
{
	run_spec launch = spec_for(std::move(args));
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = data;
	return run(launch);
}

TEST(alonehdr, example_header_as_operand)
{
	scratch_dir dir;
	write_file(dir.file("a.lzma"), alone_header(0x5D, 8388608, 1000000));

	const run_result r = run(spec_for({ "a.lzma" }, dir.path));
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	// Written out in full instead of through report(), so this test also pins the labels and
	// column widths that the helper repeats elsewhere. 1000000 bytes are about 0.95 MiB and round
	// to 1 MB.
	EXPECT_EQ(r.out,
			"\n"
			"a.lzma\n"
			"Uncompressed size:             1 MB (1000000 bytes)\n"
			"Dictionary size:               8 MB (2^23 bytes)\n"
			"Literal context bits (lc):     3\n"
			"Literal pos bits (lp):         0\n"
			"Number of pos bits (pb):       2\n"
			"\n");
}

TEST(alonehdr, field_values)
{
	struct row {
		const char* what;
		std::string in;
		std::string out;
	};
	// The properties byte is (pb * 5 + lp) * 9 + lc: 0x5D is 93 = (2 * 5 + 0) * 9 + 3, hence lc 3,
	// lp 0, pb 2. The MB figure rounds to nearest while the exponent rounds down, so 1572864 bytes
	// show as 2 MB but 2^20. For the dictionary of 4294443008 bytes, adding half a MiB gives
	// exactly 2^32, which a 32-bit sum would turn into 0 MB instead of 4096.
	const row rows[] = {
		{ "unknown size", alone_header(0x5D, 1 << 23, unknown_size),
				report("Unknown", "8 MB (2^23 bytes)", 3, 0, 2) },
		{ "1.5 MiB dictionary", alone_header(0x5D, 1572864, 0),
				report("0 MB (0 bytes)", "2 MB (2^20 bytes)", 3, 0, 2) },
		{ "just under half a MiB", alone_header(0, 524287, 524287),
				report("0 MB (524287 bytes)", "0 MB (2^18 bytes)", 0, 0, 0) },
		{ "half a MiB rounds up", alone_header(0, 524288, 524288),
				report("1 MB (524288 bytes)", "1 MB (2^19 bytes)", 0, 0, 0) },
		{ "dictionary 0", alone_header(0, 0, 1), report("0 MB (1 bytes)", "0 MB (2^0 bytes)", 0, 0, 0) },
		{ "dictionary 1", alone_header(0, 1, 0), report("0 MB (0 bytes)", "0 MB (2^0 bytes)", 0, 0, 0) },
		{ "all bytes of the size field count", alone_header(0x5D, 65536, 0x0102030405060708),
				report("69259509840 MB (72623859790382856 bytes)", "0 MB (2^16 bytes)", 3, 0, 2) },
		// Sizes near the top of their types must not wrap around while
		// rounding.
		{ "dictionary 4 GiB - 512 KiB", alone_header(0x5D, 4294443008u, 0),
				report("0 MB (0 bytes)", "4096 MB (2^31 bytes)", 3, 0, 2) },
		{ "largest dictionary", alone_header(0x5D, UINT32_MAX, 0),
				report("0 MB (0 bytes)", "4096 MB (2^31 bytes)", 3, 0, 2) },
		{ "largest known size", alone_header(0x5D, 1 << 20, UINT64_MAX - 1),
				report("17592186044416 MB (18446744073709551614 bytes)", "1 MB (2^20 bytes)", 3, 0, 2) },
		// lc, lp and pb at their limits (lc + lp at most 4).
		{ "pb 4, lc 4", alone_header(4 * 45 + 4, 1 << 20, 0), report("0 MB (0 bytes)", "1 MB (2^20 bytes)", 4, 0, 4) },
		{ "lp 4", alone_header(4 * 9, 1 << 20, 0), report("0 MB (0 bytes)", "1 MB (2^20 bytes)", 0, 4, 0) },
		// Only the header is read: a real file, with its compressed data.
		{ "a real file", alone_compress(text_data(5000), 1),
				report("Unknown", "1 MB (2^20 bytes)", 3, 0, 2) },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(rw.what);
		const run_result r = run_stdin(rw.in);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, rw.out);
	}
}

TEST(alonehdr, bad_headers_fail_but_later_operands_are_reported)
{
	scratch_dir dir;
	const std::string good = alone_header(0x5D, 1 << 23, 1000000);
	const std::string good_report = report("1 MB (1000000 bytes)", "8 MB (2^23 bytes)", 3, 0, 2);

	struct row {
		const char* what;
		std::string in;
		const char* reason;
	};
	// The header is 13 bytes long, so 12 is the longest input that is still too small. The highest
	// properties byte the formula can give is (4 * 5 + 4) * 9 + 8 = 224, which makes 225 the first
	// impossible one. The last two rows stay below that limit but break the rule on the sum: 13
	// means lp 1 and lc 4, and 8 means lc 8.
	const row rows[] = {
		{ "empty", "", "File is too small to be a .lzma file" },
		{ "12 bytes", good.substr(0, 12), "File is too small to be a .lzma file" },
		{ "properties byte 225", alone_header(225, 1 << 23, 0), "Not a .lzma file" },
		{ "properties byte 255", alone_header(255, 1 << 23, 0), "Not a .lzma file" },
		{ "lc + lp above 4", alone_header(1 * 9 + 4, 1 << 23, 0), "Not a .lzma file" },
		{ "lc 8", alone_header(8, 1 << 23, 0), "Not a .lzma file" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(rw.what);
		write_file(dir.file("bad"), rw.in);
		write_file(dir.file("good"), good);

		// A failed report still gets its empty line; the next operand is
		// reported in full.
		run_result r = run(spec_for({ "bad", "good" }, dir.path));
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, std::string("alonehdr: bad: ") + rw.reason + "\n");
		// The first newline opens the output and the second is the empty line of the failed
		// operand, whose name does not appear on standard output.
		EXPECT_EQ(r.out, "\n\ngood\n" + good_report + "\n");

		r = run_stdin(rw.in);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, std::string("alonehdr: (stdin): ") + rw.reason + "\n");
		EXPECT_EQ(r.out, "");
	}
}

TEST(alonehdr, files_that_cannot_be_opened_or_read)
{
	scratch_dir dir;
	const std::string good = alone_header(0x5D, 1 << 23, 1000000);
	const std::string good_report = report("1 MB (1000000 bytes)", "8 MB (2^23 bytes)", 3, 0, 2);
	write_file(dir.file("good"), good);
	// A directory can be opened for reading but not read, which gives a read failure without
	// depending on permissions that a privileged user would bypass.
	ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);

	// A file that cannot be opened gets no empty line; one that cannot be
	// read does.
	run_result r = run(spec_for({ "missing", "dir", "good" }, dir.path));
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err,
			"alonehdr: missing: No such file or directory\n"
			"alonehdr: dir: Is a directory\n");
	// Of the two leading newlines one opens the output and one belongs to "dir"; "missing" adds
	// nothing.
	EXPECT_EQ(r.out, "\n\ngood\n" + good_report + "\n");

	run_spec launch = spec_for({});
	launch.stdin_kind = input_kind::closed;
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "alonehdr: (stdin): Bad file descriptor\n");
	EXPECT_EQ(r.out, "");
}

TEST(alonehdr, empty_lines_around_operands_and_standard_input)
{
	scratch_dir dir;
	write_file(dir.file("a"), alone_header(0x5D, 1 << 23, 1000000));
	write_file(dir.file("b"), alone_header(0, 1 << 16, unknown_size));
	const std::string a_report = report("1 MB (1000000 bytes)", "8 MB (2^23 bytes)", 3, 0, 2);
	const std::string b_report = report("Unknown", "0 MB (2^16 bytes)", 0, 0, 0);
	const std::string s_report = report("0 MB (7 bytes)", "1 MB (2^20 bytes)", 3, 0, 2);

	struct row {
		std::vector<std::string> args;
		std::string out;
	};
	// A named file prints its name, the fields and an empty line. An explicit "-" prints the
	// fields only, yet still gets the newline that opens the output, which a run without operands
	// lacks. So in "a", "-", "b" the name b follows directly on the fields read from standard
	// input.
	const row rows[] = {
		{ {}, s_report },
		{ { "-" }, "\n" + s_report },
		{ { "--", "-" }, "\n" + s_report },
		{ { "a" }, "\na\n" + a_report + "\n" },
		{ { "a", "b" }, "\na\n" + a_report + "\nb\n" + b_report + "\n" },
		{ { "a", "-", "b" }, "\na\n" + a_report + "\n" + s_report + "b\n" + b_report + "\n" },
		{ { "-", "a" }, "\n" + s_report + "a\n" + a_report + "\n" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(::testing::PrintToString(rw.args));
		run_spec launch = spec_for(rw.args, dir.path);
		launch.stdin_kind = input_kind::bytes;
		launch.stdin_data = alone_header(0x5D, 1 << 20, 7);
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, rw.out);
	}

	// A second "-" reads on where the first stopped: only 13 bytes are taken
	// each time.
	run_spec launch = spec_for({ "-", "-" }, dir.path);
	launch.stdin_kind = input_kind::bytes;
	// Two headers back to back, 26 bytes. If the first "-" dropped what it had read beyond byte
	// 13, the second would find too little and fail.
	launch.stdin_data = alone_header(0x5D, 1 << 20, 7) + alone_header(0, 1 << 16, unknown_size);
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "\n" + s_report + b_report);
}

TEST(alonehdr, help_version_and_bad_options)
{
	const std::string help =
			"Usage: alonehdr [--help] [--version] [FILE]...\n"
			"Show information stored in the .lzma file header\n"
			"With no FILE, or when FILE is -, read standard input.\n"
			"\n"
			"Report bugs to <" QK_BUGREPORT "> (in English or Finnish).\n" QK_PACKAGE_NAME " home page: <" QK_HOMEPAGE ">\n";
	const std::string version = "alonehdr (QK Tools) " QK_PACKAGE_VERSION "\n";
	scratch_dir dir;
	write_file(dir.file("a"), alone_header(0x5D, 1 << 23, 1000000));

	struct row {
		std::vector<std::string> args;
		int status;
		std::string out;
		std::string err;
	};
	// Options are handled before any file: "missing" causes no error when --help stands between
	// the operands, and "a" yields no report when --bogus follows it. The first of --version and
	// --help decides, and --h works as an unambiguous abbreviation.
	const row rows[] = {
		{ { "--help" }, 0, help, "" },
		{ { "--h" }, 0, help, "" },
		{ { "a", "--help", "missing" }, 0, help, "" },
		{ { "--version" }, 0, version, "" },
		{ { "--version", "--help" }, 0, version, "" },
		// There are no short options.
		{ { "-h", "a" }, 1, "", "alonehdr: invalid option -- 'h'\n" },
		{ { "-V" }, 1, "", "alonehdr: invalid option -- 'V'\n" },
		{ { "a", "--bogus" }, 1, "", "alonehdr: unrecognized option '--bogus'\n" },
		{ { "--help=x" }, 1, "", "alonehdr: option '--help' doesn't allow an argument\n" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(::testing::PrintToString(rw.args));
		const run_result r = run(spec_for(rw.args, dir.path));
		EXPECT_EQ(r.exit_status, rw.status);
		EXPECT_EQ(r.out, rw.out);
		EXPECT_EQ(r.err, rw.err);
	}

	// The usage line names the program as it was started.
	run_spec launch = spec_for({ "--help" });
	launch.argv0 = "/some/where/hdr";
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	// "Usage: " takes 7 characters, so the search starts at the program name and stops at the
	// space behind it; the rest of the help text is expected unchanged after the new name.
	EXPECT_EQ(r.out, "Usage: /some/where/hdr" + help.substr(help.find(' ', 7)));
}

TEST(alonehdr, failed_write_to_standard_output)
{
	scratch_dir dir;
	write_file(dir.file("a"), alone_header(0x5D, 1 << 23, 1000000));
	write_file(dir.file("small"), "short");

	struct row {
		std::vector<std::string> args;
		std::string err;
	};
	// The exit status is 1 in all rows, so the error text tells the cases apart. In the last one
	// the output goes to the same full device, but only the complaint about the input may appear.
	const row rows[] = {
		{ { "a" }, "alonehdr: Writing to standard output failed: No space left on device\n" },
		{ { "--help" }, "alonehdr: Writing to standard output failed: No space left on device\n" },
		{ { "--version" }, "alonehdr: Writing to standard output failed: No space left on device\n" },
		// A run that already failed is not checked again.
		{ { "small" }, "alonehdr: small: File is too small to be a .lzma file\n" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(::testing::PrintToString(rw.args));
		run_spec launch = spec_for(rw.args, dir.path);
		// Writes to /dev/full fail with ENOSPC although opening it succeeds, so the program starts
		// normally and meets the error only on output.
		launch.stdout_path = "/dev/full";
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, rw.err);
		EXPECT_EQ(r.out, "");
	}
}

} // namespace
