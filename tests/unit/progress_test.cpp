// SPDX-License-Identifier: MIT
// The fields of the progress line, rendered from explicit inputs. Times are
// in microseconds. The test process keeps the C locale, so numbers carry no
// thousand separators.

#include "qk/message.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kib = UINT64_C(1) << 10;
constexpr uint64_t mib = UINT64_C(1) << 20;
constexpr uint64_t gib = UINT64_C(1) << 30;
constexpr uint64_t second = 1000000;

TEST(Progress, Percentage)
{
	struct row {
		uint64_t in_pos;
		uint64_t expected;
		const char* text;
	};
	const row rows[] = {
		{ 0, 0, "--- %" }, // no size known
		{ 5000, 0, "--- %" },
		{ 101, 100, "--- %" }, // the file grew while being read
		{ 0, 100, "0.0 %" },
		{ 1, 3, "33.3 %" },
		{ 999, 1000, "99.8 %" },
		{ 100, 100, "99.9 %" }, // "100 %" only in the final line
		{ UINT64_MAX, UINT64_MAX, "99.9 %" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::Message() << r.in_pos << " of " << r.expected);
		EXPECT_EQ(std::string(message_progress_percentage(r.in_pos, r.expected)), r.text);
	}
}

TEST(Progress, SizesAndRatio)
{
	struct row {
		uint64_t compressed;
		uint64_t uncompressed;
		bool final_form;
		const char* text;
	};
	const row rows[] = {
		// While running the smallest unit is MiB.
		{ 0, 0, false, "0.0 MiB / 0.0 MiB > 9.999" },
		{ 4096, mib, false, "0.0 MiB / 1.0 MiB = 0.004" },
		{ mib, 10 * mib, false, "1.0 MiB / 10.0 MiB = 0.100" },
		{ 9999 * mib, 10000 * mib, false, "9999.0 MiB / 9.8 GiB = 1.000" },
		{ 20000 * gib, 40000 * gib, false, "19.5 TiB / 39.1 TiB = 0.500" },
		// The final form starts at B: whole bytes below 10000.
		{ 0, 0, true, "0 B / 0 B > 9.999" },
		{ 1, 1, true, "1 B / 1 B = 1.000" },
		{ 9999, 1000, true, "9999 B / 1000 B = 9.999" }, // exactly the limit
		{ 10000, 1000, true, "9.8 KiB / 1000 B > 9.999" },
		{ 5000, 20000, true, "5000 B / 19.5 KiB = 0.250" },
		{ 2 * mib, 100 * mib, true, "2048.0 KiB / 100.0 MiB = 0.020" },
		{ 123, 0, true, "123 B / 0 B > 9.999" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::Message() << r.compressed << " / " << r.uncompressed
						<< (r.final_form ? " final" : " running"));
		EXPECT_EQ(std::string(message_progress_sizes(r.compressed, r.uncompressed, r.final_form)),
				r.text);
	}
}

TEST(Progress, Speed)
{
	struct row {
		uint64_t uncompressed;
		uint64_t elapsed;
		const char* text;
	};
	// Over ten seconds, 10240 bytes are one KiB/s.
	const uint64_t ten = 10 * second;
	const row rows[] = {
		{ 100 * mib, 3 * second - 1, "" }, // too early to say
		{ 0, 3 * second, "0.0 KiB/s" },
		{ 3 * kib, 3 * second, "1.0 KiB/s" },
		{ 101376, ten, "9.9 KiB/s" },
		{ 102400, ten, "10 KiB/s" },
		{ 999 * 10240, ten, "999 KiB/s" },
		{ 999 * 10240 + 1, ten, "1.0 MiB/s" },
		{ 10 * mib * 10, ten, "10 MiB/s" },
		{ 5 * gib * 10, ten, "5.0 GiB/s" },
		{ 999 * gib * 10, ten, "999 GiB/s" },
		{ 1000 * gib * 10, ten, "" }, // no unit above GiB/s
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::Message() << r.uncompressed << " bytes in " << r.elapsed << " us");
		EXPECT_EQ(std::string(message_progress_speed(r.uncompressed, r.elapsed)), r.text);
	}
}

TEST(Progress, ElapsedTime)
{
	struct row {
		uint64_t elapsed;
		const char* text;
	};
	const row rows[] = {
		{ 0, "" },
		{ second - 1, "" },
		{ second, "0:01" },
		{ 59 * second + 999999, "0:59" },
		{ 60 * second, "1:00" },
		{ 3599 * second, "59:59" },
		{ 3600 * second, "1:00:00" },
		{ 3661 * second, "1:01:01" },
		{ UINT64_C(35999999) * second, "9999:59:59" },
		{ UINT64_C(36000000) * second, "" },
		{ UINT64_MAX, "" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.elapsed);
		EXPECT_EQ(std::string(message_progress_time(r.elapsed)), r.text);
	}
}

TEST(Progress, RemainingTimeRowsAndBoundaries)
{
	// With a million bytes read in ten seconds, every 100000 bytes still to
	// come are one second of estimate.
	const uint64_t pos = 1000000;
	const uint64_t elapsed = 10 * second;
	struct row {
		double estimate;
		const char* text;
	};
	const row rows[] = {
		{ 0, "1 s" }, // done reading: never below one second
		{ 0.00001, "1 s" },
		{ 1, "1 s" },
		{ 10, "10 s" },
		{ 10.9, "10 s" }, // truncated, not rounded
		{ 11, "15 s" },
		{ 46, "50 s" },
		{ 50, "50 s" },
		{ 51, "1 min 0 s" },
		{ 61, "1 min 10 s" },
		{ 589, "9 min 50 s" },
		{ 590, "9 min 50 s" },
		{ 591, "10 min" },
		{ 3540, "59 min" },
		{ 3541, "1 h 0 min" },
		{ 3599, "1 h 0 min" },
		{ 35400, "9 h 50 min" },
		{ 35401, "10 h" },
		{ 82800, "23 h" },
		{ 82801, "1 d 0 h" },
		{ 860400, "9 d 23 h" },
		{ 860401, "10 d" },
		{ 86313600, "999 d" },
		{ 86313600.5, "999 d" },
		{ 86313601, "" },
		{ 8589934592.0, "" }, // beyond 32 bits
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::Message() << "estimate " << r.estimate << " s");
		const uint64_t expected = pos + static_cast<uint64_t>(r.estimate * 100000.0);
		EXPECT_EQ(std::string(message_progress_remaining(pos, expected, elapsed)), r.text);
	}
}

TEST(Progress, RemainingTimeOnlyWhenMeaningful)
{
	struct row {
		const char* name;
		uint64_t in_pos;
		uint64_t expected;
		uint64_t elapsed;
		const char* text;
	};
	const row rows[] = {
		{ "no size known", 1000000, 0, 60 * second, "" },
		{ "more read than expected", 2000001, 2000000, 60 * second, "" },
		{ "less than 512 KiB read", 512 * kib - 1, 1024 * kib - 2, 60 * second, "" },
		{ "512 KiB read", 512 * kib, 1024 * kib, 60 * second, "1 min 0 s" },
		{ "before eight seconds", 1000000, 2000000, 8 * second - 1, "" },
		{ "at eight seconds", 1000000, 2000000, 8 * second, "8 s" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(std::string(message_progress_remaining(r.in_pos, r.expected, r.elapsed)), r.text);
	}
}

} // namespace
