// SPDX-License-Identifier: MIT
#include "qk/util.hpp"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helpers.hpp"

#include "common/portkit.hpp"

namespace {

using qktest::stderr_is;

// Checks number parsing, number formatting, bounded appending, allocation wrappers and terminal
// guards against exact results and exact messages. The fixture sets the program name before each
// test, because the expected messages start with "qk: ". Calls that end the program run in a child
// process, which must exit with status 1 and the given text on stderr. Tests that change
// process-wide state, such as the locale or descriptors 0 and 1, put it back themselves.
class UtilTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// Static storage keeps the name and the argument array valid after SetUp returns.
		static char name[] = "qk";
		static char* argv[] = { name, nullptr };
		portkit_progname_init(argv);
	}
};

TEST_F(UtilTest, StrToUint64AcceptsDigitsMaxAndEverySuffixSpelling)
{
	struct row {
		const char* value;
		uint64_t min;
		uint64_t max;
		uint64_t expected;
	};
	// Leading spaces and tabs are skipped, "max" gives the upper limit of the call, and both
	// limits are themselves allowed. A multiplier is k, m or g in either case, followed by
	// nothing, "i", "iB" or "B", and each form is a power of 1024: 4MB is 4 * 1048576 = 4194304,
	// the same as 4MiB.
	const row rows[] = {
		{ "0", 0, UINT64_MAX, 0 },
		{ "007", 0, UINT64_MAX, 7 },
		{ "  5", 0, UINT64_MAX, 5 },
		{ "\t 5", 0, UINT64_MAX, 5 },
		{ "max", 0, 100, 100 },
		{ " \tmax", 3, 42, 42 },
		{ "4096", 4096, 8192, 4096 },
		{ "8192", 4096, 8192, 8192 },
		{ "18446744073709551615", 0, UINT64_MAX, UINT64_MAX },
		{ "1k", 0, UINT64_MAX, 1024 },
		{ "1K", 0, UINT64_MAX, 1024 },
		{ "1Ki", 0, UINT64_MAX, 1024 },
		{ "1KiB", 0, UINT64_MAX, 1024 },
		{ "1kB", 0, UINT64_MAX, 1024 },
		{ "1KB", 0, UINT64_MAX, 1024 },
		{ "4MiB", 0, UINT64_MAX, 4194304 },
		{ "4M", 0, UINT64_MAX, 4194304 },
		{ "4Mi", 0, UINT64_MAX, 4194304 },
		{ "4MB", 0, UINT64_MAX, 4194304 },
		{ "4mB", 0, UINT64_MAX, 4194304 },
		{ "4m", 0, UINT64_MAX, 4194304 },
		{ "2g", 0, UINT64_MAX, 2147483648 },
		{ "2GiB", 0, UINT64_MAX, 2147483648 },
		{ "0G", 0, UINT64_MAX, 0 },
		// The largest multiple of 1 GiB that fits in 64 bits.
		{ "17179869183G", 0, UINT64_MAX, UINT64_C(18446744072635809792) },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.value);
		EXPECT_EQ(str_to_uint64("opt", r.value, r.min, r.max), r.expected);
	}
}

TEST_F(UtilTest, StrToUint64RejectsTextThatIsNotANumber)
{
	struct row {
		const char* value;
		// The part of the value that the message quotes: what remains after the leading blanks, so
		// "  -1" is shown as "-1" and three spaces as nothing.
		const char* shown;
	};
	const row rows[] = {
		{ "", "" },
		{ "-1", "-1" },
		{ "+1", "+1" },
		{ "  -1", "-1" },
		{ "max ", "max " },
		{ "MAX", "MAX" },
		{ "maxi", "maxi" },
		{ "KiB", "KiB" },
		{ "   ", "" },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.value);
		EXPECT_EXIT(str_to_uint64("opt", r.value, 0, UINT64_MAX),
				::testing::ExitedWithCode(1),
				stderr_is(std::string("qk: ") + r.shown
						+ ": Value is not a non-negative decimal integer\n"));
	}
}

