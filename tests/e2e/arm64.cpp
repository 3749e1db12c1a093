// SPDX-License-Identifier: MIT
// The ARM64 branch converter: in custom chains, in the chain text and the
// listing, decoded by qk and by qkunpack; its option string and its option
// name follow the rules of the other branch converters.

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <sstream>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"

using namespace qktest;

namespace {

/// Little-endian words that look like ARM64 code: calls (BL) and page
/// addresses (ADRP) among other instructions, which is what the converter
/// rewrites.
std::string arm64_code(size_t words, uint32_t seed)
{
	std::string out;
	uint32_t x = seed * 2654435761U + 1;
	for (size_t i = 0; i < words; ++i) {
		x = x * 1103515245U + 12345U;
		uint32_t w;
		switch ((x >> 16) % 4) {
		case 0:
			w = 0x94000000U | ((x >> 4) & 0xFFFU); // BL to a nearby function
			break;
		case 1:
			w = 0x90000000U | ((x >> 8) & 0x1FU) | (((x >> 13) & 0x3U) << 5); // ADRP
			break;
		case 2:
			w = 0xD65F03C0U; // RET
			break;
		default:
			w = 0xD503201FU; // NOP
			break;
		}
		for (int b = 0; b < 4; ++b)
			out += static_cast<char>((w >> (8 * b)) & 0xFF);
	}
	return out;
}

/// The filters of the first block of a .qk file as liblzma decodes its header
/// ("id" or "id:start" each), or "unreadable".
std::string first_block_filters(const std::string& file)
{
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
	lzma_stream_flags flags;
	if (file.size() < 13 || lzma_stream_header_decode(&flags, bytes) != LZMA_OK)
		return "unreadable";
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block = {};
	block.version = 1;
	block.check = flags.check;
	block.filters = filters;
	block.header_size = lzma_block_header_size_decode(bytes[12]);
	if (file.size() < 12 + block.header_size
			|| lzma_block_header_decode(&block, nullptr, bytes + 12) != LZMA_OK)
		return "unreadable";
	std::string text;
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
		text += (i == 0 ? "" : " ") + std::to_string(filters[i].id);
		if (filters[i].id == LZMA_FILTER_ARM64 && filters[i].options != nullptr)
			text += ":" + std::to_string(static_cast<lzma_options_bcj*>(filters[i].options)->start_offset);
		free(filters[i].options);
	}
	return text;
}

/// The chain text of LZMA2 at preset 1, as -vv shows it.
const std::string lzma2_preset1 = "--lzma2=dict=1MiB,lc=3,lp=0,pb=2,mode=fast,nice=128,mf=hc4,depth=8";

run_spec qkunpack_case(std::vector<std::string> args)
{
	return program_case(QKUNPACK_BIN, "qkunpack", std::move(args));
}

} // namespace

// A file compressed with the converter is replaced by a .qk file whose block
// header names it (10 is ARM64, 33 LZMA2, 3 delta; a start offset of 0 is not
// stored); qk, qkunpack and liblzma decode
// it to the original, with and without threads and from standard input.
TEST(Arm64, RoundTripsThroughQkAndQkunpack)
{
	const std::string code = arm64_code(30000, 1) + text_data(5000, 1);
	const struct {
		std::vector<std::string> options;
		std::string filters;
	} cases[] = {
		{ { "--arm64", "--lzma2=preset=1" }, "10 33" },
		{ { "--arm64=start=4096", "--lzma2" }, "10:4096 33" },
		{ { "-T2", "--arm64", "--lzma2=preset=1" }, "10 33" },
		{ { "--delta=dist=4", "--arm64=start=64", "--lzma2=preset=0" }, "3 10:64 33" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.options));
		scratch_dir dir;
		write_file(dir.file("prog"), code);
		check_case(qk_case(with(c.options, { "prog" })),
				{ 0, "", "", { { "prog", absent() }, { "prog.qk", qk_of(code) } } }, &dir);
		const std::string packed = read_file(dir.file("prog.qk"));
		EXPECT_EQ(first_block_filters(packed), c.filters);

		check_case(qkunpack_case({ "prog.qk" }), { 0, code }, &dir);
		check_case(with_stdin(qkunpack_case({}), packed), { 0, code });
		check_case(qk_case({ "-d", "prog.qk" }), { 0, "", "", { { "prog", code }, { "prog.qk", absent() } } },
				&dir);

		const run_result r = check_case(with_stdin(qk_case(with({ "-c" }, c.options)), code), { 0, qk_of(code) });
		EXPECT_EQ(first_block_filters(r.out), c.filters);
	}
}

