// SPDX-License-Identifier: MIT
#include "qk/options.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/helpers.hpp"

#include "common/portkit.hpp"
#include "qk/message.hpp"

namespace {

using qktest::stderr_is;

// Checks the parsers that turn option strings into liblzma's LZMA, delta and BCJ records. Good
// strings are parsed in the test process and the resulting record is compared, then freed by the
// test. Bad strings make the parser exit, so they run in a child process whose status and whole
// message are compared. LZMA records are reduced to lzma_fields, with expected values taken from
// level6 or from liblzma's own presets. The last test closes the circle by printing a filter chain
// and parsing the printed text again.
class OptionsTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// Static storage keeps the name alive after SetUp() returns; the expected messages begin
		// with it.
		static char name[] = "qk";
		static char* argv[] = { name, nullptr };
		portkit_progname_init(argv);
	}
};

// The fields that the option strings can set, compared as one value so that
// a stray change to any other field is caught too.
struct lzma_fields {
	uint32_t dict_size;
	uint32_t lc;
	uint32_t lp;
	uint32_t pb;
	lzma_mode mode;
	uint32_t nice_len;
	lzma_match_finder mf;
	uint32_t depth;

	bool operator==(const lzma_fields& o) const
	{
		return dict_size == o.dict_size && lc == o.lc && lp == o.lp && pb == o.pb
				&& mode == o.mode && nice_len == o.nice_len && mf == o.mf
				&& depth == o.depth;
	}
};

// GoogleTest uses this to print both values when a comparison fails; without it the failure would
// show raw bytes. std::hex stays in force on a stream, so std::dec must follow mf or depth would
// be printed in hexadecimal too.
std::ostream& operator<<(std::ostream& os, const lzma_fields& f)
{
	return os << "{dict " << f.dict_size << ", lc " << f.lc << ", lp " << f.lp << ", pb "
		  << f.pb << ", mode " << f.mode << ", nice " << f.nice_len << ", mf 0x"
		  << std::hex << f.mf << std::dec << ", depth " << f.depth << "}";
}

lzma_fields fields_of(const lzma_options_lzma& o)
{
	// The values are matched to the members by position. Several share the type uint32_t, so an
	// order that differs from the struct's could compile and compare the wrong fields.
	return { o.dict_size, o.lc, o.lp, o.pb, o.mode, o.nice_len, o.mf, o.depth };
}

// The parser hands over an allocated record that the caller must free, so the fields are copied
// out first.
lzma_fields parsed(const char* text)
{
	lzma_options_lzma* const opt = options_lzma(text);
	const lzma_fields f = fields_of(*opt);
	free(opt);
	return f;
}

// liblzma's own view of a preset level, independent of the parser.
lzma_fields preset(uint32_t level)
{
	lzma_options_lzma o;
	// lzma_lzma_preset() returns true on failure, the reverse of the usual sense.
	EXPECT_FALSE(lzma_lzma_preset(&o, level));
	return fields_of(o);
}

// The defaults as the long help documents them.
constexpr lzma_fields level6 = { 8U << 20, 3, 0, 2, LZMA_MODE_NORMAL, 64, LZMA_MF_BT4, 0 };