TEST_F(UtilTest, StrToUint64RejectsUnknownSuffixesAndListsTheValidOnes)
{
	struct row {
		const char* value;
		// Everything after the last leading digit, blanks included. Parsing stops at the first
		// non-digit, so "1.5M" is the number 1 with the suffix ".5M".
		const char* suffix;
	};
	// Only the first letter may vary in case: 4mB is valid, while 4mib and 4Mb are not.
	const row rows[] = {
		{ "5 ", " " },
		{ "1 K", " K" },
		{ "4mib", "mib" },
		{ "4Mb", "Mb" },
		{ "1kb", "kb" },
		{ "1KIB", "KIB" },
		{ "1KiBB", "KiBB" },
		{ "1iB", "iB" },
		{ "1.5M", ".5M" },
		{ "1T", "T" },
		{ "1=2", "=2" },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.value);
		EXPECT_EXIT(str_to_uint64("opt", r.value, 0, UINT64_MAX),
				::testing::ExitedWithCode(1),
				stderr_is(std::string("qk: ") + r.suffix
						+ ": Invalid multiplier suffix\n"
						  "qk: Valid suffixes are `KiB' (2^10), `MiB' (2^20), "
						  "and `GiB' (2^30).\n"));
	}
}

TEST_F(UtilTest, StrToUint64ReportsOverflowAndOutOfRangeWithTheOptionName)
{
	struct row {
		const char* name;
		const char* value;
		uint64_t min;
		uint64_t max;
		const char* range;
	};
	// Overflow and a plain miss of the range give the same message. Three rows come to exactly
	// 2^64, one past the largest value: 18446744073709551616 itself, 17179869184G as 2^34 * 2^30,
	// and 18014398509481984K as 2^54 * 2^10. The range is compared after multiplying, so 2GiB, or
	// 2147483648, exceeds 1610612736. The percent sign in an option name must come out as plain
	// text.
	const row rows[] = {
		{ "memlimit", "18446744073709551616", 0, UINT64_MAX, "[0, 18446744073709551615]" },
		{ "memlimit", "99999999999999999999", 0, UINT64_MAX, "[0, 18446744073709551615]" },
		{ "memlimit", "17179869184G", 0, UINT64_MAX, "[0, 18446744073709551615]" },
		{ "memlimit", "18014398509481984K", 0, UINT64_MAX, "[0, 18446744073709551615]" },
		{ "dict", "4095", 4096, 1610612736, "[4096, 1610612736]" },
		{ "dict", "2GiB", 4096, 1610612736, "[4096, 1610612736]" },
		{ "memlimit%", "0", 1, 100, "[1, 100]" },
		{ "memlimit%", "101", 1, 100, "[1, 100]" },
		{ "threads", "4294967296", 0, 4294967295, "[0, 4294967295]" },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.value);
		EXPECT_EXIT(str_to_uint64(r.name, r.value, r.min, r.max),
				::testing::ExitedWithCode(1),
				stderr_is(std::string("qk: Value of the option `") + r.name
						+ "' must be in the range " + r.range + "\n"));
	}
}

// Any started MiB counts as a whole one: 1048577 bytes give 2. The last row rules out adding
// 1048575 before dividing, since that sum would wrap around to 1048574 and give 0 instead of 2^44.
TEST_F(UtilTest, RoundUpToMib)
{
	const struct {
		uint64_t bytes;
		uint64_t mib;
	} rows[] = {
		{ 0, 0 },
		{ 1, 1 },
		{ 1048575, 1 },
		{ 1048576, 1 },
		{ 1048577, 2 },
		{ 1572864, 2 },
		{ UINT64_MAX, UINT64_C(1) << 44 },
	};

	for (const auto& r : rows) {
		SCOPED_TRACE(r.bytes);
		EXPECT_EQ(round_up_to_mib(r.bytes), r.mib);
	}
}

TEST_F(UtilTest, Uint64ToStrKeepsEachSlotUntilItIsReused)
{
	// The last argument picks the slot that holds the text. All four results are taken before the
	// first comparison, so a call that wrote into another slot would show up; uint64_to_nicestr
	// takes a slot number in the same way.
	const char* const a = uint64_to_str(0, 0);
	const char* const b = uint64_to_str(1234567, 1);
	const char* const c = uint64_to_str(UINT64_MAX, 2);
	const char* const d = uint64_to_nicestr(10000, NICESTR_B, NICESTR_TIB, true, 3);
	EXPECT_STREQ(a, "0");
	EXPECT_STREQ(b, "1234567");
	EXPECT_STREQ(c, "18446744073709551615");
	EXPECT_STREQ(d, "9.8 KiB (10000 B)");

	// Writing to slot 1 again returns the same address, so the older pointer b now reads "43",
	// while slot 0 keeps its "0".
	EXPECT_STREQ(uint64_to_str(42, 1), "42");
	EXPECT_EQ(uint64_to_str(43, 1), b);
	EXPECT_STREQ(b, "43");
	EXPECT_STREQ(a, "0");
}