// A raw stream has no header: both sides name the chain. The converter does
// change the data, so that LZMA2 alone would not give it back.
TEST(Arm64, RawStreamNeedsTheSameChain)
{
	const std::string code = arm64_code(20000, 2);
	const std::vector<std::string> chain = { "--format=raw", "--arm64", "--lzma2=preset=1" };
	const run_result r = check_case(with_stdin(qk_case(with({ "-c" }, chain)), code), { 0, anything() });

	lzma_options_lzma lzma;
	ASSERT_FALSE(lzma_lzma_preset(&lzma, 1));
	const lzma_filter arm64_lzma2[] = { { LZMA_FILTER_ARM64, nullptr }, { LZMA_FILTER_LZMA2, &lzma },
		{ LZMA_VLI_UNKNOWN, nullptr } };
	const lzma_filter lzma2_only[] = { { LZMA_FILTER_LZMA2, &lzma }, { LZMA_VLI_UNKNOWN, nullptr } };
	std::string out;
	EXPECT_TRUE(raw_decompress(r.out, arm64_lzma2, &out) && out == code);
	EXPECT_TRUE(raw_decompress(r.out, lzma2_only, &out) && out != code);

	check_case(with_stdin(qk_case(with({ "-dc" }, chain)), r.out), { 0, code });
}

// The chain text names the converter as its option does, with the start
// offset only when it is not 0; typed back, it gives the same chain and the
// same compressed bytes.
TEST(Arm64, ChainTextReparses)
{
	const std::string code = arm64_code(5000, 3);
	const struct {
		std::vector<std::string> options;
		std::string chain;
	} cases[] = {
		{ { "--arm64", "--lzma2=preset=1" }, "--arm64 " + lzma2_preset1 },
		{ { "--arm64=start=0", "--lzma2=preset=1" }, "--arm64 " + lzma2_preset1 },
		{ { "--arm64=start=1MiB", "--lzma2=preset=1" }, "--arm64=start=1048576 " + lzma2_preset1 },
		{ { "--arm", "--arm64=start=8", "--lzma2=preset=1" }, "--arm --arm64=start=8 " + lzma2_preset1 },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.options));
		const std::string shown = "qk: Filter chain: " + c.chain + "\n...";
		const run_result first = check_case(with_stdin(qk_case(with({ "-vv", "-c" }, c.options)), code),
				{ 0, qk_of(code), glob(shown) });

		std::istringstream words(c.chain);
		std::vector<std::string> again = { "-vv", "-c" };
		for (std::string w; words >> w;)
			again.push_back(w);
		check_case(with_stdin(qk_case(again), code), { 0, first.out, glob(shown) });
	}
}

// The listing shows the chain of each block at debug level, in both styles.
TEST(Arm64, ListShowsTheFilter)
{
	scratch_dir dir;
	const std::string code = arm64_code(5000, 4);
	write_file(dir.file("prog"), code);
	check_case(qk_case({ "-k", "--arm64=start=4096", "--lzma2=preset=1", "prog" }),
			{ 0, "", "", { { "prog.qk", qk_of(code) } } }, &dir);

	const std::string filters = "--arm64=start=4096 --lzma2=dict=1MiB";
	const run_result human = check_case(qk_case({ "-lvv", "prog.qk" }), { 0, anything() }, &dir);
	EXPECT_NE(human.out.find("  " + filters + "\n  Memory needed:"), std::string::npos) << human.out;
	const run_result robot = check_case(qk_case({ "-lvv", "--robot", "prog.qk" }), { 0, anything() }, &dir);
	EXPECT_NE(robot.out.find("\t" + filters + "\nsummary\t"), std::string::npos) << robot.out;
}

