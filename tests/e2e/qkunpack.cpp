// SPDX-License-Identifier: MIT
// End-to-end tests of the small decoders qkunpack (.qk) and aloneunpack
// (legacy .lzma), which share one source.

#include "support/fixtures.hpp"
#include "support/runner.hpp"

#include "config.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace qktest;

namespace {

// Runs the two decoder programs on freshly compressed inputs and compares their exit status,
// standard error and standard output with exact expectations. What differs between the programs is
// held in one value of this type, which the parameterized tests fetch with GetParam and hand to
// the helpers that make the input, the launch settings and the expected help text. The two plain
// tests cover what differs between the formats: .qk streams may follow one another with padding,
// while a legacy file ends with its first stream. For truncated input the expected output comes
// from liblzma itself, run inside the test.
struct decoder {
	const char* name; // invocation name, also the prefix of diagnostics
	const char* program;
	const char* format; // as named in the help text
	bool legacy;
};

const decoder qkunpack { "qkunpack", QKUNPACK_BIN, ".qk", false };
const decoder aloneunpack { "aloneunpack", ALONEUNPACK_BIN, ".lzma", true };
// Feeds ValuesIn below, so an entry added here runs through every parameterized test. The entries
// are copies of the two constants, which the format-specific tests use directly.
const decoder decoders[] = { qkunpack, aloneunpack };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing parameter would be shown as raw bytes, pointers included.
void PrintTo(const decoder& d, std::ostream* os)
{
	*os << d.name;
}

// Several tests compress the same data again to check that an input file was left alone, so equal
// data must give equal bytes on each call.
std::string compress(const decoder& d, const std::string& data)
{
	return d.legacy ? alone_compress(data) : qk_compress(data);
}

// Sets argv0 to the bare name instead of the program's path, which keeps the usage line
// predictable; the help test replaces it to show the difference. The empty default directory
// serves runs that name no files.
run_spec spec_for(const decoder& d, std::vector<std::string> args, const std::string& cwd = "")
{
	run_spec launch;
	launch.program = d.program;
	launch.argv0 = d.name;
	launch.args = std::move(args);
	launch.cwd = cwd;
	return launch;
}

// What liblzma itself produces from `in` in one call, before it gives up:
// the output that a decoder must have written before reporting the error.
std::string decodable_prefix(const decoder& d, const std::string& in)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	// UINT64_MAX lifts the memory limit, so only the input itself can stop the decoding. The .qk
	// decoder is told to accept several streams in a row; the legacy decoder takes no such flag.
	const lzma_ret init = d.legacy ? lzma_alone_decoder(&strm, UINT64_MAX)
				       : lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED);
	EXPECT_EQ(init, LZMA_OK);
	// There is a single lzma_code call, so the buffer must hold everything that can be decoded.
	// Its 4194304 bytes are well above the 400000 that the truncation test compresses; with a full
	// buffer the prefix would come out too short.
	std::string out(1 << 22, '\0');
	strm.next_in = reinterpret_cast<const uint8_t*>(in.data());
	strm.avail_in = in.size();
	strm.next_out = reinterpret_cast<uint8_t*>(&out[0]);
	strm.avail_out = out.size();
	// Truncated input is used up without reaching LZMA_STREAM_END. The exact code is left open
	// because liblzma reports LZMA_BUF_ERROR only after repeated calls without progress, so a
	// single call may well return LZMA_OK.
	const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
	EXPECT_NE(ret, LZMA_STREAM_END) << "the input was meant to be incomplete";
	// Cuts off the zero bytes that the buffer was filled with, leaving just what the decoder
	// wrote.
	out.resize(strm.total_out);
	lzma_end(&strm);
	return out;
}

// Takes argv0 apart from the decoder because the usage line repeats the name the program was
// started under, whatever that is. The comparison is exact, so a change to the wording or spacing
// of the program's help has to be made here too.
std::string help_text(const decoder& d, const std::string& argv0)
{
	return "Usage: " + argv0 + " [OPTION]... [FILE]...\n"
				   "Uncompress files in the "
			+ d.format + " format to the standard output.\n"
				     "\n"
				     "  -c, --stdout       (ignored)\n"
				     "  -d, --decompress   (ignored)\n"
				     "  -k, --keep         (ignored)\n"
				     "  -q, --quiet        specify *twice* to suppress errors\n"
				     "  -Q, --no-warn      (ignored)\n"
				     "  -h, --help         display this help and exit\n"
				     "  -V, --version      display the version number and exit\n"
				     "\n"
				     "With no FILE, or when FILE is -, read standard input.\n"
				     "\n"
				     "Report bugs to <" QK_BUGREPORT "> (in English or Finnish).\n" QK_PACKAGE_NAME " home page: <" QK_HOMEPAGE ">\n";
}

