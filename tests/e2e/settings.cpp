// SPDX-License-Identifier: MIT
// Options, environment variables, invocation names, presets, filter chains
// and memory limits, as a user of qk sees them.

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "config.hpp"
#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"

using namespace qktest;

namespace {

/// The chain text that qk shows at debug verbosity when compressing with
/// `args`, or the whole standard error when there is no such line.
std::string chain_of(const std::vector<std::string>& args,
		const std::vector<std::pair<std::string, std::string>>& env = {})
{
	// -vv is what makes qk print the chain, and -c sends the packed data to standard output, so no
	// output file is made. The caller's options come after both.
	std::vector<std::string> all = { "-vv", "-c" };
	all.insert(all.end(), args.begin(), args.end());
	run_spec launch = qk_spec(all);
	launch.env = env;
	const run_result r = run(launch);
	// A fatal ASSERT can't be used in a function that returns a value, so a failed run is recorded
	// here and the text is still returned for the caller to compare.
	EXPECT_EQ(r.exit_status, 0) << r.err;
	const std::string marker = "qk: Filter chain: ";
	// The marker is searched for anywhere in standard error because other messages may surround
	// it. If it is missing, the caller's comparison fails and prints everything qk wrote.
	const size_t pos = r.err.find(marker);
	if (pos == std::string::npos)
		return r.err;
	const size_t start = pos + marker.size();
	// The text ends before the newline. If there is no newline, find gives npos, the count becomes
	// huge, and substr stops at the end of the string.
	return r.err.substr(start, r.err.find('\n', start) - start);
}

/// A size as the chain text writes it.
std::string optstr(uint32_t size)
{
	// The largest unit that divides the size exactly is used, so nothing is rounded: 8388608 gives
	// 8MiB, 1572864 gives 1536KiB and 5000 stays 5000. MiB has to be tested first, since a
	// multiple of it is also a multiple of 1024.
	if (size % (1 << 20) == 0)
		return std::to_string(size >> 20) + "MiB";
	if (size % 1024 == 0)
		return std::to_string(size >> 10) + "KiB";
	return std::to_string(size);
}

// Builds the expected text from liblzma's own preset table instead of fixed strings, so the tests
// follow the library if a preset's values differ between versions. `preset` is a level from 0 to
// 9, optionally ORed with LZMA_PRESET_EXTREME.
std::string preset_chain(uint32_t preset)
{
	lzma_options_lzma opt;
	// lzma_lzma_preset returns true when the preset is unsupported, so false is success.
	EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
	std::ostringstream s;
	// The order of the fields must match qk's output exactly, because callers compare whole
	// strings. A match finder other than hc3 and hc4 is written as bt4, so this suits preset
	// values but not a chain with, say, mf=bt2.
	s << "--lzma2=dict=" << optstr(opt.dict_size) << ",lc=" << opt.lc << ",lp=" << opt.lp
	  << ",pb=" << opt.pb << ",mode=" << (opt.mode == LZMA_MODE_FAST ? "fast" : "normal")
	  << ",nice=" << opt.nice_len << ",mf="
	  << (opt.mf == LZMA_MF_HC3 ? "hc3" : opt.mf == LZMA_MF_HC4 ? "hc4"
								    : "bt4")
	  << ",depth=" << opt.depth;
	return s.str();
}

// Splits at runs of whitespace and drops empty words, which turns a chain text back into separate
// arguments. There is no quoting, so an option that contains a space can't pass through it.
std::vector<std::string> split_words(const std::string& text)
{
	std::istringstream in(text);
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

/// The check ID stored in the stream flags of a .qk file.
int check_of(const std::string& packed)
{
	// The ID is the low four bits of the byte at index 7, so 0x0A there means 10, SHA-256. Input
	// shorter than eight bytes gives -1, which equals no check ID and so fails the comparison
	// instead of reading past the end.
	return packed.size() > 7 ? packed[7] & 0x0F : -1;
}

// Asks liblzma how many bytes an encoder needs with preset 6 and the given dictionary size. Preset
// 6 is also qk's default, so the results are exact thresholds for runs that change nothing but the
// dictionary. `id` selects LZMA2 or LZMA1, whose needs differ.
uint64_t encoder_memusage(uint32_t dict_size, lzma_vli id = LZMA_FILTER_LZMA2)
{
	lzma_options_lzma opt;
	lzma_lzma_preset(&opt, 6);
	opt.dict_size = dict_size;
	// liblzma walks the array until it meets LZMA_VLI_UNKNOWN, so the last entry is required. The
	// options are held by pointer and must outlive the call below.
	const lzma_filter chain[] = { { id, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	return lzma_raw_encoder_memusage(chain);
}

// Unsigned 32-bit like liblzma's dict_size, so products such as 8 * MiB can be passed on without a
// conversion.
constexpr uint32_t MiB = 1 << 20;

} // namespace

// Compares the chain qk reports with the one liblzma's preset table predicts, for different orders
// of presets and filter options.
TEST(Settings, LastPresetWinsAndPresetsDiscardEarlierFilters)
{
	struct chain_case {
		std::vector<std::string> args;
		std::string chain;
	};
	// A later preset drops filters given before it, and a later filter option drops the preset: -e
	// followed by --lzma2 gives plain preset 6. Among presets the last level wins, but -e combines
	// with a level on either side of it. The substr(17) skips `--lzma2=dict=8MiB`, 17 characters,
	// so that only the dictionary differs from preset 6. A start offset of 0 is the default and is
	// left out of the text.
	const chain_case cases[] = {
		{ {}, preset_chain(6) },
		{ { "-9", "-1" }, preset_chain(1) },
		{ { "--best", "--fast" }, preset_chain(0) },
		{ { "--lzma2=preset=1", "-9" }, preset_chain(9) },
		{ { "-9", "--lzma2=preset=1" }, preset_chain(1) },
		{ { "-e", "-6" }, preset_chain(6 | LZMA_PRESET_EXTREME) },
		{ { "-6", "-e" }, preset_chain(6 | LZMA_PRESET_EXTREME) },
		{ { "-e", "--lzma2" }, preset_chain(6) },
		{ { "--delta=dist=4", "--lzma2=preset=0" }, "--delta=dist=4 " + preset_chain(0) },
		{ { "--x86", "--lzma2=dict=1MiB" },
				"--x86 --lzma2=dict=1MiB" + preset_chain(6).substr(17) },
		{ { "--x86=start=16", "--lzma2" }, "--x86=start=16 " + preset_chain(6) },
		{ { "--x86=start=0", "--lzma2" }, "--x86 " + preset_chain(6) },
	};
	for (const chain_case& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		EXPECT_EQ(chain_of(c.args), c.chain);
	}

	// At -v the chain is not shown.
	check_case(with_stdin(qk_case({ "-v", "-c" }), ""), { 0, qk_of(""), "(stdin): 32 B / 0 B > 9.999\n" });
}

// The chain text is itself a list of options that rebuilds the same chain.
TEST(Settings, ChainTextReparses)
{
	// The values are chosen to differ from the defaults and to include sizes of each form, such as
	// 5000 and 4KiB, so that an option lost or rounded in the text would show up in the second
	// pass.
	const std::vector<std::vector<std::string>> chains = {
		{ "--delta=dist=7", "--armthumb=start=64", "--lzma2=preset=2e,lc=1,lp=2,pb=0,mode=fast" },
		{ "--sparc", "--lzma2=dict=5000,nice=5,mf=hc4,depth=33" },
		{ "--powerpc", "--ia64", "--arm", "--lzma2=dict=4KiB,mf=bt2,nice=2" },
	};
	for (const auto& args : chains) {
		SCOPED_TRACE(testing::PrintToString(args));
		const std::string text = chain_of(args);
		// chain_of falls back to the whole standard error when it finds no chain. Requiring a
		// leading `--` stops the test there, before messages are split up and passed to qk as
		// arguments.
		ASSERT_EQ(text.rfind("--", 0), 0u) << text;
		// The second run gets its options from the text alone, so equality means that the text
		// carries each setting it shows and that printing it again is stable.
		EXPECT_EQ(chain_of(split_words(text)), text);
	}
}

// Repeated settings of the same kind override one another, while the different kinds stay
// independent.
TEST(Settings, LastModeFormatAndCheckWin)
{
	scratch_dir dir;
	write_file(dir.file("f"), "some data\n");

	// Three conflicts in one run: sha256 beats crc32, the qk format beats lzma, and -z beats -d.
	// The name f.qk and the check ID read from it below show which ones won.
	run_result r = qk({ "-C", "crc32", "-C", "sha256", "--format=lzma", "--format=qk", "-d", "-z", "-k",
					  "f" },
			dir.path);
	// Stops here on failure, because the checks below need the f.qk that a successful run leaves.
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const std::string packed = read_file(dir.file("f.qk"));
	EXPECT_EQ(check_of(packed), LZMA_CHECK_SHA256);

	struct check_row {
		const char* name;
		int id;
	};
	// The IDs are written out as numbers, not taken from liblzma's constants, and aren't
	// consecutive: 0, 1, 4 and 10.
	for (const check_row& c : { check_row { "none", 0 }, check_row { "crc32", 1 },
			     check_row { "crc64", 4 }, check_row { "sha256", 10 } }) {
		SCOPED_TRACE(c.name);
		// The packed bytes come back in r.out and serve twice: their flags are inspected, then
		// they are fed to -dc to show that qk also reads what it wrote with that check.
		r = check_case(with_stdin(qk_case({ "-c", "-C", c.name }), "checked data"), { 0, qk_of("checked data") });
		EXPECT_EQ(check_of(r.out), c.id);
		check_case(with_stdin(qk_case({ "-dc" }), r.out), { 0, "checked data" });
	}
	// Without -C the check is CRC64.
	r = check_case(with_stdin(qk_case({ "-c" }), "x"), { 0, qk_of("x") });
	// This last run leaves out -C, so the ID it finds is the one qk picks by itself.
	EXPECT_EQ(check_of(r.out), LZMA_CHECK_CRC64);
}

// Runs the ten levels with and without -e, twenty runs in all, and compares the decoded output
// with the input.
TEST(Settings, EveryPresetRoundTrips)
{
	// Text followed by random data gives the encoder both a part that compresses well and one that
	// barely compresses.
	const std::string data = text_data(3000, 5) + qktest::random_data(1000, 5);
	for (int level = 0; level <= 9; ++level) {
		for (bool extreme : { false, true }) {
			std::string preset = "-" + std::to_string(level);
			SCOPED_TRACE(preset + (extreme ? "e" : ""));
			std::vector<std::string> args = { "-c", preset };
			if (extreme)
				args.push_back("-e");
			check_case(with_stdin(qk_case(args), data), { 0, qk_of(data) });
		}
	}
}

// Puts each branch filter in front of LZMA2, then delta alone, delta combined with x86, and LZMA2
// with its own settings. The rows also touch limits: lc=0 with lp=4 reaches the largest allowed
// sum of 4, and nice=3 is the least that hc3 takes.
TEST(Settings, EveryFilterRoundTrips)
{
	const std::string data = qktest::random_data(20000, 9) + text_data(20000, 9);
	const std::vector<std::vector<std::string>> chains = {
		{ "--x86", "--lzma2" },
		{ "--powerpc", "--lzma2" },
		{ "--ia64", "--lzma2" },
		{ "--arm", "--lzma2" },
		{ "--armthumb", "--lzma2" },
		{ "--sparc", "--lzma2" },
		{ "--delta=dist=4", "--lzma2=preset=1" },
		{ "--delta", "--x86=start=4096", "--lzma2=dict=64KiB,lc=0,lp=4,pb=4" },
		{ "--lzma2=mode=fast,mf=hc3,nice=3" },
	};
	for (const auto& chain : chains) {
		SCOPED_TRACE(testing::PrintToString(chain));
		std::vector<std::string> args = { "-c" };
		args.insert(args.end(), chain.begin(), chain.end());
		// The packed bytes are accepted whatever they are. The proof is the next run, where qk
		// must rebuild the data with no filter options, taking the chain from the file itself.
		const run_result r = check_case(with_stdin(qk_case(args), data), { 0, anything() });
		check_case(with_stdin(qk_case({ "-dc" }), r.out), { 0, data });
	}

	// The legacy format with its one LZMA1 filter.
	check_case(with_stdin(qk_case({ "-c", "--format=lzma", "--lzma1=preset=3,lc=4,lp=0" }), data),
			{ 0, decodes_to(alone_decompress, data) });
}

// Raw output has no headers, so nothing in the file says how to decode it. The test therefore
// decodes it twice, once through liblzma with a chain built by hand and once through qk with the
// same options repeated.
TEST(Settings, RawFormatWithACustomChainAndSuffix)
{
	scratch_dir dir;
	const std::string data = text_data(50000, 3);
	write_file(dir.file("f"), data);
	// Kept apart from the file name because the compressing and the decompressing run must use
	// identical settings. The suffix is needed as well: it names f.raw on the way in and is
	// stripped to give f on the way back.
	const std::vector<std::string> chain = { "--format=raw", "--delta=dist=2", "--lzma1=preset=2",
		"--suffix=.raw" };

	std::vector<std::string> args = chain;
	args.push_back("f");
	run_result r = qk(args, dir.path);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "");

	// These structures must mirror the command line: byte-wise delta with distance 2, then LZMA1
	// with preset 2, in that order. The empty initializer zeroes the fields that aren't set here.
	// A different distance would decode without an error but to other bytes.
	lzma_options_delta delta = {};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 2;
	lzma_options_lzma lzma;
	lzma_lzma_preset(&lzma, 2);
	const lzma_filter filters[] = { { LZMA_FILTER_DELTA, &delta }, { LZMA_FILTER_LZMA1, &lzma },
		{ LZMA_VLI_UNKNOWN, nullptr } };
	std::string out;
	ASSERT_TRUE(raw_decompress(read_file(dir.file("f.raw")), filters, &out));
	// Compared inside EXPECT_TRUE so that a mismatch doesn't print both large buffers.
	EXPECT_TRUE(out == data);

	args = chain;
	args.push_back("-d");
	args.push_back("f.raw");
	// Expects f to hold the original data and f.raw to be gone, since -k isn't given.
	check_case(qk_case(args), { 0, "", "", { { "f", data }, { "f.raw", absent() } } }, &dir);

	// A preset in raw mode works but is discouraged.
	check_case(with_stdin(qk_case({ "-c", "--format=raw" }), data),
			{ 0, anything(),
					"qk: Using a preset in raw mode is discouraged.\n"
					"qk: The exact options of the presets may vary between software versions.\n" });
	check_case(with_stdin(qk_case({ "-q", "-c", "--format=raw" }), data), { 0, anything() });
}

// Every settings error ends the run before any file is touched.
TEST(Settings, FatalErrorsBeforeAnyFile)
{
	// One command line and the whole standard error it must produce. Messages are compared
	// exactly, so a second message or a changed word fails the row.
	struct fatal_case {
		std::vector<std::string> args;
		std::string err;
	};
	const std::string try_help = "qk: Try `qk --help' for more information.\n";
	const std::string suffixes = "qk: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).\n";
	// Many rows sit one step outside a range: 4294967296 is 2^32, 18446744073709551616 is 2^64,
	// and 17179869184G is 2^34 times 2^30, which overflows only once the suffix is applied. In
	// dict=1=2 the name ends at the first equals sign and the number at 1, so `=2` is reported as
	// a suffix. The delta rows show that a fifth filter is refused even with -d, and that a chain
	// of delta alone isn't accepted.
	const fatal_case cases[] = {
		{ { "--bogus" }, "qk: unrecognized option '--bogus'\n" + try_help },
		{ { "-S" }, "qk: option requires an argument -- 'S'\n" + try_help },
		{ { "--format=QK" }, "qk: QK: Unknown file format type\n" },
		{ { "-F", "" }, "qk: : Unknown file format type\n" },
		{ { "--check=crc16" }, "qk: crc16: Unsupported integrity check type\n" },
		{ { "--files=missing-list" }, "qk: missing-list: No such file or directory\n" },
		{ { "--files0", "--files" }, "qk: Only one file can be specified with `--files' or `--files0'.\n" },
		{ { "--suffix=" }, "qk: : Invalid filename suffix\n" },
		{ { "--suffix=a/b" }, "qk: a/b: Invalid filename suffix\n" },
		{ { "-T", "-1" }, "qk: -1: Value is not a non-negative decimal integer\n" },
		{ { "-T", "4294967296" }, "qk: Value of the option `threads' must be in the range [0, 4294967295]\n" },
		{ { "-M", "101%" }, "qk: Value of the option `memlimit%' must be in the range [1, 100]\n" },
		{ { "--memlimit-compress=0%" },
				"qk: Value of the option `memlimit-compress%' must be in the range [1, 100]\n" },
		{ { "-M", "5 " }, "qk:  : Invalid multiplier suffix\n" + suffixes },
		{ { "-M", "4mib" }, "qk: mib: Invalid multiplier suffix\n" + suffixes },
		{ { "-M", "1T" }, "qk: T: Invalid multiplier suffix\n" + suffixes },
		{ { "-M", "18446744073709551616" },
				"qk: Value of the option `memlimit' must be in the range [0, 18446744073709551615]\n" },
		{ { "-M", "17179869184G" },
				"qk: Value of the option `memlimit' must be in the range [0, 18446744073709551615]\n" },
		{ { "-M", "MAX" }, "qk: MAX: Value is not a non-negative decimal integer\n" },
		{ { "--lzma2=dict" }, "qk: dict: Options must be `name=value' pairs separated with commas\n" },
		{ { "--lzma2=lc=1,dict=" },
				"qk: lc=1,dict=: Options must be `name=value' pairs separated with commas\n" },
		{ { "--lzma2==5" }, "qk: : Invalid option name\n" },
		{ { "--lzma2=dict=1MiB, lc=2" }, "qk:  lc: Invalid option name\n" },
		{ { "--lzma2=DICT=1MiB" }, "qk: DICT: Invalid option name\n" },
		{ { "--lzma2=mode=Fast" }, "qk: Fast: Invalid option value\n" },
		{ { "--lzma2=dict=1=2" }, "qk: =2: Invalid multiplier suffix\n" + suffixes },
		{ { "--lzma2=dict=4095" },
				"qk: Value of the option `dict' must be in the range [4096, 1610612736]\n" },
		{ { "--lzma2=lc=4,lp=1" }, "qk: The sum of lc and lp must not exceed 4\n" },
		{ { "--lzma2=mf=hc4,nice=3" }, "qk: The selected match finder requires at least nice=4\n" },
		{ { "--lzma2=preset=6ee" }, "qk: Unsupported LZMA1/LZMA2 preset: 6ee\n" },
		{ { "--delta=dist=257" }, "qk: Value of the option `dist' must be in the range [1, 256]\n" },
		{ { "--x86=start=4294967296" },
				"qk: Value of the option `start' must be in the range [0, 4294967295]\n" },
		{ { "--delta", "--delta", "--delta", "--delta", "--delta" }, "qk: Maximum number of filters is four\n" },
		{ { "-d", "--delta", "--delta", "--delta", "--delta", "--delta" },
				"qk: Maximum number of filters is four\n" },
		{ { "--format=lzma", "--x86", "--lzma1" }, "qk: The .lzma format supports only the LZMA1 filter\n" },
		{ { "--format=lzma", "--lzma2" }, "qk: The .lzma format supports only the LZMA1 filter\n" },
		{ { "--lzma1" }, "qk: LZMA1 cannot be used with the .qk format\n" },
		{ { "--delta" }, "qk: Unsupported filter chain or filter options\n" },
	};

	// Each row gets a new directory with one plain and one packed file, so whichever direction qk
	// took, it would have something to work on and a change would be noticed.
	for (const fatal_case& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		scratch_dir dir;
		write_file(dir.file("f"), "untouched\n");
		write_file(dir.file("f.qk"), qk_compress("old"));
		// Options after the names, so that none of them takes a name as
		// its argument.
		std::vector<std::string> args = { "f", "f.qk" };
		args.insert(args.end(), c.args.begin(), c.args.end());
		// Both names come first, yet the bad option after them still ends the run, because options
		// are parsed in full before the first operand is opened.
		const run_result r = qk(args, dir.path);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(read_file(dir.file("f")), "untouched\n");
		// Comparing with a second qk_compress call relies on the same input giving the same bytes
		// each time.
		EXPECT_EQ(read_file(dir.file("f.qk")), qk_compress("old"));
		EXPECT_FALSE(file_exists(dir.file("f.qk.qk")));
	}
}

// Options are read from QK_DEFAULTS, then QK_OPT, then the command line, and the usual rule that
// the last one wins settles conflicts. The variables are split at whitespace, so tabs, newlines
// and repeated spaces between words don't matter.
TEST(Settings, EnvironmentVariablesComeBeforeTheCommandLine)
{
	scratch_dir dir;
	write_file(dir.file("from-env"), "must stay\n");

	// QK_OPT after QK_DEFAULTS, the command line after both.
	EXPECT_EQ(chain_of({}, { { "QK_DEFAULTS", "-1" }, { "QK_OPT", "-2" } }), preset_chain(2));
	EXPECT_EQ(chain_of({ "-3" }, { { "QK_OPT", "-9" } }), preset_chain(3));
	EXPECT_EQ(chain_of({}, { { "QK_OPT", "\t-e  \n -4 " } }), preset_chain(4 | LZMA_PRESET_EXTREME));

	// -v from one and -q from the other cancel out; words that are not
	// options, file names included, are ignored.
	run_spec launch = qk_spec({ "-c" }, dir.path);
	// The name from-env exists as a file, so if qk took it as an operand it would be packed.
	// Instead the data must come from standard input. An empty standard error shows that -q took
	// back the -v, which would otherwise print a summary line.
	launch.env = { { "QK_DEFAULTS", "-v" }, { "QK_OPT", "-q from-env" } };
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = "data";
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir.file("from-env")), "must stay\n");
	EXPECT_FALSE(file_exists(dir.file("from-env.qk")));