TEST_F(UtilTest, Uint64ToNicestr)
{
	struct row {
		uint64_t value;
		// The smallest unit to use, even if the value then rounds to nothing: 9999 bytes with
		// NICESTR_MIB print as "0.0 MiB".
		nicestr_unit min;
		// The largest unit to use; scaling stops there however long the number gets, as in
		// "10240.0 KiB".
		nicestr_unit max;
		// Asks for the exact byte count in parentheses. It has no effect when the result is
		// already in bytes, as the row for 9999 shows.
		bool bytes;
		const char* expected;
	};
	// The unit grows only once the number would pass 9999 B or 9999.9 of a larger unit. So 1048576
	// stays "1024.0 KiB", while 10485760, which is 10240 KiB, becomes "10.0 MiB".
	const row rows[] = {
		{ 0, NICESTR_B, NICESTR_TIB, false, "0 B" },
		{ 9999, NICESTR_B, NICESTR_TIB, false, "9999 B" },
		{ 9999, NICESTR_B, NICESTR_TIB, true, "9999 B" },
		{ 10000, NICESTR_B, NICESTR_TIB, false, "9.8 KiB" },
		{ 10000, NICESTR_B, NICESTR_TIB, true, "9.8 KiB (10000 B)" },
		{ 1048576, NICESTR_B, NICESTR_TIB, false, "1024.0 KiB" },
		{ 10485760, NICESTR_B, NICESTR_TIB, false, "10.0 MiB" },
		// 10239897 B is 9999.899 KiB, 10239898 B is 9999.900390625 KiB.
		{ 10239897, NICESTR_B, NICESTR_TIB, false, "9999.9 KiB" },
		{ 10239898, NICESTR_B, NICESTR_TIB, false, "9.8 MiB" },
		{ UINT64_C(1) << 40, NICESTR_B, NICESTR_TIB, false, "1024.0 GiB" },
		{ UINT64_MAX, NICESTR_B, NICESTR_TIB, false, "16777216.0 TiB" },
		{ UINT64_MAX, NICESTR_B, NICESTR_TIB, true,
				"16777216.0 TiB (18446744073709551615 B)" },
		{ 0, NICESTR_MIB, NICESTR_TIB, false, "0.0 MiB" },
		{ 9999, NICESTR_MIB, NICESTR_TIB, false, "0.0 MiB" },
		{ 524288, NICESTR_MIB, NICESTR_TIB, false, "0.5 MiB" },
		{ 10485760, NICESTR_MIB, NICESTR_TIB, true, "10.0 MiB (10485760 B)" },
		{ 100, NICESTR_KIB, NICESTR_TIB, false, "0.1 KiB" },
		{ 10485760, NICESTR_B, NICESTR_KIB, false, "10240.0 KiB" },
		// With B as the largest unit the whole 64-bit value is shown.
		{ 5000000000, NICESTR_B, NICESTR_B, false, "5000000000 B" },
	};

	for (const row& r : rows) {
		SCOPED_TRACE(r.expected);
		EXPECT_STREQ(uint64_to_nicestr(r.value, r.min, r.max, r.bytes, 0), r.expected);
	}
}

