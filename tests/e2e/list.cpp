// SPDX-License-Identifier: MIT
// Listing .qk files with qk -l: the three output styles and the totals, the
// figures compared with liblzma's own view of the file, refusals and damaged
// input.
//
// The fixtures hold pseudo-random data, which LZMA2 stores uncompressed
// (3 bytes of chunk header, the data, 1 end byte), so every size below
// follows from the container format alone and not from the encoder.

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

// ---- Building fixtures -----------------------------------------------------

std::string replaced(std::string text, const std::string& token, const std::string& value)
{
	const size_t pos = text.find(token);
	if (pos == std::string::npos)
		throw std::invalid_argument("no " + token + " in the expectation");
	return text.replace(pos, token.size(), value);
}

std::string hex32(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%08" PRIx32, v);
	return buf;
}

std::string hex64(uint64_t v)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%016" PRIx64, v);
	return buf;
}

std::string hex_bytes(const std::string& s)
{
	std::string out;
	char buf[4];
	for (unsigned char c : s) {
		snprintf(buf, sizeof buf, "%02x", c);
		out += buf;
	}
	return out;
}

// The main fixtures. one.qk: CRC64, one block of 1000 bytes; blocks.qk:
// CRC32, blocks of 1000, 1500 and 500 bytes whose headers store their sizes.
const std::string one_data = qktest::random_data(1000, 11);
const std::string blocks_data[] = { qktest::random_data(1000, 21), qktest::random_data(1500, 22),
	qktest::random_data(500, 23) };

std::string one_file()
{
	return make_stream({ one_data }, LZMA_CHECK_CRC64);
}

std::string blocks_file()
{
	return make_stream({ blocks_data[0], blocks_data[1], blocks_data[2] }, LZMA_CHECK_CRC32, true);
}

/// Three streams: CRC32 with two blocks, 8 bytes of padding, SHA-256 with one
/// block, 4 bytes, a stream without blocks and check None, 12 bytes.
std::string streams_file()
{
	return make_stream({ qktest::random_data(800, 31), qktest::random_data(700, 32) }, LZMA_CHECK_CRC32)
			+ zeros(8) + make_stream({ qktest::random_data(600, 33) }, LZMA_CHECK_SHA256) + zeros(4)
			+ make_stream({}, LZMA_CHECK_NONE) + zeros(12);
}

// ---- liblzma's view of a file ----------------------------------------------

/// The index of the whole file as liblzma's file-info decoder reads it; null
/// when the decoder refuses the file.
lzma_index* liblzma_index(const std::string& file)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_index* index = nullptr;
	if (lzma_file_info_decoder(&strm, &index, UINT64_MAX, file.size()) != LZMA_OK)
		return nullptr;

	uint64_t pos = 0;
	strm.next_in = bytes_of(file);
	strm.avail_in = file.size();
	lzma_ret ret;
	// Each turn either consumes input or asks for a seek; bound it anyway.
	for (int turns = 0; turns < 100000; ++turns) {
		ret = lzma_code(&strm, LZMA_FINISH);
		if (ret == LZMA_SEEK_NEEDED) {
			pos = strm.seek_pos;
			if (pos > file.size())
				break;
			strm.next_in = bytes_of(file) + pos;
			strm.avail_in = file.size() - pos;
			continue;
		}
		break;
	}
	lzma_end(&strm);
	if (ret != LZMA_STREAM_END) {
		lzma_index_end(index, nullptr);
		return nullptr;
	}
	return index;
}

const char* const check_names[] = { "None", "CRC32", "Unknown-2", "Unknown-3", "CRC64",
	"Unknown-5", "Unknown-6", "Unknown-7", "Unknown-8", "Unknown-9", "SHA-256", "Unknown-11",
	"Unknown-12", "Unknown-13", "Unknown-14", "Unknown-15" };

std::string ratio(uint64_t compressed, uint64_t uncompressed)
{
	if (uncompressed == 0)
		return "---";
	const double r = static_cast<double>(compressed) / static_cast<double>(uncompressed);
	if (r > 9.999)
		return "---";
	char buf[32];
	snprintf(buf, sizeof buf, "%.3f", r);
	return buf;
}

std::string n(uint64_t v)
{
	return std::to_string(v);
}

/// The robot lines "file", and with `tables` "stream" and "block", that
/// liblzma's index of the file implies.
std::string robot_lines(const lzma_index* index, bool tables)
{
	std::string checks;
	const uint32_t mask = lzma_index_checks(index);
	for (int id = 0; id < 16; ++id)
		if (mask & (1U << id))
			checks += std::string(checks.empty() ? "" : ",") + check_names[id];

	std::string streams, blocks;
	uint64_t padding = 0;
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
		padding += iter.stream.padding;
		streams += "stream\t" + n(iter.stream.number) + "\t" + n(iter.stream.block_count) + "\t"
				+ n(iter.stream.compressed_offset) + "\t" + n(iter.stream.uncompressed_offset)
				+ "\t" + n(iter.stream.compressed_size) + "\t" + n(iter.stream.uncompressed_size)
				+ "\t" + ratio(iter.stream.compressed_size, iter.stream.uncompressed_size) + "\t"
				+ check_names[iter.stream.flags->check] + "\t" + n(iter.stream.padding) + "\n";
	}
	lzma_index_iter_rewind(&iter);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
		blocks += "block\t" + n(iter.stream.number) + "\t" + n(iter.block.number_in_stream) + "\t"
				+ n(iter.block.number_in_file) + "\t" + n(iter.block.compressed_file_offset)
				+ "\t" + n(iter.block.uncompressed_file_offset) + "\t" + n(iter.block.total_size)
				+ "\t" + n(iter.block.uncompressed_size) + "\t"
				+ ratio(iter.block.total_size, iter.block.uncompressed_size) + "\t"
				+ check_names[iter.stream.flags->check] + "\n";
	}

	const uint64_t file_size = lzma_index_file_size(index);
	const uint64_t uncompressed = lzma_index_uncompressed_size(index);
	std::string out = "file\t" + n(lzma_index_stream_count(index)) + "\t"
			+ n(lzma_index_block_count(index)) + "\t" + n(file_size) + "\t" + n(uncompressed)
			+ "\t" + ratio(file_size, uncompressed) + "\t" + checks + "\t" + n(padding) + "\n";
	return tables ? out + streams + blocks : out;
}