class decoders_test : public ::testing::TestWithParam<decoder> {};

// The suffix becomes part of the test name, as in
// both/decoders_test.help_and_version_texts/qkunpack, so decoder names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(both, decoders_test, ::testing::ValuesIn(decoders),
		[](const auto& info) { return std::string(info.param.name); });

TEST_P(decoders_test, decodes_files_and_standard_input_in_operand_order)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	const std::string a = text_data(300000, 1);
	const std::string b = qktest::random_data(5000, 2);
	const std::string c = text_data(777, 3);
	write_file(dir.file("a"), compress(d, a));
	write_file(dir.file("b"), compress(d, b));

	run_spec launch = spec_for(d, { "a", "-", "b" }, dir.path);
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = compress(d, c);
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	// Comparing inside EXPECT_TRUE keeps a mismatch from dumping all 305777 expected bytes (300000
	// + 777 + 5000) into the log; the message gives the size instead.
	EXPECT_TRUE(r.out == a + c + b) << "output of " << r.out.size() << " bytes";

	// Without operands standard input is decoded; the input files are
	// left alone.
	launch = spec_for(d, {}, dir.path);
	// With this kind stdin_data holds the path of a file to open, not the bytes to send.
	launch.stdin_kind = input_kind::file;
	launch.stdin_data = dir.file("a");
	r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == a);
	EXPECT_EQ(read_file(dir.file("a")), compress(d, a));

	// An empty uncompressed file.
	launch.stdin_kind = input_kind::bytes;
	// Empty data still compresses to a complete stream with its headers, so the program gets valid
	// input that decodes to nothing, which is different from getting no input at all.
	launch.stdin_data = compress(d, "");
	r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
}

TEST(qkunpack, concatenated_streams_and_padding_decode_as_one)
{
	const std::string a = text_data(50000, 4);
	const std::string b = text_data(3000, 5);
	const std::string pad4(4, '\0');
	const std::string pad12(12, '\0');

	struct row {
		const char* what;
		std::string in;
		std::string out;
	};
	// Each stream carries its own header, so a row may change the check type between streams. An
	// empty stream in the middle adds nothing to the output and must not end the decoding: the
	// last row expects a + a.
	const row rows[] = {
		{ "two streams", qk_compress(a) + qk_compress(b), a + b },
		{ "padding between", qk_compress(a) + pad4 + qk_compress(b, LZMA_CHECK_CRC32), a + b },
		{ "padding between and after", qk_compress(b) + pad12 + qk_compress(a) + pad4, b + a },
		{ "three with empty", qk_compress(a) + qk_compress("") + pad4 + qk_compress(a), a + a },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(rw.what);
		run_spec launch = spec_for(qkunpack, {});
		launch.stdin_kind = input_kind::bytes;
		launch.stdin_data = rw.in;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == rw.out) << "output of " << r.out.size() << " bytes";
	}

	// Padding must come in multiples of four bytes; liblzma rejects the rest.
	run_spec launch = spec_for(qkunpack, {});
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = qk_compress(b) + std::string(3, '\0');
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qkunpack: (stdin): File is corrupt\n");
	// The error is met only after the stream has ended, so all of its data is expected despite the
	// failing status.
	EXPECT_TRUE(r.out == b);
}