	// Errors in the environment are reported like those of the command line.
	launch = qk_spec({ "-c" }, dir.path);
	// The command line itself is valid here, so the failure can only come from the variable.
	launch.env = { { "QK_OPT", "--format=zip" } };
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: zip: Unknown file format type\n");

	// A list named in the environment outlives the parsing of it.
	write_file(dir.file("list"), "from-env\n");
	launch = qk_case({ "-k" });
	// The file list is opened while the variable is parsed but read later, when the operands are
	// processed. Its one line names from-env, and -k keeps that source.
	launch.env = { { "QK_OPT", "--files=list" } };
	check_case(launch, { 0, "", "", { { "from-env.qk", qk_of("must stay\n") } } }, &dir);
}

// The name qk is started under picks the mode, the format and whether output goes to standard
// output, as if the matching options had been given.
TEST(Settings, InvocationNames)
{
	const std::string data = "named data\n";
	struct name_case {
		const char* argv0;
		const char* input;  // file given as the operand
		const char* output; // file expected afterwards, or "-" for standard output
		bool source_kept;
	};
	// The known names are matched inside a longer one, so xunlzma-5 acts as unlzma and
	// my-qkcat.real as qkcat. Names that write to standard output keep the source, and the others
	// remove it.
	const name_case cases[] = {
		{ "unqk", "f.qk", "f", false },
		{ "qkcat", "f.qk", "-", true },
		{ "lzcat", "f.lzma", "-", true },
		{ "unlzma", "f.lzma", "f", false },
		{ "lzma", "f", "f.lzma", false },
		{ "xunlzma-5", "f.lzma", "f", false },
		{ "my-qkcat.real", "f.qk", "-", true },
		{ "qk", "f", "f.qk", false },
	};
	for (const name_case& c : cases) {
		SCOPED_TRACE(c.argv0);
		scratch_dir dir;
		write_file(dir.file("f"), data);
		write_file(dir.file("f.qk"), qk_compress(data));
		write_file(dir.file("f.lzma"), alone_compress(data));
		// The plain file and both packed files are created first, then those in the way are
		// removed. A row that reads f.qk or f.lzma loses f, its likely output, and a row that
		// reads f loses its expected output. No run then stops because its target already exists.
		if (std::string(c.input) != "f")
			unlink(dir.file("f").c_str());
		if (std::string(c.output) == "f.lzma" || std::string(c.output) == "f.qk")
			unlink(dir.file(c.output).c_str());

		run_spec launch = qk_case({ c.input });
		launch.argv0 = c.argv0;
		// With a file as output, standard output must stay empty. With `-` it must carry the data,
		// and no file entry is added for the output.
		const std::string output = c.output;
		expectation want(0, output == "-" ? content(data) : content(""));
		want.files.push_back({ c.input, c.source_kept ? anything() : absent() });
		if (output == "f.lzma")
			want.files.push_back({ output, decodes_to(alone_decompress, data) });
		else if (output == "f.qk")
			want.files.push_back({ output, qk_of(data) });
		else if (output != "-")
			want.files.push_back({ output, data });
		check_case(launch, want, &dir);
	}

	// Options override what the name implies.
	run_spec launch = with_stdin(qk_case({ "-z", "-c" }), data);
	// The name unqk alone would mean decompression. The explicit -z has to win, since plain text
	// isn't valid packed input.
	launch.argv0 = "unqk";
	check_case(launch, { 0, qk_of(data) });
}

