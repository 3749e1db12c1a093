// SPDX-License-Identifier: MIT
// The records of --robot, built from explicit inputs, read back with the
// tests' own reader.

#include "qk/robot.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/records.hpp"

namespace {

using qktest::parse_records;
using qktest::record_fields;
using qktest::unescape_name;

// Tab separates the fields of a record and newline ends it, so a name may hold neither. Backslash
// is escaped too, or a name with a real backslash and t would read back as a tab.
TEST(Robot, NamesAreEscapedSoThatEveryByteComesBack)
{
	struct row {
		const char* name;
		const char* escaped;
	};
	const row rows[] = {
		{ "plain.qk", "plain.qk" },
		{ "a\tb", "a\\tb" },
		{ "line\nbreak", "line\\nbreak" },
		{ "back\\slash", "back\\\\slash" },
		// A backslash before a letter stays distinct from the escape.
		{ "\\t", "\\\\t" },
		{ "\\\n\t\\", "\\\\\\n\\t\\\\" },
		// Invalid UTF-8 and other control bytes pass as they are.
		{ "\xff\xfe\xc3(\r\x01", "\xff\xfe\xc3(\r\x01" },
		{ "", "" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.escaped);
		// The leading x shows that robot_escape appends to the string and leaves what is already
		// there.
		std::string out = "x";
		robot_escape(&out, r.name);
		EXPECT_EQ(out, std::string("x") + r.escaped);
		// No raw separator may remain, whatever the row expects.
		EXPECT_EQ(out.find_first_of("\t\n"), std::string::npos);
		std::string back;
		// The x is cut off before the name is read back. A failed read ends the test here, as
		// there would be nothing to compare.
		ASSERT_TRUE(unescape_name(out.substr(1), &back));
		EXPECT_EQ(back, r.name);
	}
}

TEST(Robot, EachRecordHasItsFieldsInOrder)
{
	const char* name = "d\tir/f\n\\x";
	const robot_counts counts { 12345, 67890, 1500 };
	struct row {
		std::string line;
		std::string expected;
	};
	// One string serves all the calls and is not cleared between them: each expected text is a
	// single record, so the builders must replace its contents, where robot_escape appends.
	std::string line;
	std::vector<row> rows;
	robot_start(&line, name, MODE_DECOMPRESS, 4096);
	rows.push_back({ line, "start\td\\tir/f\\n\\\\x\tdecompress\t4096\n" });
	// An unknown number becomes an empty field, not a missing one: the tab before it stays, so
	// later fields keep their positions.
	robot_start(&line, name, MODE_COMPRESS, robot_unknown);
	rows.push_back({ line, "start\td\\tir/f\\n\\\\x\tcompress\t\n" });
	robot_progress(&line, name, counts, 7, robot_unknown);
	rows.push_back({ line, "progress\td\\tir/f\\n\\\\x\t12345\t67890\t1500\t7\t\n" });
	robot_end(&line, name, counts, robot_result::interrupted, 130);
	rows.push_back({ line, "end\td\\tir/f\\n\\\\x\t12345\t67890\t1500\tinterrupted\t130\n" });
	robot_end(&line, "f", { 0, 0, 0 }, robot_result::skipped, 2);
	rows.push_back({ line, "end\tf\t0\t0\t0\tskipped\t2\n" });
	// UINT64_MAX - 1 has to come out as 18446744073709551614, which a signed or narrower
	// conversion would spoil.
	robot_totals(&line, 3, { UINT64_MAX - 1, 0, 20 }, 1);
	rows.push_back({ line, "totals\t3\t18446744073709551614\t0\t20\t1\n" });
	robot_range(&line, "f", 100, robot_unknown, "start", robot_unknown);
	rows.push_back({ line, "range\tf\t100\t\tstart\t\n" });
	robot_range(&line, "f", 0, 65536, "index", 2);
	rows.push_back({ line, "range\tf\t0\t65536\tindex\t2\n" });
	robot_damage_line(&line, "f",
			{ "block", 1, 2, 100, 200, 3000, 4000, "zero-filled", robot_reason_name(LZMA_DATA_ERROR) });
	rows.push_back({ line, "damage\tf\tblock\t1\t2\t100\t200\t3000\t4000\tzero-filled\tcorrupt\n" });
	// LZMA_OK as the reason stands for a failed read, since the decoder itself reported no error.
	robot_damage_line(&line, "f",
			{ "index", 1, 0, robot_unknown, robot_unknown, 10, 20, "none", robot_reason_name(LZMA_OK) });
	rows.push_back({ line, "damage\tf\tindex\t1\t0\t\t\t10\t20\tnone\tread-error\n" });

	// Each record brings its own newline, so joining them gives a stream that parse_records can
	// split again.
	std::string all;
	for (const row& r : rows) {
		EXPECT_EQ(r.line, r.expected);
		all += r.line;
	}
	// The tests' reader takes them all, each with its type's field count.
	const auto parsed = parse_records(all, "qk: ");
	EXPECT_EQ(parsed.malformed, 0u);
	// Must hold before records[0] is used below.
	ASSERT_EQ(parsed.records.size(), rows.size());
	EXPECT_EQ(parsed.records[0][1], name);
	for (const auto& r : parsed.records)
		EXPECT_EQ(r.fields.size(), record_fields.at(r.type())) << r.type();
}

// These words are part of the record format. The test above pins others in whole records, such as
// decompress, interrupted, skipped, corrupt and read-error.
TEST(Robot, WordsAreFixed)
{
	EXPECT_STREQ(robot_mode_name(MODE_COMPRESS), "compress");
	EXPECT_STREQ(robot_mode_name(MODE_TEST), "test");
	EXPECT_STREQ(robot_result_name(robot_result::ok), "ok");
	EXPECT_STREQ(robot_result_name(robot_result::warning), "warning");
	EXPECT_STREQ(robot_result_name(robot_result::error), "error");
	EXPECT_STREQ(robot_reason_name(LZMA_BUF_ERROR), "truncated");
	EXPECT_STREQ(robot_reason_name(LZMA_MEMLIMIT_ERROR), "memory-limit");
	EXPECT_STREQ(robot_reason_name(LZMA_OPTIONS_ERROR), "options");
}

} // namespace