// The legacy format has no padding: whatever follows the end of the data is
// corruption, reported after the data itself has been written.
TEST(aloneunpack, data_after_the_stream_is_corrupt)
{
	scratch_dir dir;
	const std::string data = text_data(20000, 6);

	// A file whose compressed size is a multiple of the 1024-byte read size,
	// so that the extra byte is only seen by the separate look-ahead read.
	std::string aligned_data, aligned;
	// Random data hardly compresses, so the compressed size grows roughly in step with n and the
	// range passes several multiples of 1024. The loop stops at the first exact hit.
	for (size_t n = 3000; n < 8000; ++n) {
		aligned_data = qktest::random_data(n, 7);
		aligned = alone_compress(aligned_data, 0);
		if (aligned.size() % 1024 == 0)
			break;
	}
	// Had no size matched, the last attempt would be left in place and the boundary rows would
	// pass without testing a boundary.
	ASSERT_EQ(aligned.size() % 1024, 0u);

	struct row {
		const char* what;
		std::string data;
		std::string in;
		bool ok;
	};
	// The expected output is one copy of the data even where a second stream follows: qkunpack
	// would decode both, but here the second counts as bytes after the end.
	const row rows[] = {
		{ "extra letter", data, alone_compress(data) + "x", false },
		{ "extra zero byte", data, alone_compress(data) + std::string(1, '\0'), false },
		{ "a second stream", data, alone_compress(data) + alone_compress(data), false },
		{ "at a read boundary, clean", aligned_data, aligned, true },
		{ "at a read boundary, extra byte", aligned_data, aligned + "x", false },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(rw.what);
		write_file(dir.file("f.lzma"), rw.in);

		run_result r = run(spec_for(aloneunpack, { "f.lzma" }, dir.path));
		EXPECT_EQ(r.exit_status, rw.ok ? 0 : 1);
		EXPECT_EQ(r.err, rw.ok ? "" : "aloneunpack: f.lzma: File is corrupt\n");
		EXPECT_TRUE(r.out == rw.data) << "output of " << r.out.size() << " bytes";

		// The same bytes again through standard input, where only the name in the message changes.
		run_spec launch = spec_for(aloneunpack, {});
		launch.stdin_kind = input_kind::bytes;
		launch.stdin_data = rw.in;
		r = run(launch);
		EXPECT_EQ(r.exit_status, rw.ok ? 0 : 1);
		EXPECT_EQ(r.err, rw.ok ? "" : "aloneunpack: (stdin): File is corrupt\n");
		EXPECT_TRUE(r.out == rw.data) << "output of " << r.out.size() << " bytes";
	}
}

TEST_P(decoders_test, missing_file_ends_the_run_after_earlier_output)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	const std::string a = text_data(40000, 8);
	write_file(dir.file("a"), compress(d, a));
	write_file(dir.file("b"), compress(d, "never decoded"));

	// The output must equal the first file alone, which shows both that its data was not lost on
	// the failure and that the valid file after the missing one was never decoded.
	const run_result r = run(spec_for(d, { "a", "missing", "b" }, dir.path));
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, std::string(d.name) + ": missing: No such file or directory\n");
	EXPECT_TRUE(r.out == a) << "output of " << r.out.size() << " bytes";
}

TEST_P(decoders_test, truncated_input_writes_what_was_decoded_then_fails)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	const std::string data = text_data(400000, 9);
	const std::string full = compress(d, data);

	// The cuts fall early, a little later, halfway and one byte before the end. In a .qk file that
	// last byte belongs to the stream footer, so there the whole 400000 bytes are still expected.
	// The compressed file must be longer than 2500 bytes, or that cut would remove nothing and
	// decodable_prefix would fail its check.
	for (size_t keep : { size_t(100), size_t(2500), full.size() / 2, full.size() - 1 }) {
		SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(full.size()));
		const std::string cut = full.substr(0, keep);
		const std::string expected = decodable_prefix(d, cut);
		write_file(dir.file("cut"), cut);

		run_result r = run(spec_for(d, { "cut" }, dir.path));
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, std::string(d.name) + ": cut: Unexpected end of input\n");
		EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes instead of " << expected.size();
		// Checks against the original data as well, so the test does not rest on liblzma's answer
		// alone.
		EXPECT_EQ(data.compare(0, r.out.size(), r.out), 0);

		run_spec launch = spec_for(d, {});
		launch.stdin_kind = input_kind::bytes;
		launch.stdin_data = cut;
		r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, std::string(d.name) + ": (stdin): Unexpected end of input\n");
		EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes instead of " << expected.size();
	}
	// Guards the loop above: if half a file gave no output, its comparison would only match empty
	// strings.
	EXPECT_FALSE(decodable_prefix(d, full.substr(0, full.size() / 2)).empty());
}