// ---- Running qk ------------------------------------------------------------

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

bool starts_with(const std::string& text, const std::string& start)
{
	return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end)
{
	return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// Standard error holds nothing that a sanitizer or a crash would print.
void expect_clean_stderr(const run_result& r)
{
	EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

const char one_basic[] =
		"Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n"
		"    1       1       1060 B       1000 B  1.060  CRC64   one.qk\n";

const char one_summary[] =
		"one.qk (1/1)\n"
		"  Streams:            1\n"
		"  Blocks:             1\n"
		"  Compressed size:    1060 B\n"
		"  Uncompressed size:  1000 B\n"
		"  Ratio:              1.060\n"
		"  Check:              CRC64\n"
		"  Stream padding:     0 B\n"
		"  Streams:\n"
		"    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding\n"
		"         1         1               0               0            1060            1000  1.060  CRC64            0\n";

} // namespace

// ---- Output styles -----------------------------------------------------------

// One stream with one block in all six styles, compared in full.
TEST(List, OneBlockInEveryStyle)
{
	scratch_dir dir;
	const std::string file = one_file();
	ASSERT_EQ(file.size(), 1060u);
	write_file(dir.file("one.qk"), file);
	const std::string crc = hex64(lzma_crc64(bytes_of(one_data), one_data.size(), 0));
	const std::string mem = n(fixture_memusage());

	const std::string verbose = std::string(one_summary)
			+ "  Blocks:\n"
			  "    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check\n"
			  "         1         1              12               0            1024            1000  1.024  CRC64\n";
	const std::string debug = std::string(one_summary)
			+ "  Blocks:\n"
			  "    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal          Header  Flags        CompSize    MemUsage  Filters\n"
			  "         1         1              12               0            1024            1000  1.024  CRC64      <crc64-value-hx>      12  --               1004       1 MiB  --lzma2=dict=256KiB\n"
			  "  Memory needed:      1 MiB\n"
			  "  Sizes in headers:   No\n";
	const std::string robot_file = "name\tone.qk\nfile\t1\t1\t1060\t1000\t1.060\tCRC64\t0\n";
	const std::string robot_tables = robot_file
			+ "stream\t1\t1\t0\t0\t1060\t1000\t1.060\tCRC64\t0\n"
			  "block\t1\t1\t1\t12\t0\t1024\t1000\t1.024\tCRC64";

	struct style_case {
		std::vector<std::string> options;
		std::string out;
	};
	const style_case cases[] = {
		{ { "-l" }, one_basic },
		{ { "-lv" }, verbose },
		{ { "-lvv" }, replaced(debug, "<crc64-value-hx>", crc) },
		{ { "--robot", "-l" }, robot_file + "totals\t1\t1\t1060\t1000\t1.060\tCRC64\t0\t1\n" },
		{ { "--robot", "-lv" }, robot_tables + "\n"
						       "totals\t1\t1\t1060\t1000\t1.060\tCRC64\t0\t1\n" },
		{ { "--robot", "-lvv" }, robot_tables + "\t" + crc + "\t12\t--\t1004\t" + mem + "\t--lzma2=dict=256KiB\n"
												"summary\t"
						+ mem + "\tno\n"
							"totals\t1\t1\t1060\t1000\t1.060\tCRC64\t0\t1\t"
						+ mem + "\tno\n" },
		// Quiet changes nothing in the listing itself.
		{ { "--robot", "-lq" }, robot_file + "totals\t1\t1\t1060\t1000\t1.060\tCRC64\t0\t1\n" },
	};
	for (const style_case& c : cases) {
		SCOPED_TRACE(c.options.back());
		const run_result r = qk(with(c.options, { "one.qk" }), dir.path);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, c.out);
	}
	EXPECT_EQ(read_file(dir.file("one.qk")), file);
}