// The process runs in the C locale, so grouping needs a locale that has
// thousand separators. scripts/deps.sh generates these two when it runs as
// root; only a machine where that was impossible skips them.
TEST_F(UtilTest, NumbersCarryTheThousandSeparatorsOfTheLocale)
{
	const struct {
		// Spellings of one locale, tried in order, since systems name it differently.
		std::vector<const char*> names;
		const char* separator;
		const char* grouped;
		const char* max;
		const char* small;
		const char* with_bytes;
		const char* huge;
	} locales[] = {
		{ { "en_US.UTF-8", "en_US.utf8", "en_US" }, ",", "1,234,567", "18,446,744,073,709,551,615",
				"9,999 B", "9,999.9 KiB (10,239,897 B)", "16,777,216.0 TiB" },
		// Separator and decimal point the other way round.
		{ { "de_DE.UTF-8", "de_DE.utf8", "de_DE" }, ".", "1.234.567", "18.446.744.073.709.551.615",
				"9.999 B", "9.999,9 KiB (10.239.897 B)", "16.777.216,0 TiB" },
	};
	// Copied into a string because later setlocale calls may overwrite the text behind the
	// returned pointer.
	const std::string old_locale = setlocale(LC_NUMERIC, nullptr);
	std::vector<std::string> missing;
	for (const auto& l : locales) {
		const char* found = nullptr;
		for (const char* name : l.names) {
			// A locale that loads is not enough: its separator must be the expected one, or the
			// comparisons below would fail because of the system's locale data.
			if (setlocale(LC_NUMERIC, name) != nullptr
					&& strcmp(localeconv()->thousands_sep, l.separator) == 0) {
				found = name;
				break;
			}
		}
		if (found == nullptr) {
			missing.push_back(l.names[0]);
			continue;
		}
		SCOPED_TRACE(found);
		EXPECT_STREQ(uint64_to_str(1234567, 0), l.grouped);
		EXPECT_STREQ(uint64_to_str(UINT64_MAX, 0), l.max);
		EXPECT_STREQ(uint64_to_nicestr(9999, NICESTR_B, NICESTR_TIB, false, 1), l.small);
		EXPECT_STREQ(uint64_to_nicestr(10239897, NICESTR_B, NICESTR_TIB, true, 1), l.with_bytes);
		EXPECT_STREQ(uint64_to_nicestr(UINT64_MAX, NICESTR_B, NICESTR_TIB, false, 1), l.huge);
	}
	// Restored before the skip below, which returns from the test, so later tests see plain digits
	// again. The test is skipped only if both locales are missing; one is enough to run it.
	setlocale(LC_NUMERIC, old_locale.c_str());
	if (missing.size() == std::size(locales))
		GTEST_SKIP() << "no locale with thousand separators (scripts/deps.sh makes them as root)";
}

TEST_F(UtilTest, MySnprintfAdvancesUntilAPieceIsCutThenDropsTheRest)
{
	char buf[8];
	char* pos = buf;
	size_t left = sizeof(buf);

	// pos moves to the terminator, where the next piece starts, and left counts the bytes from
	// there on, terminator included: 8 - 3 = 5.
	my_snprintf(&pos, &left, "%s", "abc");
	EXPECT_EQ(pos, buf + 3);
	EXPECT_EQ(left, 5U);

	// Exactly filling the space but for the terminator still fits.
	my_snprintf(&pos, &left, "%d", 1234);
	EXPECT_EQ(pos, buf + 7);
	EXPECT_EQ(left, 1U);
	EXPECT_STREQ(buf, "abc1234");

	my_snprintf(&pos, &left, "%s", "");
	EXPECT_EQ(pos, buf + 7);
	EXPECT_EQ(left, 1U);

	// One byte is left and it holds the terminator, so the character is cut. left becomes 0, which
	// marks the buffer as closed, and pos stays where it was.
	my_snprintf(&pos, &left, "%c", 'x');
	EXPECT_EQ(pos, buf + 7);
	EXPECT_EQ(left, 0U);
	EXPECT_STREQ(buf, "abc1234");

	my_snprintf(&pos, &left, "%s", "");
	EXPECT_EQ(pos, buf + 7);
	EXPECT_EQ(left, 0U);
}

TEST_F(UtilTest, MySnprintfKeepsTheCutPieceShortAndDropsLaterOnes)
{
	char buf[8];
	char* pos = buf;
	size_t left = sizeof(buf);

	my_snprintf(&pos, &left, "%s", "abc");
	// Five bytes are left, enough for "defg" and the terminator. The cut piece stays in the
	// buffer, but pos still points to its start.
	my_snprintf(&pos, &left, "%s", "defgh");
	EXPECT_EQ(pos, buf + 3);
	EXPECT_EQ(left, 0U);
	EXPECT_STREQ(buf, "abcdefg");

	// With left at 0 nothing may be written; otherwise this "x" would land at pos and overwrite
	// "defg".
	my_snprintf(&pos, &left, "%s", "x");
	EXPECT_EQ(pos, buf + 3);
	EXPECT_EQ(left, 0U);
	EXPECT_STREQ(buf, "abcdefg");
}

TEST_F(UtilTest, XstrdupCopiesTheWholeText)
{
	const char text[] = "some text";
	char* const copy = xstrdup(text);
	EXPECT_NE(copy, text);
	EXPECT_STREQ(copy, text);
	free(copy);

	// An empty text still gets an allocation of its own, which the caller frees like any other.
	char* const empty = xstrdup("");
	EXPECT_STREQ(empty, "");
	free(empty);
}