TEST_P(decoders_test, input_errors_name_the_input)
{
	const decoder& d = GetParam();
	const decoder& other = d.legacy ? qkunpack : aloneunpack;
	scratch_dir dir;
	const std::string prefix = std::string(d.name) + ": ";

	// Flipping bits in the middle of the compressed data of a long input.
	std::string corrupt = compress(d, text_data(100000, 10));
	// Legacy files carry no integrity check, so there the damage shows only if the decoder runs
	// into an impossible sequence. Other data or another position might decode to wrong bytes or
	// end differently, and the expected message would no longer fit.
	corrupt[corrupt.size() / 2] ^= 0x55;
	write_file(dir.file("corrupt"), corrupt);
	write_file(dir.file("other"), compress(other, "data"));
	write_file(dir.file("text"), "plain text, not compressed at all\n");
	ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);

	struct row {
		std::string operand;
		std::string err;
	};
	// A directory can be opened for reading and fails only at the first read, hence a read error
	// instead of a failure to open.
	const row rows[] = {
		{ "corrupt", prefix + "corrupt: File is corrupt\n" },
		{ "other", prefix + "other: File format not recognized\n" },
		{ "text", prefix + "text: File format not recognized\n" },
		{ "dir", prefix + "dir: Error reading input file: Is a directory\n" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(rw.operand);
		const run_result r = run(spec_for(d, { rw.operand }, dir.path));
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, rw.err);
		// Data from before the damaged byte may already have been written, so the output is
		// checked only for inputs that fail at once.
		if (rw.operand != "corrupt") {
			EXPECT_EQ(r.out, "");
		}
	}

	run_spec launch = spec_for(d, {});
	launch.stdin_kind = input_kind::closed;
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, prefix + "(stdin): Error reading input file: Bad file descriptor\n");
	EXPECT_EQ(r.out, "");
}

TEST_P(decoders_test, one_quiet_keeps_errors_two_silence_them)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	const std::string data = text_data(1000, 11);
	write_file(dir.file("good"), compress(d, data));
	// Fifty bytes are enough for the format to be recognized, so the failure is a missing end and
	// not an unknown format.
	write_file(dir.file("cut"), compress(d, text_data(10000, 12)).substr(0, 50));

	struct row {
		std::vector<std::string> options;
		bool silent;
	};
	// Quiet options add up across short, clustered and long forms: one changes nothing, two or
	// more silence the errors.
	const row rows[] = {
		{ {}, false },
		{ { "-q" }, false },
		{ { "--quiet" }, false },
		{ { "-qq" }, true },
		{ { "-q", "--quiet" }, true },
		{ { "--quiet", "--quiet", "--quiet", "-q" }, true }, // stays at zero
	};
	const std::pair<std::string, std::string> failures[] = {
		{ "missing", "No such file or directory" },
		{ "cut", "Unexpected end of input" },
	};
	for (const row& rw : rows) {
		for (const auto& [bad, reason] : failures) {
			std::vector<std::string> args = rw.options;
			args.insert(args.end(), { "good", bad });
			SCOPED_TRACE(::testing::PrintToString(args));
			const run_result r = run(spec_for(d, args, dir.path));
			EXPECT_EQ(r.exit_status, 1);
			// Only the start is compared, because the truncated file may add some decoded bytes
			// after those of the good one. The good file's output and the status of 1 are the same
			// however quiet the run is.
			EXPECT_TRUE(r.out.compare(0, data.size(), data) == 0);
			if (rw.silent) {
				EXPECT_EQ(r.err, "");
			} else {
				EXPECT_EQ(r.err, std::string(d.name) + ": " + bad + ": " + reason + "\n");
			}
		}
	}
}

TEST_P(decoders_test, ignored_options_change_nothing)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	const std::string data = text_data(9000, 13);
	write_file(dir.file("f"), compress(d, data));

	// Besides the plain spellings, the rows cover clustered letters, unambiguous abbreviations of
	// long options, an operand after "--" and options that follow an operand.
	const std::vector<std::vector<std::string>> cases = {
		{ "-c" },
		{ "-d" },
		{ "-k" },
		{ "-Q" },
		{ "-cdkQ" },
		{ "--stdout" },
		{ "--to-stdout" },
		{ "--decompress" },
		{ "--uncompress" },
		{ "--keep" },
		{ "--no-warn" },
		{ "--std", "--unc" },
		{ "-c", "--", "f" },
		{ "f", "-k", "--keep" },
	};
	// Each row is copied because the operand is added to it, unless the row already places "f"
	// itself.
	for (std::vector<std::string> args : cases) {
		if (std::find(args.begin(), args.end(), "f") == args.end())
			args.push_back("f");
		SCOPED_TRACE(::testing::PrintToString(args));
		const run_result r = run(spec_for(d, args, dir.path));
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == data);
		EXPECT_EQ(read_file(dir.file("f")), compress(d, data));
	}
}