// When the compression limit is too low, qk lowers the dictionary to whole MiB sizes until the
// encoder fits, and tells the user. The rows check the exact byte where a size fits, the cases
// where shrinking isn't allowed or can't help, and the messages for each.
TEST(Settings, MemoryLimitFitting)
{
	// Limits are set exactly at what liblzma says a dictionary needs.
	struct fit_case {
		const char* name;
		std::vector<std::string> chain;
		// In bytes and passed without a suffix, so a row can sit one byte above or below a
		// threshold.
		uint64_t limit;
		std::string err;
		int status;
	};
	const uint64_t at_8 = encoder_memusage(8 * MiB);
	const uint64_t at_5 = encoder_memusage(5 * MiB);
	const uint64_t at_1 = encoder_memusage(1 * MiB);
	const uint64_t at_1_5 = encoder_memusage(MiB + MiB / 2);
	const uint64_t at_half = encoder_memusage(MiB / 2);
	const std::string too_low = "qk: Memory usage limit is too low for the given filter setup.\n";
	// Builds the error line. `usage` is what the last chain tried would need, so it reflects the
	// shrunken dictionary when qk has tried to shrink, and the original one when it hasn't.
	auto needed = [](uint64_t usage, uint64_t limit) {
		return "qk: " + std::to_string(mib_up(usage)) + " MiB of memory is required. The limit is "
				+ std::to_string(mib_up(limit)) + " MiB.\n";
	};
	// Builds the notice about shrinking. The sizes are whole MiB rounded down, so going from 1.5
	// MiB to 1 MiB reads as from 1 MiB to 1 MiB.
	auto adjusted = [](char lzma, uint32_t from, uint32_t to, uint64_t limit) {
		return std::string("qk: Adjusted LZMA") + lzma + " dictionary size from " + std::to_string(from)
				+ " MiB to " + std::to_string(to) + " MiB to not exceed the memory usage limit of "
				+ std::to_string(mib_up(limit)) + " MiB\n";
	};
	// The default dictionary is 8 MiB, so at_5 stops the search at 5. One byte less than at_1
	// fails even at 1 MiB, and the error then quotes at_1. With --no-adjust or the raw format
	// there is no search and the error quotes at_8. In the delta row, the 4096 extra bytes leave
	// room for the delta filter's own memory. -q in the raw row hides the warning about presets,
	// but not the error.
	const fit_case cases[] = {
		{ "equal usage fits", {}, at_8, "", 0 },
		{ "shrunk in 1 MiB steps", {}, at_5, adjusted('2', 8, 5, at_5), 0 },
		{ "just below a step", {}, at_5 + 1, adjusted('2', 8, 5, at_5 + 1), 0 },
		{ "1.5 MiB is first tried as 1 MiB", { "--lzma2=dict=1536KiB" }, at_1_5 - 1,
				adjusted('2', 1, 1, at_1_5 - 1), 0 },
		{ "nothing of at least 1 MiB fits", {}, at_1 - 1, too_low + needed(at_1, at_1 - 1), 1 },
		{ "a dictionary below 1 MiB cannot shrink", { "--lzma2=dict=512KiB" }, at_half - 1,
				too_low + needed(at_half, at_half - 1), 1 },
		{ "--no-adjust", { "--no-adjust" }, at_5, too_low + needed(at_8, at_5), 1 },
		{ "raw format", { "--format=raw", "-q" }, at_5, too_low + needed(at_8, at_5), 1 },
		{ "the LZMA filter after a delta filter is shrunk",
				{ "--delta", "--lzma2" }, at_5 + 4096, adjusted('2', 8, 5, at_5 + 4096), 0 },
	};
	for (const fit_case& c : cases) {
		SCOPED_TRACE(c.name);
		// The limit goes first and the row's own options after it. An empty chain leaves the
		// default preset in force.
		std::vector<std::string> args = { "-c", "--memlimit-compress=" + std::to_string(c.limit) };
		args.insert(args.end(), c.chain.begin(), c.chain.end());
		// Raw output has no container that qk_of could check, so it is told apart from the other
		// formats when the expectation is built.
		const bool raw = std::find(c.chain.begin(), c.chain.end(), "--format=raw") != c.chain.end();
		check_case(with_stdin(qk_case(args), "fitted data"),
				{ c.status, c.status != 0 ? content("") : raw ? anything()
									      : qk_of("fitted data"),
						c.err });
	}

	// The notice is not a warning: -q hides it and the status stays 0.
	check_case(with_stdin(qk_case({ "-q", "-c", "--memlimit-compress=" + std::to_string(at_5) }), "x"),
			{ 0, qk_of("x") });

	// The legacy format shrinks its LZMA1 filter.
	const uint64_t lzma1_at_4 = encoder_memusage(4 * MiB, LZMA_FILTER_LZMA1);
	// The threshold is taken for LZMA1, because LZMA2 needs a different amount and its figure
	// would not sit exactly at 4 MiB.
	check_case(with_stdin(qk_case({ "-c", "--format=lzma", "--memlimit-compress=" + std::to_string(lzma1_at_4) }),
				   "x"),
			{ 0, decodes_to(alone_decompress, "x"), adjusted('1', 8, 4, lzma1_at_4) });

	// A limit below 1 MiB is shown in bytes.
	check_case(with_stdin(qk_case({ "-c", "--memlimit-compress=1000" }), "x"),
			{ 1, "",
					too_low + "qk: " + std::to_string(mib_up(at_1))
							+ " MiB of memory is required. The limit is 1000 B.\n" });
}