TEST_F(UtilTest, XreallocKeepsTheContentsAndNeverReturnsNull)
{
	char* p = static_cast<char*>(xrealloc(nullptr, 4));
	memcpy(p, "abc", 4);
	// The block may move when it grows, so the returned pointer must replace the old one.
	p = static_cast<char*>(xrealloc(p, 1 << 20));
	EXPECT_STREQ(p, "abc");

	// Plain realloc may free the block and return null for size 0; xrealloc has to hand back a
	// pointer that can still be freed.
	p = static_cast<char*>(xrealloc(p, 0));
	EXPECT_NE(p, nullptr);
	free(p);
}

TEST_F(UtilTest, XreallocEndsTheProgramWhenMemoryRunsOut)
{
	// Under AddressSanitizer an impossible size is a report of its own, not
	// a null result.
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer does not let malloc fail";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	// The check is nested because compilers without __has_feature could not parse its use in the
	// condition above. The skip returns at run time, so the code below still has to compile.
	GTEST_SKIP() << "AddressSanitizer does not let malloc fail";
#endif
#endif
	// No allocator can grant a size this close to SIZE_MAX, so the failure is certain without
	// using up memory.
	EXPECT_EXIT(xrealloc(nullptr, SIZE_MAX - 4096), ::testing::ExitedWithCode(1),
			stderr_is(std::string("qk: ") + strerror(ENOMEM) + "\n"));
}

TEST_F(UtilTest, IsEmptyFilename)
{
	// One capture spans all three calls, so the single expected line also proves that "x" and " "
	// print nothing. A name made of a space counts as a name.
	testing::internal::CaptureStderr();
	EXPECT_TRUE(is_empty_filename(""));
	EXPECT_FALSE(is_empty_filename("x"));
	EXPECT_FALSE(is_empty_filename(" "));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: Empty filename, skipping\n");
}

// Puts a terminal on descriptor `fd` for the duration of `check`.
template <typename F>
void with_terminal_on(int fd, F check)
{
	// O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
	// The other end can be opened only after grantpt and unlockpt.
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) {
		if (master != -1)
			close(master);
		// The skip returns from this helper only, so the calling test goes on with its next
		// statement. Like the ASSERT macros below, it needs a function that returns void.
		GTEST_SKIP() << "no pseudo-terminal";
	}
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_NE(slave, -1);

	// The duplicate keeps the original file open while fd points to the terminal, so that it can
	// be put back after check.
	const int saved = dup(fd);
	ASSERT_NE(saved, -1);
	ASSERT_EQ(dup2(slave, fd), fd);
	check();
	ASSERT_EQ(dup2(saved, fd), fd);
	close(saved);
	close(slave);
	close(master);
}

TEST_F(UtilTest, IsTtyGuardsReportTerminals)
{
	const int null_fd = open("/dev/null", O_RDWR);
	ASSERT_NE(null_fd, -1);
	const int saved_in = dup(0);
	const int saved_out = dup(1);
	// Text still buffered for stdout must be written before descriptor 1 changes, or it would be
	// lost in /dev/null.
	fflush(stdout);
	dup2(null_fd, 0);
	dup2(null_fd, 1);
	testing::internal::CaptureStderr();
	// The results are only stored here and checked once descriptor 1 is back, because a failure
	// reported now would go to /dev/null.
	const bool in_on_file = is_tty_stdin();
	const bool out_on_file = is_tty_stdout();
	const std::string quiet = testing::internal::GetCapturedStderr();
	dup2(saved_in, 0);
	dup2(saved_out, 1);
	close(saved_in);
	close(saved_out);
	close(null_fd);
	EXPECT_FALSE(in_on_file);
	EXPECT_FALSE(out_on_file);
	EXPECT_EQ(quiet, "");

	with_terminal_on(0, [] {
		testing::internal::CaptureStderr();
		EXPECT_TRUE(is_tty_stdin());
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
				"qk: Compressed data cannot be read from a terminal\n");
	});

	// Flushed again so that earlier output does not end up in the terminal that replaces
	// descriptor 1.
	fflush(stdout);
	with_terminal_on(1, [] {
		testing::internal::CaptureStderr();
		EXPECT_TRUE(is_tty_stdout());
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
				"qk: Compressed data cannot be written to a terminal\n");
	});
}

} // namespace