TEST_P(decoders_test, bad_options_end_the_program_before_any_input)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	write_file(dir.file("f"), compress(d, "data"));
	const std::string prefix = std::string(d.name) + ": ";

	struct row {
		std::vector<std::string> args;
		std::string err;
	};
	// Each row with a usable operand names a valid file, so the empty output shows that the whole
	// command line is parsed first, even when the file comes before the bad option. The messages
	// are worded as GNU getopt_long words them.
	const row rows[] = {
		// -M takes an argument but has no effect other than ending the run.
		{ { "-M", "100", "f" }, "" },
		{ { "-M100", "f" }, "" },
		{ { "f", "-M", "1GiB" }, "" },
		{ { "-qq", "-M", "5", "f" }, "" },
		{ { "f", "-M" }, prefix + "option requires an argument -- 'M'\n" },
		{ { "--memlimit=5", "f" }, prefix + "unrecognized option '--memlimit=5'\n" },
		{ { "-x", "f" }, prefix + "invalid option -- 'x'\n" },
		{ { "--bogus", "f" }, prefix + "unrecognized option '--bogus'\n" },
		{ { "--keep=yes", "f" }, prefix + "option '--keep' doesn't allow an argument\n" },
		// The parser complains even when errors are silenced.
		{ { "-qq", "-x", "f" }, prefix + "invalid option -- 'x'\n" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(::testing::PrintToString(rw.args));
		const run_result r = run(spec_for(d, rw.args, dir.path));
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, rw.err);
		EXPECT_EQ(r.out, "");
	}
}

TEST_P(decoders_test, help_and_version_texts)
{
	const decoder& d = GetParam();
	// The library version is the one this test runs with, so the test and the programs must use
	// the same liblzma.
	const std::string version = std::string(d.name) + " (QK Tools) " QK_PACKAGE_VERSION "\nliblzma "
			+ lzma_version_string() + "\n";

	struct row {
		std::string argv0;
		std::vector<std::string> args;
		std::string out;
	};
	const row rows[] = {
		{ d.name, { "--help" }, help_text(d, d.name) },
		// The usage line names the program as it was started; the version
		// line keeps the program's own name.
		{ "unpack", { "-h" }, help_text(d, "unpack") },
		{ "/no/such/dir/unpack", { "--he" }, help_text(d, "/no/such/dir/unpack") },
		{ "unpack", { "-V" }, version },
		{ d.name, { "--version" }, version },
		// Options act at once, in order: no file is read after them.
		{ d.name, { "-V", "-h", "missing" }, version },
		{ d.name, { "missing", "-h", "-V" }, help_text(d, d.name) },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(rw.argv0 + " " + ::testing::PrintToString(rw.args));
		run_spec launch = spec_for(d, rw.args);
		// Only the reported name changes; the binary started is still the decoder's own, so the
		// path in argv0 need not exist.
		launch.argv0 = rw.argv0;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, rw.out);
	}
}

TEST_P(decoders_test, failed_write_to_standard_output)
{
	const decoder& d = GetParam();
	scratch_dir dir;
	write_file(dir.file("small"), compress(d, text_data(100, 14)));
	write_file(dir.file("large"), compress(d, text_data(200000, 15)));
	const std::string prefix = std::string(d.name) + ": ";

	struct row {
		std::vector<std::string> args;
		std::string err;
	};
	// The message tells when the failure was noticed: 100 bytes wait in the buffer until the
	// close, while 200000 overflow it and fail during decoding. Two quiets drop the message but
	// not the failing status.
	const row rows[] = {
		// Output that stays in the stdio buffer fails only when it is closed.
		{ { "small" }, prefix + "Writing to standard output failed: No space left on device\n" },
		{ { "-q", "small" }, prefix + "Writing to standard output failed: No space left on device\n" },
		{ { "-qq", "small" }, "" },
		{ { "large" }, prefix + "Cannot write to standard output: No space left on device\n" },
		{ { "-qq", "large" }, "" },
		{ { "--help" }, prefix + "Writing to standard output failed: No space left on device\n" },
		{ { "-V" }, prefix + "Writing to standard output failed: No space left on device\n" },
		{ { "-qq", "-V" }, "" },
	};
	for (const row& rw : rows) {
		SCOPED_TRACE(::testing::PrintToString(rw.args));
		run_spec launch = spec_for(d, rw.args, dir.path);
		// Writes to this Linux device fail with "No space left on device", which gives a full disk
		// without filling one.
		launch.stdout_path = "/dev/full";
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, rw.err);
	}
}

} // namespace