// liblzma takes only start offsets that suit the converter's instructions
// (4 bytes for ARM64, as for ARM); the option string takes any 32-bit
// number, so a bad one fails the file, in either direction, and nothing is
// lost.
TEST(Arm64, StartOffsetIsCheckedLikeTheOtherConverters)
{
	const std::string code = arm64_code(3000, 5);
	const struct {
		const char* option;
		bool accepted;
	} cases[] = {
		{ "--arm64=start=2", false },
		{ "--arm=start=2", false },
		{ "--arm64=start=4", true },
		{ "--arm64=start=4294967292", true },
		{ "--armthumb=start=2", true },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.option);
		scratch_dir dir;
		write_file(dir.file("prog"), code);
		if (c.accepted)
			check_case(qk_case({ c.option, "--lzma2=preset=1", "prog" }),
					{ 0, "", "", { { "prog", absent() }, { "prog.qk", qk_of(code) } } }, &dir);
		else
			check_case(qk_case({ c.option, "--lzma2=preset=1", "prog" }),
					{ 1, "", "qk: prog: Unsupported options\n", { { "prog", code }, { "prog.qk", absent() } } },
					&dir);
	}

	// Decoding a raw stream with such an offset fails the same way.
	scratch_dir dir;
	write_file(dir.file("prog.raw"), "any bytes");
	check_case(qk_case({ "-d", "--format=raw", "--suffix=.raw", "--arm64=start=6", "--lzma2", "prog.raw" }),
			{ 1, "", "qk: prog.raw: Unsupported options\n", { { "prog.raw", "any bytes" }, { "prog", absent() } } },
			&dir);
}

// The option's name abbreviates by the parser's rule, it may come from the
// environment, and every mistake in it ends the run before any file is
// touched.
TEST(Arm64, OptionParsing)
{
	const std::string try_help = "qk: Try `qk --help' for more information.\n";
	const std::string code = arm64_code(1000, 6);
	const struct {
		std::vector<std::string> args;
		std::vector<std::pair<std::string, std::string>> env;
		std::string chain; // empty: the run fails
		std::string err;
	} cases[] = {
		// --arm6 abbreviates only --arm64; --arm is itself an option.
		{ { "--arm6", "--lzma2=preset=1" }, {}, "--arm64 " + lzma2_preset1, "" },
		{ { "--arm6=start=16", "--lzma2=preset=1" }, {}, "--arm64=start=16 " + lzma2_preset1, "" },
		{ { "--arm", "--lzma2=preset=1" }, {}, "--arm " + lzma2_preset1, "" },
		{ { "--armt", "--lzma2=preset=1" }, {}, "--armthumb " + lzma2_preset1, "" },
		{ { "--lzma2=preset=1" }, { { "QK_OPT", "--arm64=start=32" } },
				"--arm64=start=32 " + lzma2_preset1, "" },
		{ { "--lzma2=preset=1" }, { { "QK_DEFAULTS", "--arm64" }, { "QK_OPT", "--x86" } },
				"--arm64 --x86 " + lzma2_preset1, "" },
		{ { "--ar" }, {}, "",
				"qk: option '--ar' is ambiguous; possibilities: '--arm' '--armthumb' '--arm64'\n" + try_help },
		{ { "--arm64=start=4294967296" }, {}, "",
				"qk: Value of the option `start' must be in the range [0, 4294967295]\n" },
		{ { "--arm64=start" }, {}, "",
				"qk: start: Options must be `name=value' pairs separated with commas\n" },
		{ { "--arm64=dist=4" }, {}, "", "qk: dist: Invalid option name\n" },
		{ { "--arm64" }, {}, "", "qk: Filter chain: --arm64\nqk: Unsupported filter chain or filter options\n" },
		{ {}, { { "QK_OPT", "--arm64=start=x" } }, "",
				"qk: x: Value is not a non-negative decimal integer\n" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		scratch_dir dir;
		write_file(dir.file("prog"), code);
		write_file(dir.file("old.qk"), "old");
		// The names first, so that no option takes one as its argument.
		run_spec launch = qk_case(with({ "-vv", "prog", "old.qk" }, c.args));
		launch.env = c.env;
		if (c.chain.empty())
			check_case(launch, { 1, "", c.err, { { "prog", code }, { "old.qk", "old" }, { "prog.qk", absent() } } },
					&dir);
		else
			check_case(launch,
					{ 2, "", glob("qk: Filter chain: " + c.chain + "\n...\nqk: old.qk: File already has `.qk' suffix, skipping\n"),
							{ { "prog", absent() }, { "prog.qk", qk_of(code) }, { "old.qk", "old" } } },
					&dir);
	}
}