TEST_F(OptionsTest, LzmaAppliesItemsLeftToRightOverTheDefaultLevel)
{
	// Copies level6 and applies one change, so each row names just the fields that differ and the
	// others must still hold their defaults.
	auto with = [](auto change) {
		lzma_fields f = level6;
		change(f);
		return f;
	};

	struct row {
		const char* text;
		lzma_fields expected;
	};
	// Null, empty text and stray commas give the defaults. A later item overrides an earlier one,
	// and combinations are judged on the final values: "lc=4,lp=1,lc=3" passes through a sum of 5
	// but ends at 3 + 1 = 4, and "nice=2,mf=bt2" is too short for the default bt4 until bt2 is
	// chosen. "dict=max" is 1536 MiB.
	const row rows[] = {
		{ nullptr, level6 },
		{ "", level6 },
		{ ",", level6 },
		{ ",,dict=1MiB,,", with([](lzma_fields& f) { f.dict_size = 1U << 20; }) },
		{ "dict=max", with([](lzma_fields& f) { f.dict_size = 1536U << 20; }) },
		{ "dict=4KiB", with([](lzma_fields& f) { f.dict_size = 4096; }) },
		{ "dict= 4096", with([](lzma_fields& f) { f.dict_size = 4096; }) },
		{ "lc=4,lp=0", with([](lzma_fields& f) { f.lc = 4; }) },
		{ "lc=0,lp=4,pb=4", with([](lzma_fields& f) { f.lc = 0; f.lp = 4; f.pb = 4; }) },
		{ "lc=4,lp=1,lc=3", with([](lzma_fields& f) { f.lp = 1; }) },
		{ "lc=1,lc=2", with([](lzma_fields& f) { f.lc = 2; }) },
		{ "mode=fast", with([](lzma_fields& f) { f.mode = LZMA_MODE_FAST; }) },
		{ "mode=fast,mode=normal", level6 },
		{ "nice=273", with([](lzma_fields& f) { f.nice_len = 273; }) },
		{ "mf=bt2,nice=2", with([](lzma_fields& f) { f.mf = LZMA_MF_BT2; f.nice_len = 2; }) },
		{ "mf=hc3,nice=3", with([](lzma_fields& f) { f.mf = LZMA_MF_HC3; f.nice_len = 3; }) },
		{ "mf=hc4", with([](lzma_fields& f) { f.mf = LZMA_MF_HC4; }) },
		{ "mf=bt3", with([](lzma_fields& f) { f.mf = LZMA_MF_BT3; }) },
		{ "mf=bt4", level6 },
		{ "nice=2,mf=bt2", with([](lzma_fields& f) { f.mf = LZMA_MF_BT2; f.nice_len = 2; }) },
		{ "depth=max", with([](lzma_fields& f) { f.depth = UINT32_MAX; }) },
		{ "depth=4294967295", with([](lzma_fields& f) { f.depth = UINT32_MAX; }) },
		// The text that the filter-chain display prints for the defaults.
		{ "preset=6,dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0", level6 },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.text == nullptr ? "(none)" : r.text);
		EXPECT_EQ(parsed(r.text), r.expected);
	}
}

TEST_F(OptionsTest, LzmaPresetItemReplacesTheWholeRecord)
{
	EXPECT_EQ(parsed("preset=9e"), preset(9 | LZMA_PRESET_EXTREME));
	EXPECT_EQ(parsed("preset=0"), preset(0));
	EXPECT_EQ(parsed("preset=1e"), preset(1 | LZMA_PRESET_EXTREME));

	// A preset overwrites what stands to its left, so dict=1MiB is lost here, while in the next
	// line it comes after the preset and survives.
	EXPECT_EQ(parsed("dict=1MiB,preset=9").dict_size, preset(9).dict_size);
	EXPECT_EQ(parsed("preset=9,dict=1MiB").dict_size, 1U << 20);
	// Level 6 equals the defaults, so a leftover of lc=0 or mode=fast would show up as a
	// difference.
	EXPECT_EQ(parsed("lc=0,mode=fast,preset=6"), level6);
	EXPECT_EQ(parsed("preset=0,preset=9"), preset(9));
}

TEST_F(OptionsTest, LzmaLeavesTheCallersTextAlone)
{
	// A writable array, so that a parser which cut the text at its commas or equals signs would be
	// caught by the comparison instead of writing to a string literal.
	char text[] = "dict=1MiB,lc=2";
	lzma_options_lzma* const opt = options_lzma(text);
	EXPECT_STREQ(text, "dict=1MiB,lc=2");
	EXPECT_EQ(opt->dict_size, 1U << 20);
	EXPECT_EQ(opt->lc, 2U);
	free(opt);
}