// Checks the human and the --robot form of the report. A limit that is unset or set to max reads
// Disabled to a human.
TEST(Settings, InfoMemory)
{
	// The amount of RAM is asked from liblzma on the machine that runs the test, so nothing here
	// depends on its size. 50% must come out as half of it, rounded down.
	const uint64_t ram = lzma_physmem();
	const uint64_t half = ram / 2;
	auto line = [](const char* label, uint64_t v) {
		return std::string(label) + " " + std::to_string(mib_up(v)) + " MiB (" + std::to_string(v) + " B)\n";
	};
	// The operand names no existing file, and status 0 with no error shows that the report ends
	// the run before operands are opened.
	check_case(qk_case({ "--memlimit-compress=50%", "--info-memory", "file-not-looked-at" }),
			{ 0, line("Total amount of physical memory (RAM): ", ram) + line("Memory usage limit for compression:    ", half) + "Memory usage limit for decompression:   Disabled\n" });
	// Robot output is one line with three tab-separated values: RAM, the compression limit and the
	// decompression limit, in plain bytes. -M sets both limits, and the later
	// --memlimit-decompress=0 replaces just the second.
	check_case(qk_case({ "--robot", "-M", "1GiB", "--memlimit-decompress=0", "--info-memory" }),
			{ 0, std::to_string(ram) + "\t1073741824\t0\n" });
	// Here max appears as the largest 64-bit value, 2^64 - 1, where the human form says Disabled.
	check_case(qk_case({ "--robot", "-M", "max", "--info-memory" }),
			{ 0, std::to_string(ram) + "\t18446744073709551615\t18446744073709551615\n" });
	check_case(qk_case({ "-M", "max", "--info-memory" }),
			{ 0, line("Total amount of physical memory (RAM): ", ram) + "Memory usage limit for compression:     Disabled\n"
										    "Memory usage limit for decompression:   Disabled\n" });
}