// Blocks whose headers store both sizes: flags "cu", "Sizes in headers" yes,
// offsets of the blocks one after the other.
TEST(List, SeveralBlocksWithSizesInHeaders)
{
	scratch_dir dir;
	const std::string file = blocks_file();
	write_file(dir.file("blocks.qk"), file);

	std::string expected =
			"blocks.qk (1/1)\n"
			"  Streams:            1\n"
			"  Blocks:             3\n"
			"  Compressed size:    3116 B\n"
			"  Uncompressed size:  3000 B\n"
			"  Ratio:              1.039\n"
			"  Check:              CRC32\n"
			"  Stream padding:     0 B\n"
			"  Streams:\n"
			"    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding\n"
			"         1         3               0               0            3116            3000  1.039  CRC32            0\n"
			"  Blocks:\n"
			"    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal  Header  Flags        CompSize    MemUsage  Filters\n"
			"         1         1              12               0            1024            1000  1.024  CRC32      <crc32a>      16  cu               1004       1 MiB  --lzma2=dict=256KiB\n"
			"         1         2            1036            1000            1524            1500  1.016  CRC32      <crc32b>      16  cu               1504       1 MiB  --lzma2=dict=256KiB\n"
			"         1         3            2560            2500             524             500  1.048  CRC32      <crc32c>      16  cu                504       1 MiB  --lzma2=dict=256KiB\n"
			"  Memory needed:      1 MiB\n"
			"  Sizes in headers:   Yes\n";
	const char* tokens[] = { "<crc32a>", "<crc32b>", "<crc32c>" };
	for (int i = 0; i < 3; ++i)
		expected = replaced(expected, tokens[i],
				hex32(lzma_crc32(bytes_of(blocks_data[i]), blocks_data[i].size(), 0)));

	run_result r = qk({ "-lvv", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, expected);

	r = qk({ "--robot", "-lvv", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	const std::string mem = n(fixture_memusage());
	EXPECT_NE(r.out.find("\t16\tcu\t504\t" + mem + "\t--lzma2=dict=256KiB\nsummary\t" + mem
				  + "\tyes\ntotals\t1\t3\t3116\t3000\t1.039\tCRC32\t0\t1\t" + mem + "\tyes\n"),
			std::string::npos)
			<< r.out;
}

// Concatenated streams with padding between and after them: the streams in
// file order, each padding with the stream before it.
TEST(List, SeveralStreamsWithPadding)
{
	scratch_dir dir;
	write_file(dir.file("streams.qk"), streams_file());

	run_result r = qk({ "-lv", "streams.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out,
			"streams.qk (1/1)\n"
			"  Streams:            3\n"
			"  Blocks:             3\n"
			"  Compressed size:    2320 B\n"
			"  Uncompressed size:  2100 B\n"
			"  Ratio:              1.105\n"
			"  Check:              None, CRC32, SHA-256\n"
			"  Stream padding:     24 B\n"
			"  Streams:\n"
			"    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding\n"
			"         1         2               0               0            1580            1500  1.053  CRC32            8\n"
			"         2         1            1588            1500             684             600  1.140  SHA-256          4\n"
			"         3         0            2276            2100              32               0    ---  None            12\n"
			"  Blocks:\n"
			"    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check\n"
			"         1         1              12               0             820             800  1.025  CRC32\n"
			"         1         2             832             800             720             700  1.029  CRC32\n"
			"         2         1            1600            1500             648             600  1.080  SHA-256\n");

	r = qk({ "-l", "streams.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out,
			"Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n"
			"    3       3       2320 B       2100 B  1.105  None,CRC32,SHA-256 streams.qk\n");
}

// The check-value column is twice the largest check wide, at least 8; CRC32
// and CRC64 show as numbers, SHA-256 in byte order, None as "---".
TEST(List, CheckValueColumnForEachCheck)
{
	const std::string data = qktest::random_data(100, 41);
	const char heading[] = "    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal";
	const char heading_end[] = "  Header  Flags        CompSize    MemUsage  Filters\n";
	const std::string row_end = "      12  --                104       1 MiB  --lzma2=dict=256KiB\n";

	struct check_case {
		lzma_check check;
		std::string start; // the row up to the check value
		int padding;       // blanks after "CheckVal" in the heading
	};
	const check_case cases[] = {
		{ LZMA_CHECK_NONE, "         1         1              12               0             116             100  1.160  None       ", 0 },
		{ LZMA_CHECK_CRC32, "         1         1              12               0             120             100  1.200  CRC32      ", 0 },
		{ LZMA_CHECK_CRC64, "         1         1              12               0             124             100  1.240  CRC64      ", 8 },
		{ LZMA_CHECK_SHA256, "         1         1              12               0             148             100  1.480  SHA-256    ", 56 },
	};
	for (const check_case& c : cases) {
		SCOPED_TRACE(c.check);
		scratch_dir dir;
		const std::string file = make_stream({ data }, c.check);
		write_file(dir.file("f.qk"), file);

		std::string value;
		switch (c.check) {
		case LZMA_CHECK_NONE:
			value = "---     ";
			break;
		case LZMA_CHECK_CRC32:
			value = hex32(lzma_crc32(bytes_of(data), data.size(), 0));
			break;
		case LZMA_CHECK_CRC64:
			value = hex64(lzma_crc64(bytes_of(data), data.size(), 0));
			break;
		default:
			// The 32 bytes that end the block, which ends at 12 + 148.
			value = hex_bytes(file.substr(160 - 32, 32));
			break;
		}

		const run_result r = qk({ "-lvv", "f.qk" }, dir.path);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		const std::string expected = std::string("  Blocks:\n") + heading
				+ std::string(static_cast<size_t>(c.padding), ' ') + heading_end + c.start + value
				+ row_end + "  Memory needed:      1 MiB\n";
		EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
	}
}

// Streams without blocks: no block table, ratio "---"; a reserved check ID
// is named "Unknown-" and the ID.
TEST(List, StreamsWithoutBlocksAndReservedCheck)
{
	scratch_dir dir;
	const std::string unknown = stream_header(2) + std::string(4, '\0') + crc32_le(std::string(4, '\0'))
			+ stream_footer(2, 8);
	ASSERT_EQ(unknown.size(), 32u);
	write_file(dir.file("unknown.qk"), unknown);
	write_file(dir.file("empty.qk"), qk_compress("", LZMA_CHECK_CRC64));

	run_result r = qk({ "-l", "empty.qk", "unknown.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out,
			"Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n"
			"    1       0         32 B          0 B    ---  CRC64   empty.qk\n"
			"    1       0         32 B          0 B    ---  Unknown-2 unknown.qk\n"
			"-------------------------------------------------------------------------------\n"
			"    2       0         64 B          0 B    ---  Unknown-2,CRC64 2 files\n");

	r = qk({ "-lvv", "unknown.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out,
			"unknown.qk (1/1)\n"
			"  Streams:            1\n"
			"  Blocks:             0\n"
			"  Compressed size:    32 B\n"
			"  Uncompressed size:  0 B\n"
			"  Ratio:              ---\n"
			"  Check:              Unknown-2\n"
			"  Stream padding:     0 B\n"
			"  Streams:\n"
			"    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding\n"
			"         1         0               0               0              32               0    ---  Unknown-2        0\n"
			"  Memory needed:      0 MiB\n"
			"  Sizes in headers:   Yes\n");

	r = qk({ "--robot", "-lvv", "unknown.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out,
			"name\tunknown.qk\n"
			"file\t1\t0\t32\t0\t---\tUnknown-2\t0\n"
			"stream\t1\t0\t0\t0\t32\t0\t---\tUnknown-2\t0\n"
			"summary\t0\tyes\n"
			"totals\t1\t0\t32\t0\t---\tUnknown-2\t0\t1\t0\tyes\n");
}

// A ratio above 9.999 is "---" as well: a tiny stream whose index claims
// one byte of content.
TEST(List, RatioAboveLimit)
{
	scratch_dir dir;
	const std::string file = make_stream({ "x" }, LZMA_CHECK_CRC32);
	write_file(dir.file("f.qk"), file);
	const run_result r = qk({ "--robot", "-l", "f.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "name\tf.qk\nfile\t1\t1\t" + n(file.size()) + "\t1\t---\tCRC32\t0\n"
								       "totals\t1\t1\t"
					+ n(file.size()) + "\t1\t---\tCRC32\t0\t1\n");
}

// Block headers are read only at debug level: below it "Sizes in headers"
// is neither shown nor affected; at it one file without sizes makes the
// totals say no.
TEST(List, SizesInHeadersCountOnlyAtDebug)
{
	scratch_dir dir;
	write_file(dir.file("one.qk"), one_file());
	write_file(dir.file("blocks.qk"), blocks_file());
	const std::string mem = n(fixture_memusage());

	run_result r = qk({ "-lvv", "blocks.qk", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_TRUE(ends_with(r.out, "\n  Memory needed:      1 MiB\n  Sizes in headers:   Yes\n"))
			<< r.out;

	r = qk({ "-lvv", "one.qk", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_NE(r.out.find(
				  "\nTotals:\n"
				  "  Number of files:    2\n"
				  "  Streams:            2\n"
				  "  Blocks:             4\n"
				  "  Compressed size:    4176 B\n"
				  "  Uncompressed size:  4000 B\n"
				  "  Ratio:              1.044\n"
				  "  Check:              CRC32, CRC64\n"
				  "  Stream padding:     0 B\n"
				  "  Memory needed:      1 MiB\n"
				  "  Sizes in headers:   No\n"),
			std::string::npos)
			<< r.out;

	r = qk({ "--robot", "-lvv", "blocks.qk", "one.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_NE(r.out.find("summary\t" + mem + "\tyes\n"), std::string::npos);
	EXPECT_NE(r.out.find("summary\t" + mem + "\tno\n"), std::string::npos);
	EXPECT_NE(r.out.find("totals\t2\t4\t4176\t4000\t1.044\tCRC32,CRC64\t0\t2\t" + mem + "\tno\n"),
			std::string::npos)
			<< r.out;

	r = qk({ "--robot", "-lv", "one.qk" }, dir.path);
	EXPECT_EQ(r.out.find("summary"), std::string::npos);
	EXPECT_NE(r.out.find("totals\t1\t1\t1060\t1000\t1.060\tCRC64\t0\t1\n"), std::string::npos);

	r = qk({ "-lv", "one.qk", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.out.find("Sizes in headers"), std::string::npos);
	EXPECT_EQ(r.out.find("Memory needed"), std::string::npos);
}

// Totals: none for one file in the human styles; the one-line heading once,
// before the first file that was listed, even after a failure.
TEST(List, Totals)
{
	scratch_dir dir;
	write_file(dir.file("one.qk"), one_file());
	write_file(dir.file("blocks.qk"), blocks_file());
	write_file(dir.file("empty"), "");

	run_result r = qk({ "-lv", "one.qk" }, dir.path);
	EXPECT_EQ(r.out.find("Totals"), std::string::npos);

	r = qk({ "-l", "empty", "one.qk", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: empty: File is empty\n");
	EXPECT_EQ(r.out, std::string(one_basic) + "    1       3       3116 B       3000 B  1.039  CRC32   blocks.qk\n"
						  "-------------------------------------------------------------------------------\n"
						  "    2       4       4176 B       4000 B  1.044  CRC32,CRC64 2 files\n");

	r = qk({ "-lv", "one.qk", "blocks.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	const std::string tail =
			"\n"
			"Totals:\n"
			"  Number of files:    2\n"
			"  Streams:            2\n"
			"  Blocks:             4\n"
			"  Compressed size:    4176 B\n"
			"  Uncompressed size:  4000 B\n"
			"  Ratio:              1.044\n"
			"  Check:              CRC32, CRC64\n"
			"  Stream padding:     0 B\n";
	ASSERT_GT(r.out.size(), tail.size());
	EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
	// The second file's block is separated from the first by an empty line.
	EXPECT_NE(r.out.find("1.024  CRC64\n\nblocks.qk (2/2)\n"), std::string::npos) << r.out;

	r = qk({ "--robot", "-l", "one.qk", "blocks.qk", "one.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out,
			"name\tone.qk\nfile\t1\t1\t1060\t1000\t1.060\tCRC64\t0\n"
			"name\tblocks.qk\nfile\t1\t3\t3116\t3000\t1.039\tCRC32\t0\n"
			"name\tone.qk\nfile\t1\t1\t1060\t1000\t1.060\tCRC64\t0\n"
			"totals\t3\t5\t5236\t5000\t1.047\tCRC32,CRC64\t0\t3\n");
}

// Multibyte file names in a UTF-8 locale: printed as they are, with the
// columns in front of them unchanged, also in the totals row.
TEST(List, MultibyteFileName)
{
	scratch_dir dir;
	const std::string name = "gr\xc3\xbc\xc3\x9f"
				 "e-\xe6\x97\xa5\xe6\x9c\xac.qk";
	write_file(dir.file(name), one_file());
	write_file(dir.file("one.qk"), one_file());

	run_spec launch = qk_spec({ "-l", name, "one.qk" }, dir.path);
	launch.env = { { "LC_ALL", "C.UTF-8" } };
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out,
			"Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n"
			"    1       1       1060 B       1000 B  1.060  CRC64   "
					+ name + "\n"
						 "    1       1       1060 B       1000 B  1.060  CRC64   one.qk\n"
						 "-------------------------------------------------------------------------------\n"
						 "    2       2       2120 B       2000 B  1.060  CRC64   2 files\n");

	launch.args = { "-lv", name };
	r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, replaced(std::string(one_summary), "one.qk", name) + "  Blocks:\n"
									      "    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check\n"
									      "         1         1              12               0            1024            1000  1.024  CRC64\n");
}

// ---- Agreement with liblzma ------------------------------------------------

// The robot lines of multi-stream, multi-block files are what liblzma's own
// file-info decoder reports for the same bytes.
TEST(List, FiguresAgreeWithLiblzma)
{
	const std::string files[] = {
		streams_file(),
		blocks_file() + zeros(4) + one_file() + blocks_file(),
		make_stream({ "a", "bc", qktest::random_data(5000, 5), "" }, LZMA_CHECK_CRC64)
				+ make_stream({}, LZMA_CHECK_SHA256) + zeros(16)
				+ make_stream({ text_data(3000, 6) }, LZMA_CHECK_NONE, true) + zeros(8),
		qk_compress(text_data(50000, 7), LZMA_CHECK_CRC32, 1) + zeros(4)
				+ qk_compress(text_data(7000, 8), LZMA_CHECK_SHA256, 6),
	};
	for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
		SCOPED_TRACE(i);
		scratch_dir dir;
		write_file(dir.file("f.qk"), files[i]);
		lzma_index* index = liblzma_index(files[i]);
		ASSERT_NE(index, nullptr);
		const std::string expected = "name\tf.qk\n" + robot_lines(index, true);
		lzma_index_end(index, nullptr);

		const run_result r = qk({ "--robot", "-lv", "f.qk" }, dir.path);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		ASSERT_EQ(r.out.substr(0, expected.size()), expected);
	}
}

// Thousands of streams: every one in file order with the right offsets; the
// combined index is built in time linear in the streams.
TEST(List, ManyStreams)
{
	scratch_dir dir;
	const std::string a = make_stream({ qktest::random_data(40, 1) }, LZMA_CHECK_CRC32);
	const std::string b = make_stream({ qktest::random_data(20, 2), qktest::random_data(30, 3) },
			LZMA_CHECK_CRC64);
	std::string file;
	std::string expected_streams;
	uint64_t uncompressed = 0;
	const int count = 5000;
	for (int i = 1; i <= count; ++i) {
		const std::string& s = i % 2 ? a : b;
		const size_t padding = i % 7 == 0 ? 4 : 0;
		const uint64_t size = s.size();
		const uint64_t usize = i % 2 ? 40 : 50;
		expected_streams += "stream\t" + n(i) + "\t" + (i % 2 ? "1" : "2") + "\t" + n(file.size())
				+ "\t" + n(uncompressed) + "\t" + n(size) + "\t" + n(usize) + "\t"
				+ ratio(size, usize) + "\t" + (i % 2 ? "CRC32" : "CRC64") + "\t" + n(padding) + "\n";
		file += s + zeros(padding);
		uncompressed += usize;
	}
	write_file(dir.file("many.qk"), file);

	const run_result r = qk({ "--robot", "-lv", "many.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	const uint64_t padding = (count / 7) * 4;
	const std::string head = "name\tmany.qk\nfile\t5000\t7500\t" + n(file.size()) + "\t"
			+ n(uncompressed) + "\t" + ratio(file.size(), uncompressed) + "\tCRC32,CRC64\t"
			+ n(padding) + "\n";
	ASSERT_GT(r.out.size(), head.size() + expected_streams.size());
	EXPECT_EQ(r.out.substr(0, head.size()), head);
	EXPECT_TRUE(r.out.compare(head.size(), expected_streams.size(), expected_streams) == 0);
	// The second block of the last stream follows a first block of 44 bytes.
	const std::string last_block = "block\t5000\t2\t7500\t" + n(file.size() - b.size() + 12 + 44)
			+ "\t" + n(uncompressed - 30) + "\t56\t30\t1.867\tCRC64\n";
	EXPECT_TRUE(ends_with(r.out, last_block + "totals\t5000\t7500\t" + n(file.size()) + "\t" + n(uncompressed) + "\t" + ratio(file.size(), uncompressed) + "\tCRC32,CRC64\t" + n(padding) + "\t1\n"));
}

// ---- Refusals and damaged input ----------------------------------------------

TEST(List, RefusesOtherFormatsAndStandardInput)
{
	scratch_dir dir;
	write_file(dir.file("one.qk"), one_file());

	for (const char* format : { "--format=lzma", "--format=raw", "-Falone" }) {
		SCOPED_TRACE(format);
		const run_result r = qk({ "-l", format, "one.qk" }, dir.path);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, "");
		// Raw mode may warn about presets first.
		EXPECT_TRUE(lines_match("...\n"
					"qk: --list works only on .qk files (--format=qk or --format=auto)\n",
				r.err))
				<< r.err;
	}
	run_result r = qk({ "-l", "--format=qk", "one.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, one_basic);

	run_spec launch = qk_spec({ "-l", "-", "one.qk" }, dir.path);
	launch.stdin_kind = input_kind::file;
	launch.stdin_data = dir.file("one.qk");
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: --list does not support reading from standard input\n");
	EXPECT_EQ(r.out, one_basic);

	// No names at all means standard input; the robot totals still come.
	r = qk({ "--robot", "-l" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: --list does not support reading from standard input\n");
	EXPECT_EQ(r.out, "totals\t0\t0\t0\t0\t---\t\t0\t0\n");
}

// Links of every kind are listed; nothing is ever changed or removed.
TEST(List, NeverChangesTheFiles)
{
	scratch_dir dir;
	const std::string file = one_file();
	write_file(dir.file("one.qk"), file, 04444);
	ASSERT_EQ(symlink("one.qk", dir.file("sym.qk").c_str()), 0);
	ASSERT_EQ(link(dir.file("one.qk").c_str(), dir.file("hard.qk").c_str()), 0);

	const run_result r = qk({ "--robot", "-lvv", "one.qk", "sym.qk", "hard.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("totals\t3\t3\t3180\t3000\t1.060\tCRC64\t0\t3\t"), std::string::npos) << r.out;

	struct stat st;
	ASSERT_EQ(stat(dir.file("one.qk").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 04444u);
	EXPECT_EQ(st.st_nlink, 2u);
	EXPECT_EQ(read_file(dir.file("one.qk")), file);
	EXPECT_TRUE(file_exists(dir.file("sym.qk")));
}

// Each damaged file gets its message and exit status 1, and the next file
// is still listed.
TEST(List, DamagedFiles)
{
	const std::string good = one_file();
	const std::string corrupt = "Compressed data is corrupt";
	const std::string format = "File format not recognized";
	const std::string small = "Too small to be a valid .qk file";

	// `body` with a CRC64 footer whose backward size field is `backward_field`.
	auto footer_after = [](const std::string& body, uint32_t backward_field) {
		const std::string rest = le32(backward_field) + std::string(1, '\0') + '\x04';
		return body + crc32_le(rest) + rest + "YZ";
	};
	auto with_footer = [&](uint32_t backward_field) {
		return footer_after(good.substr(0, good.size() - 12), backward_field);
	};
	auto flipped = [&](size_t pos) {
		std::string s = good;
		s[pos] = static_cast<char>(s[pos] ^ 0x10);
		return s;
	};
	// A header that says CRC32 while the footer says CRC64, both intact.
	const std::string mismatch = stream_header(1) + good.substr(12);

	struct damage_case {
		const char* name;
		std::string content;
		std::string message;
	};
	const damage_case cases[] = {
		{ "empty file", "", "File is empty" },
		{ "1 byte", good.substr(0, 1), small },
		{ "12 bytes", good.substr(0, 12), small },
		{ "23 bytes", good.substr(0, 23), small },
		{ "followed by 1 zero byte", good + zeros(1), format },
		{ "followed by 2 zero bytes", good + zeros(2), format },
		{ "followed by 3 zero bytes", good + zeros(3), format },
		{ "followed by 1 other byte", good + "x", format },
		{ "followed by 4 other bytes", good + "abcd", format },
		{ "24 zero bytes", zeros(24), corrupt },
		{ "4096 zero bytes", zeros(4096), corrupt },
		{ "padding in front", zeros(4) + good, corrupt },
		{ "footer magic", good.substr(0, good.size() - 1) + "Q", format },
		{ "footer CRC32", flipped(good.size() - 12), corrupt },
		{ "backward size beyond the file", with_footer(1000000), corrupt },
		{ "backward size too short", with_footer(0), corrupt },
		// The index (12 bytes) ends before the backward size does.
		{ "bytes between index and footer", footer_after(good.substr(0, good.size() - 12) + zeros(4), 16 / 4 - 1), corrupt },
		{ "index byte", flipped(good.size() - 12 - 7), corrupt },
		{ "index CRC32", flipped(good.size() - 12 - 2), corrupt },
		{ "stream header magic", flipped(1), format },
		{ "stream header CRC32", flipped(9), corrupt },
		{ "header and footer flags differ", mismatch, corrupt },
		{ "cut in the middle", good.substr(0, 500) + good.substr(good.size() - 24), corrupt },
	};
	for (const damage_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("bad"), c.content);
		write_file(dir.file("one.qk"), good);
		for (const char* style : { "-l", "-lvv" }) {
			const run_result r = qk({ style, "bad", "one.qk" }, dir.path);
			EXPECT_EQ(r.exit_status, 1);
			EXPECT_EQ(r.err, "qk: bad: " + c.message + "\n");
			// Nothing but the header line of verbose runs for the bad file.
			if (style == std::string("-l")) {
				EXPECT_EQ(r.out, one_basic);
			} else {
				EXPECT_TRUE(starts_with(r.out, "bad (1/2)\n\none.qk (2/2)\n")) << r.out;
				EXPECT_EQ(r.out.find("Totals"), std::string::npos) << r.out;
			}
		}
		EXPECT_EQ(read_file(dir.file("bad")), c.content);
	}
}

// At debug level a bad block header cuts the report short: the lines
// printed stay, the file adds nothing to the totals, the next file follows.
TEST(List, BadBlockHeaderStopsTheBlockTable)
{
	const std::string good = blocks_file();
	// The second block starts at 1036 with a 16-byte header: size byte,
	// flags, compressed size (2 bytes), uncompressed size (2 bytes), filter
	// ID, properties, padding, CRC32 of the first 12 bytes.
	auto header_changed = [&](size_t offset, char value) {
		std::string s = good;
		s[1036 + offset] = value;
		const std::string header = s.substr(1036, 12);
		return s.replace(1036 + 12, 4, crc32_le(header));
	};
	// The third block (at 2560, 520 bytes before its check) gets a header
	// size of 1024 bytes.
	std::string cut_short = good;
	cut_short[2560] = static_cast<char>(0xff);

	// An index that gives the first block a total size of 8 with a 32-byte
	// check: no room for a header at all.
	const std::string tiny = assemble(LZMA_CHECK_SHA256, std::string(8, 'x'), { { 5, 1 } });

	// A block header with a lone delta filter: each filter is valid, the
	// chain is not (it does not end in LZMA2).
	lzma_options_delta delta = {};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 1;
	lzma_filter delta_chain[] = { { LZMA_FILTER_DELTA, &delta }, { LZMA_VLI_UNKNOWN, nullptr } };
	lzma_block delta_block = {};
	delta_block.check = LZMA_CHECK_CRC32;
	delta_block.filters = delta_chain;
	delta_block.compressed_size = LZMA_VLI_UNKNOWN;
	delta_block.uncompressed_size = LZMA_VLI_UNKNOWN;
	ASSERT_EQ(lzma_block_header_size(&delta_block), LZMA_OK);
	std::string delta_header(delta_block.header_size, '\0');
	ASSERT_EQ(lzma_block_header_encode(&delta_block, reinterpret_cast<uint8_t*>(&delta_header[0])),
			LZMA_OK);
	const std::string lone_delta = assemble(LZMA_CHECK_CRC32, delta_header + "datacrc!",
			{ { delta_header.size() + 8, 4 } });

	struct block_case {
		const char* name;
		std::string content;
		const char* message;
		int blocks_before; // lines of the table printed before the failure
	};
	const block_case cases[] = {
		{ "damaged header CRC32", std::string(good).replace(1036 + 5, 1, "\x7f"),
				"Compressed data is corrupt", 1 },
		{ "index indicator in place of a header", std::string(good).replace(1036, 1, 1, '\0'),
				"Compressed data is corrupt", 1 },
		{ "header longer than the block", cut_short, "Compressed data is corrupt", 2 },
		{ "unknown filter", header_changed(6, '\x7f'), "Unsupported options", 1 },
		{ "stored size disagrees with the index", header_changed(3, '\x01'),
				"Compressed data is corrupt", 1 },
		{ "block smaller than its check", tiny, "Compressed data is corrupt", 0 },
		{ "filter chain that no decoder accepts", lone_delta, "Unsupported options", 0 },
	};
	for (const block_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("a.qk"), one_file());
		write_file(dir.file("bad.qk"), c.content);
		write_file(dir.file("b.qk"), one_file());

		// Without block headers the file lists fine.
		run_result r = qk({ "-lv", "bad.qk" }, dir.path);
		EXPECT_EQ(r.exit_status, 0) << r.err;

		r = qk({ "-lvv", "a.qk", "bad.qk", "b.qk" }, dir.path);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, std::string("qk: bad.qk: ") + c.message + "\n");
		const size_t bad = r.out.find("bad.qk (2/3)\n");
		const size_t next = r.out.find("\nb.qk (3/3)\n");
		ASSERT_NE(bad, std::string::npos) << r.out;
		ASSERT_NE(next, std::string::npos) << r.out;
		const std::string section = r.out.substr(bad, next - bad);
		const size_t table = section.find("  Blocks:\n");
		ASSERT_NE(table, std::string::npos) << section;
		size_t lines = 0;
		for (size_t i = table; i < section.size(); ++i)
			lines += section[i] == '\n';
		EXPECT_EQ(lines, 2u + c.blocks_before) << section;
		EXPECT_EQ(section.find("Memory needed"), std::string::npos);
		EXPECT_NE(r.out.find("  Number of files:    2\n  Streams:            2\n"),
				std::string::npos)
				<< r.out;

		r = qk({ "--robot", "-lvv", "a.qk", "bad.qk", "b.qk" }, dir.path);
		EXPECT_EQ(r.exit_status, 1);
		size_t block_lines = 0;
		for (size_t pos = r.out.find("name\tbad.qk\n"); pos < r.out.find("name\tb.qk\n");
				pos = r.out.find('\n', pos) + 1)
			block_lines += r.out.compare(pos, 6, "block\t") == 0;
		EXPECT_EQ(block_lines, static_cast<size_t>(c.blocks_before)) << r.out;
		EXPECT_NE(r.out.find("totals\t2\t2\t2120\t2000\t1.060\tCRC64\t0\t2\t"), std::string::npos)
				<< r.out;
	}
}

// The index decoders share the limit: the memory-needed line counts what
// the indexes of the later streams already use.
TEST(List, MemoryLimitForTheIndex)
{
	scratch_dir dir;
	write_file(dir.file("one.qk"), one_file());
	run_result r = qk({ "-l", "--memlimit-decompress=1", "one.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "qk: one.qk: Memory usage limit reached\n"
			 "qk: 1 MiB of memory is required. The limit is 1 B.\n");

	// Two streams whose indexes need a little over half a MiB each; the
	// blocks themselves are never read.
	const uint64_t blocks = 36000;
	std::vector<record> records(blocks, record { 5, 1 });
	const std::string stream = assemble(LZMA_CHECK_CRC32, std::string(8 * blocks, '\0'), records);
	write_file(dir.file("half.qk"), stream);
	write_file(dir.file("two.qk"), stream + stream);
	const uint64_t one_index = lzma_index_memusage(1, blocks);
	const uint64_t mib = 1 << 20;
	ASSERT_LT(one_index, mib);
	ASSERT_GT(2 * one_index, mib);

	r = qk({ "--robot", "-l", "--memlimit-decompress=1MiB", "half.qk", "two.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: two.qk: Memory usage limit reached\n"
			 "qk: 2 MiB of memory is required. The limit is 1 MiB.\n");
	EXPECT_EQ(r.out, "name\thalf.qk\nfile\t1\t36000\t" + n(stream.size()) + "\t36000\t---\tCRC32\t0\n"
										"totals\t1\t36000\t"
					+ n(stream.size()) + "\t36000\t---\tCRC32\t0\t1\n");

	r = qk({ "--robot", "-l", "--memlimit-decompress=2MiB", "two.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Randomly damaged copies of a valid file: every run ends normally, and
// each copy is either refused or listed with the figures that liblzma
// itself reads from it.
TEST(List, RandomlyDamagedCopies)
{
	const std::string original = make_stream({ qktest::random_data(300, 51), qktest::random_data(200, 52),
								 qktest::random_data(100, 53) },
						     LZMA_CHECK_CRC32, true)
			+ zeros(4)
			+ make_stream({ qktest::random_data(150, 54), "" }, LZMA_CHECK_SHA256)
			+ make_stream({}, LZMA_CHECK_NONE) + make_stream({ "xyz" }, LZMA_CHECK_CRC64) + zeros(8);

	uint64_t state = 12345;
	auto next = [&state](uint64_t bound) {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return (state >> 33) % bound;
	};

	scratch_dir dir;
	const int copies = 300;
	const int per_run = 30;
	std::map<std::string, std::string> contents;
	for (int i = 0; i < copies; ++i) {
		std::string s = original;
		switch (next(4)) {
		case 0: // a few flipped bits anywhere
			for (uint64_t k = 1 + next(3); k > 0; --k)
				s[next(s.size())] ^= static_cast<char>(1 << next(8));
			break;
		case 1: // a random byte near the end of a stream
			s[s.size() - 1 - next(80)] = static_cast<char>(next(256));
			break;
		case 2: // cut anywhere
			s.resize(next(s.size()));
			break;
		default: // a run of random bytes
			for (uint64_t pos = next(s.size()), k = 1 + next(16); k > 0 && pos < s.size(); --k, ++pos)
				s[pos] = static_cast<char>(next(256));
			break;
		}
		const std::string name = "c" + n(i);
		write_file(dir.file(name), s);
		contents[name] = s;
	}

	// The damage must reach every outcome for the test to mean something.
	int refused_copies = 0, listed_copies = 0, cut_short_copies = 0;
	for (int first = 0; first < copies; first += per_run) {
		std::vector<std::string> names;
		for (int i = first; i < first + per_run; ++i)
			names.push_back("c" + n(i));
		for (const char* verbosity : { "-lvv", "-lv" }) {
			SCOPED_TRACE(std::string(verbosity) + " from copy " + n(first));
			const run_result r = qk(with({ "--robot", verbosity }, names), dir.path);
			expect_clean_stderr(r);
			ASSERT_EQ(r.term_signal, 0);
			ASSERT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status;
			EXPECT_EQ(r.exit_status == 0, r.err.empty());

			for (const std::string& name : names) {
				lzma_index* index = liblzma_index(contents[name]);
				const size_t at = r.out.find("name\t" + name + "\n");
				const bool refused = r.err.find("qk: " + name + ": ") != std::string::npos;
				const bool debug = verbosity == std::string("-lvv");
				if (index == nullptr) {
					EXPECT_EQ(at, std::string::npos) << name;
					EXPECT_TRUE(refused) << name;
					refused_copies += debug;
					continue;
				}
				listed_copies += debug;
				cut_short_copies += debug && refused;
				// Below debug level nothing but the index is read.
				EXPECT_TRUE(debug || !refused) << name;
				const std::string expected = robot_lines(index, false);
				lzma_index_end(index, nullptr);
				ASSERT_NE(at, std::string::npos) << name << "\n"
								 << r.err;
				const size_t file_line = at + name.size() + 6;
				EXPECT_EQ(r.out.substr(file_line, expected.size()), expected) << name;
			}
		}
	}
	EXPECT_GT(refused_copies, 20);
	EXPECT_GT(listed_copies, 20);
	EXPECT_GT(cut_short_copies, 5);
}