TEST_F(OptionsTest, LzmaRejectsBadTextsWithTheirMessage)
{
	// This message quotes the whole option text and not just the faulty item, as the "lc=1,dict"
	// row shows.
	const std::string pairs = ": Options must be `name=value' pairs separated with commas\n";
	const std::string range = "qk: Value of the option `";
	const std::string suffix = ": Invalid multiplier suffix\n"
				   "qk: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).\n";
	struct row {
		const char* text;
		std::string message;
	};
	// Each item splits at its first equals sign, so "mode=fast=1" has the value "fast=1", and in
	// "dict=1=2" the number 1 is followed by the bad suffix "=2". Names and values are
	// case-sensitive, and a space after a comma becomes part of the name. A preset is one digit
	// with at most one "e". The lc and lp sum uses the last values: the long row ends with lc=3
	// and lp=2, which makes 5. "nice=2" alone fails because the default bt4 needs at least 4.
	const row rows[] = {
		{ "dict", "qk: dict" + pairs },
		{ "dict=", "qk: dict=" + pairs },
		{ "lc=1,dict", "qk: lc=1,dict" + pairs },
		{ "lc=1,,dict=,lp=0", "qk: lc=1,,dict=,lp=0" + pairs },
		{ "preset=", "qk: preset=" + pairs },
		{ "DICT=1MiB", "qk: DICT: Invalid option name\n" },
		{ "=5", "qk: : Invalid option name\n" },
		{ "dict=1MiB, lc=2", "qk:  lc: Invalid option name\n" },
		{ "dist=1", "qk: dist: Invalid option name\n" },
		{ "mode=Fast", "qk: Fast: Invalid option value\n" },
		{ "mode=fast=1", "qk: fast=1: Invalid option value\n" },
		{ "mf=bt5", "qk: bt5: Invalid option value\n" },
		{ "dict=1=2", "qk: =2" + suffix },
		{ "dict=1mib", "qk: mib" + suffix },
		{ "dict=-1", "qk: -1: Value is not a non-negative decimal integer\n" },
		{ "dict=4095", range + "dict' must be in the range [4096, 1610612736]\n" },
		{ "dict=2GiB", range + "dict' must be in the range [4096, 1610612736]\n" },
		{ "lc=5", range + "lc' must be in the range [0, 4]\n" },
		{ "lp=5", range + "lp' must be in the range [0, 4]\n" },
		{ "pb=5", range + "pb' must be in the range [0, 4]\n" },
		{ "nice=1", range + "nice' must be in the range [2, 273]\n" },
		{ "nice=274", range + "nice' must be in the range [2, 273]\n" },
		{ "depth=4294967296", range + "depth' must be in the range [0, 4294967295]\n" },
		{ "preset=10", "qk: Unsupported LZMA1/LZMA2 preset: 10\n" },
		{ "preset=e", "qk: Unsupported LZMA1/LZMA2 preset: e\n" },
		{ "preset=6x", "qk: Unsupported LZMA1/LZMA2 preset: 6x\n" },
		{ "preset=6ee", "qk: Unsupported LZMA1/LZMA2 preset: 6ee\n" },
		{ "preset=6E", "qk: Unsupported LZMA1/LZMA2 preset: 6E\n" },
		{ "preset=-1", "qk: Unsupported LZMA1/LZMA2 preset: -1\n" },
		{ "lc=4,lp=1", "qk: The sum of lc and lp must not exceed 4\n" },
		{ "lc=3,lp=3,lc=0,lp=0,lp=2,lc=3", "qk: The sum of lc and lp must not exceed 4\n" },
		{ "mf=hc4,nice=3", "qk: The selected match finder requires at least nice=4\n" },
		{ "nice=2", "qk: The selected match finder requires at least nice=4\n" },
		{ "mf=bt3,nice=2", "qk: The selected match finder requires at least nice=3\n" },
		{ "mf=hc3,nice=2", "qk: The selected match finder requires at least nice=3\n" },
		// The first error met wins: items are parsed before the
		// cross-checks, and the sum before the nice length.
		{ "lc=4,lp=1,nice=1", range + "nice' must be in the range [2, 273]\n" },
		{ "lc=4,lp=1,mf=hc4,nice=3", "qk: The sum of lc and lp must not exceed 4\n" },
		{ "mode=x,dict", "qk: x: Invalid option value\n" },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.text);
		// The parser does not return for these texts, so each row needs a child process of its
		// own.
		EXPECT_EXIT(options_lzma(r.text), ::testing::ExitedWithCode(1),
				stderr_is(r.message));
	}
}

TEST_F(OptionsTest, DeltaDistance)
{
	struct row {
		const char* text;
		uint32_t dist;
	};
	// Without a dist item the distance is 1, and "max" stands for the upper bound, 256.
	const row rows[] = {
		{ nullptr, 1 },
		{ "", 1 },
		{ "dist=1", 1 },
		{ "dist=256", 256 },
		{ "dist=max", 256 },
		{ ",dist=7,", 7 },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.text == nullptr ? "(none)" : r.text);
		lzma_options_delta* const opt = options_delta(r.text);
		EXPECT_EQ(opt->type, LZMA_DELTA_TYPE_BYTE);
		EXPECT_EQ(opt->dist, r.dist);
		free(opt);
	}

	const std::string range = "qk: Value of the option `dist' must be in the range [1, 256]\n";
	// 0 and 257 lie directly outside the accepted range and must be refused, not clamped to 1 or
	// 256.
	EXPECT_EXIT(options_delta("dist=0"), ::testing::ExitedWithCode(1), stderr_is(range));
	EXPECT_EXIT(options_delta("dist=257"), ::testing::ExitedWithCode(1), stderr_is(range));
	// Each filter knows its own names: start is valid for the BCJ filters but unknown here.
	EXPECT_EXIT(options_delta("start=0"), ::testing::ExitedWithCode(1),
			stderr_is("qk: start: Invalid option name\n"));
	EXPECT_EXIT(options_delta("dist"), ::testing::ExitedWithCode(1),
			stderr_is("qk: dist: Options must be `name=value' pairs separated "
				  "with commas\n"));
}