TEST(Settings, Version)
{
	// The release is the build's; its number is worked out here, in
	// liblzma's encoding, with stability 2 for a stable release.
	unsigned major = 0, minor = 0, patch = 0;
	// All three numbers have to be read, or the encoded number below would be built from zeros.
	ASSERT_EQ(sscanf(QK_PACKAGE_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
	// Each field has its own decimal places: 1.2.3 would give 10000000 + 20000 + 30 + 2 =
	// 10020032.
	const unsigned number = major * 10000000 + minor * 10000 + patch * 10 + 2;
	const std::string human = std::string("qk (QK Tools) " QK_PACKAGE_VERSION "\nliblzma ") + lzma_version_string() + "\n";
	const std::string robot = "QK_VERSION=" + std::to_string(number) + "\nLIBLZMA_VERSION="
			+ std::to_string(lzma_version_number()) + "\n";
	check_case(qk_case({ "--version" }), { 0, human });
	// --version prints and exits as soon as it is parsed, so --robot after it has no effect. For
	// the same reason --bogus in the last run is never reported, and -qq doesn't silence the text.
	check_case(qk_case({ "-V", "--robot" }), { 0, human });
	check_case(qk_case({ "--robot", "-V" }), { 0, robot });
	check_case(qk_case({ "-qq", "--version", "--bogus" }), { 0, human });
}

TEST(Settings, Help)
{
	// Both help texts end with these lines, so they are written once and compared with the end of
	// each.
	const std::string tail = "  -V, --version       display the version number and exit\n"
				 "\n"
				 "With no FILE, or when FILE is -, read standard input.\n"
				 "\n"
				 "Report bugs to <" QK_BUGREPORT "> (in English or Finnish).\n" QK_PACKAGE_NAME " home page: <" QK_HOMEPAGE ">\n";
	const std::string short_help =
			"Usage: qk [OPTION]... [FILE]...\n"
			"Compress or decompress FILEs in the .qk format.\n"
			"\n"
			"  -z, --compress      force compression\n"
			"  -d, --decompress    force decompression\n"
			"  -t, --test          test compressed file integrity\n"
			"  -l, --list          list information about .qk files\n"
			"  -k, --keep          keep (don't delete) input files\n"
			"  -f, --force         force overwrite of output file and (de)compress links\n"
			"  -c, --stdout        write to standard output and don't delete input files\n"
			"  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
			"                      decompressor memory usage into account before using 7-9!\n"
			"  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
			"                      does not affect decompressor memory requirements\n"
			"  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
			"  -v, --verbose       be verbose; specify twice for even more verbose\n"
			"  -h, --help          display this short help and exit\n"
			"  -H, --long-help     display the long help (lists also the advanced options)\n"
			+ tail;

	scratch_dir dir;
	write_file(dir.file("f"), "not touched");
	// Help wins over the operand: f stays as it was and no f.qk appears.
	check_case(qk_case({ "-h", "f" }), { 0, short_help, "", { { "f", "not touched" }, { "f.qk", absent() } } }, &dir);

	// The long help is checked in parts: its beginning, its end and chosen pieces between them.
	// Text outside those parts can change without failing the test.
	const run_result r = check_case(qk_case({ "--long-help" }), { 0, anything() });
	const std::string& l = r.out;
	EXPECT_EQ(l.rfind("Usage: qk [OPTION]... [FILE]...\nCompress or decompress FILEs in the .qk format.\n\n"
			  "Mandatory arguments to long options are mandatory for short options too.\n\n"
			  " Operation mode:\n\n  -z, --compress",
				  0),
			0u)
			<< l;
	EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
	// Many pieces run across a section heading or from one option to the next, so they also fix
	// the order and the blank lines there, not just the wording.
	for (const char* piece : {
			     "\n\n Operation modifiers:\n\n  -k, --keep",
			     "don't delete input files\n"
			     "  -r, --recursive     operate recursively on directories, never following\n"
			     "                      symbolic links\n"
			     // What the option does with a source that holds more.
			     "      --single-stream decompress only the first stream of each input and\n"
			     "                      ignore what follows it; a source that holds more is\n"
			     "                      kept (not removed), with a warning\n",
			     "to standard output\n"
			     "      --salvage       recover every intact block of a damaged file, fill lost\n"
			     "                      blocks with zeros, report the damage; keep input files\n",
			     "\n      --files0[=FILE] like --files but use the null character as terminator\n"
			     "      --no-sync       do not flush the output file and its directory to storage\n"
			     "                      before removing the input file (faster, less safe)\n\n"
			     " Basic file format and compression options:\n\n  -F, --format=FMT",
			     "`crc32', `crc64' (default), or `sha256'\n  -0 ... -9",
			     "LIMIT is in bytes, % of RAM, or 0 for defaults\n      --no-adjust",
			     "\n\n Custom filter chain for compression (alternative for using presets):\n\n  --lzma1[=OPTS]",
			     "0=automatic (default)\n\n  --x86[=OPTS]",
			     "  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)\n"
			     "  --arm64[=OPTS]      ARM64 BCJ filter\n"
			     "  --sparc[=OPTS]      SPARC BCJ filter\n",
			     "(default=0)\n\n  --delta[=OPTS]",
			     "(1-256; 1)\n\n Other options:\n\n  -q, --quiet",
			     "\n  -Q, --no-warn       make warnings not affect the exit status\n"
			     "      --robot         use machine-parsable messages (useful for scripts)\n"
			     "\n      --info-memory   display the total amount of RAM and the currently active\n"
			     "                      memory usage limits, and exit\n"
			     "  -h, --help          display the short help (lists only the basic options)\n"
			     "  -H, --long-help     display this long help and exit\n  -V, --version",
	     }) {
		EXPECT_NE(l.find(piece), std::string::npos) << piece;
	}
	// The two helps describe -h differently: the short one says `this short help`, the long one
	// `the short help`. Finding the first wording here would mean that the wrong line was printed.
	EXPECT_EQ(l.find("display this short help"), std::string::npos);
}

// Covers what comes from the getopt-style parser: options after operands, shortened long options,
// and the POSIXLY_CORRECT variable.
TEST(Settings, ParserConventions)
{
	scratch_dir dir;
	write_file(dir.file("f.qk"), qk_compress("permuted\n"));

	// Options may follow names, and long options may be abbreviated...
	check_case(qk_case({ "f.qk", "--decomp", "--keep" }), { 0, "", "", { { "f", "permuted\n" } } }, &dir);

	// ...unless POSIXLY_CORRECT asks for options first.
	unlink(dir.file("f").c_str());
	// With the variable set, parsing stops at f.qk and -k becomes a file name. The run therefore
	// reports a missing file and ends with status 1, but still unpacks f.qk and, as no keep option
	// was seen, removes it.
	run_spec launch = qk_case({ "-d", "f.qk", "-k" });
	launch.env = { { "POSIXLY_CORRECT", "1" } };
	check_case(launch,
			{ 1, "", "qk: -k: No such file or directory\n", { { "f.qk", absent() }, { "f", "permuted\n" } } },
			&dir);

	// An ambiguous abbreviation is the parser's complaint; -q hides our hint.
	const run_result r = check_case(qk_case({ "--memlimit-d=1", "--lz" }),
			{ 1, "", glob("...\nqk: Try `qk --help' for more information.\n") });
	// Just the start is compared, because the wording of the list of possibilities belongs to the
	// parser library.
	EXPECT_EQ(r.err.rfind("qk: option '--lz' is ambiguous; possibilities:", 0), 0u) << r.err;
	check_case(qk_case({ "-q", "--bogus" }), { 1, "", "qk: unrecognized option '--bogus'\n" });
}