TEST_F(OptionsTest, BcjStartOffset)
{
	struct row {
		const char* text;
		uint32_t start;
	};
	// The offset defaults to 0, covers the full 32-bit range and accepts size suffixes, so 4KiB
	// gives 4096.
	const row rows[] = {
		{ nullptr, 0 },
		{ "", 0 },
		{ "start=0", 0 },
		{ "start=16", 16 },
		{ "start=4294967295", UINT32_MAX },
		{ "start=4KiB", 4096 },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.text == nullptr ? "(none)" : r.text);
		lzma_options_bcj* const opt = options_bcj(r.text);
		EXPECT_EQ(opt->start_offset, r.start);
		free(opt);
	}

	// One more than UINT32_MAX. Cut to 32 bits it would become 0, a valid offset, so the range has
	// to be checked on the wider value.
	EXPECT_EXIT(options_bcj("start=4294967296"), ::testing::ExitedWithCode(1),
			stderr_is("qk: Value of the option `start' must be in the range "
				  "[0, 4294967295]\n"));
	EXPECT_EXIT(options_bcj("dist=1"), ::testing::ExitedWithCode(1),
			stderr_is("qk: dist: Invalid option name\n"));
}

// The filter-chain display prints these same options, so its text, typed
// back as an option, must rebuild the same record.
TEST_F(OptionsTest, DisplayedChainTextParsesBackToTheSameRecords)
{
	// The second text gives each compared field a value other than its default, so a field left
	// out of the display would come back changed. 12345 is not a whole number of KiB, so a display
	// that rounded the size would be noticed.
	const char* const texts[] = {
		"",
		"preset=9e,lc=1,lp=2,pb=0,mode=fast,nice=100,mf=hc4,depth=7,dict=3MiB",
		"dict=4KiB,mf=bt2,nice=2",
		"dict=1536MiB,mf=hc3,nice=273",
		"dict=12345",
	};
	for (const char* text : texts) {
		SCOPED_TRACE(text);
		lzma_options_lzma* const opt = options_lzma(text);
		// 200 and 4096 differ from the defaults 1 and 0; if the display dropped either option, the
		// parsed record would not match.
		lzma_options_delta* const delta = options_delta("dist=200");
		lzma_options_bcj* const bcj = options_bcj("start=4096");
		// liblzma filter arrays end with an LZMA_VLI_UNKNOWN entry. The slicing below relies on
		// the text keeping this order: x86, delta, lzma2.
		const lzma_filter chain[] = {
			{ LZMA_FILTER_X86, bcj },
			{ LZMA_FILTER_DELTA, delta },
			{ LZMA_FILTER_LZMA2, opt },
			{ LZMA_VLI_UNKNOWN, nullptr },
		};
		char buf[512];
		message_filters_to_str(buf, chain, true);

		const std::string shown = buf;
		const std::string x86 = "--x86=";
		// The leading space belongs to the marker, so it is not left at the end of the preceding
		// option's value.
		const std::string delta_opt = " --delta=";
		const std::string lzma2 = " --lzma2=";
		const size_t d = shown.find(delta_opt);
		const size_t l = shown.find(lzma2);
		// These are ASSERTs because the offsets are used in arithmetic next: npos plus the marker
		// length wraps around to a small number and would slice unrelated text.
		ASSERT_EQ(shown.compare(0, x86.size(), x86), 0) << shown;
		ASSERT_NE(d, std::string::npos) << shown;
		ASSERT_NE(l, std::string::npos) << shown;

		// For a text starting "--x86=start=4096 --delta=dist=200 --lzma2=", d is 16 and l is 33.
		// The x86 value is then the 10 characters from 6, the delta value the 8 characters from
		// 25, and the LZMA2 value runs from 42 to the end. Each temporary string lives until its
		// parser call has returned.
		lzma_options_bcj* const bcj2 = options_bcj(shown.substr(x86.size(), d - x86.size()).c_str());
		lzma_options_delta* const delta2 = options_delta(
				shown.substr(d + delta_opt.size(), l - d - delta_opt.size()).c_str());
		lzma_options_lzma* const opt2 = options_lzma(shown.substr(l + lzma2.size()).c_str());
		EXPECT_EQ(bcj2->start_offset, 4096U);
		EXPECT_EQ(delta2->dist, 200U);
		// Compared with the record parsed from the original text, so the table needs no expected
		// values of its own.
		EXPECT_EQ(fields_of(*opt2), fields_of(*opt));

		// Six separate allocations, three from the original options and three from the displayed
		// text, all owned by this loop.
		free(opt2);
		free(delta2);
		free(bcj2);
		free(bcj);
		free(delta);
		free(opt);
	}
}

} // namespace
