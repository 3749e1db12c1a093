// SPDX-License-Identifier: MIT
// The list mode's scan on bytes in memory: the figures it collects from good
// files, what it refuses and with which message, and how it reads.

#include "qk/list_scan.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "common/portkit.hpp"
#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

class ListScan : public ::testing::Test {
      protected:
	void SetUp() override
	{
		static char name[] = "qk";
		static char* argv[] = { name, nullptr };
		portkit_progname_init(argv);
		found_ = list_found_init();
	}

	void TearDown() override
	{
		list_found_end(&found_);
	}

	/// Scans the indexes of `file`, and with `blocks` every block; returns
	/// true on failure with the messages in `err`.
	bool scan(const std::string& file, bool blocks, std::string* err = nullptr,
			uint64_t memlimit = UINT64_MAX)
	{
		list_found_end(&found_);
		const list_source src = list_source_span("f.qk", bytes_of(file), file.size());
		testing::internal::CaptureStderr();
		bool failed = !list_scan_indexes(&found_, &src, memlimit);
		if (!failed && blocks)
			failed = !list_scan_blocks(&found_, &src, true);
		const std::string messages = testing::internal::GetCapturedStderr();
		if (err != nullptr)
			*err = messages;
		else
			EXPECT_EQ(messages, "");
		return failed;
	}

	const char* text(size_t offset) const
	{
		return found_.text + offset;
	}

	list_found found_;
};

std::string hex32(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%08" PRIx32, v);
	return buf;
}

const std::string parts[] = { qktest::random_data(1000, 21), qktest::random_data(1500, 22), qktest::random_data(500, 23) };

std::string blocks_file()
{
	return make_stream({ parts[0], parts[1], parts[2] }, LZMA_CHECK_CRC32, true);
}

} // namespace

// Three blocks whose headers store both sizes: every figure of the block
// table, the check values computed from the data itself.
TEST_F(ListScan, OneStreamWithItsBlockDetails)
{
	const std::string file = blocks_file();
	ASSERT_FALSE(scan(file, true));

	EXPECT_EQ(lzma_index_stream_count(found_.index), 1u);
	EXPECT_EQ(lzma_index_block_count(found_.index), 3u);
	EXPECT_EQ(lzma_index_file_size(found_.index), file.size());
	EXPECT_EQ(lzma_index_uncompressed_size(found_.index), 3000u);
	EXPECT_EQ(found_.padding_total, 0u);
	EXPECT_EQ(found_.memory_needed, fixture_memusage());
	EXPECT_TRUE(found_.sizes_in_headers);

	ASSERT_EQ(found_.block_count, 3u);
	const uint64_t offsets[] = { 12, 1036, 2560 };
	const uint64_t total_sizes[] = { 1024, 1524, 524 };
	for (size_t i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		const list_block& b = found_.blocks[i];
		EXPECT_EQ(b.number_in_file, i + 1);
		EXPECT_EQ(b.compressed_offset, offsets[i]);
		EXPECT_EQ(b.uncompressed_offset, i == 0 ? 0u : i == 1 ? 1000u
								      : 2500u);
		EXPECT_EQ(b.total_size, total_sizes[i]);
		EXPECT_EQ(b.check, LZMA_CHECK_CRC32);
		EXPECT_EQ(b.header_size, 16u);
		EXPECT_STREQ(b.size_flags, "cu");
		// LZMA2 stores random data as chunks: 3 bytes of header, 1 end byte.
		EXPECT_EQ(b.compressed_size, parts[i].size() + 4);
		EXPECT_EQ(b.decoder_memusage, fixture_memusage());
		EXPECT_EQ(text(b.check_value), hex32(lzma_crc32(bytes_of(parts[i]), parts[i].size(), 0)));
		EXPECT_STREQ(text(b.filter_text), "--lzma2=dict=256KiB");
	}
}

// Streams and blocks in file order, each stream with the padding that
// follows it; the check value "---" for a stream without check; headers
// without sizes.
TEST_F(ListScan, SeveralStreamsWithPadding)
{
	const std::string first = make_stream({ qktest::random_data(800, 31), qktest::random_data(700, 32) },
			LZMA_CHECK_CRC32);
	const std::string second = make_stream({ qktest::random_data(600, 33) }, LZMA_CHECK_NONE);
	const std::string third = make_stream({}, LZMA_CHECK_SHA256);
	const std::string fourth = make_stream({ qktest::random_data(300, 34),
							       qktest::random_data(200, 35), qktest::random_data(100, 36) },
			LZMA_CHECK_CRC64);
	ASSERT_FALSE(scan(first + zeros(8) + second + zeros(4) + third + zeros(12) + fourth, true));

	struct stream_row {
		lzma_check check;
		uint64_t offset;
		uint64_t blocks;
		uint64_t padding;
	};
	const stream_row rows[] = {
		{ LZMA_CHECK_CRC32, 0, 2, 8 },
		{ LZMA_CHECK_NONE, first.size() + 8, 1, 4 },
		{ LZMA_CHECK_SHA256, first.size() + 8 + second.size() + 4, 0, 12 },
		{ LZMA_CHECK_CRC64, first.size() + 8 + second.size() + 4 + third.size() + 12, 3, 0 },
	};
	// The index itself, and the stream rows collected from it.
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, found_.index);
	ASSERT_EQ(found_.stream_count, 4u);
	for (size_t i = 0; i < 4; ++i) {
		const stream_row& row = rows[i];
		SCOPED_TRACE(row.offset);
		ASSERT_FALSE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM));
		EXPECT_EQ(iter.stream.flags->check, row.check);
		EXPECT_EQ(iter.stream.compressed_offset, row.offset);
		EXPECT_EQ(iter.stream.block_count, row.blocks);
		EXPECT_EQ(iter.stream.padding, row.padding);

		const list_stream& s = found_.streams[i];
		EXPECT_EQ(s.number, i + 1);
		EXPECT_EQ(s.check, row.check);
		EXPECT_EQ(s.compressed_offset, row.offset);
		EXPECT_EQ(s.block_count, row.blocks);
		EXPECT_EQ(s.padding, row.padding);
		EXPECT_EQ(s.compressed_size, iter.stream.compressed_size);
		EXPECT_EQ(s.uncompressed_size, iter.stream.uncompressed_size);
	}
	EXPECT_TRUE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM));
	EXPECT_EQ(found_.padding_total, 24u);

	// Every block row where the combined index puts the block.
	ASSERT_EQ(found_.block_count, 6u);
	lzma_index_iter_rewind(&iter);
	for (size_t i = 0; i < 6; ++i) {
		SCOPED_TRACE(i);
		ASSERT_FALSE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK));
		const list_block& b = found_.blocks[i];
		EXPECT_EQ(b.stream_number, iter.stream.number);
		EXPECT_EQ(b.number_in_stream, iter.block.number_in_stream);
		EXPECT_EQ(b.number_in_file, iter.block.number_in_file);
		EXPECT_EQ(b.compressed_offset, iter.block.compressed_file_offset);
		EXPECT_EQ(b.uncompressed_offset, iter.block.uncompressed_file_offset);
		EXPECT_EQ(b.total_size, iter.block.total_size);
		EXPECT_EQ(b.uncompressed_size, iter.block.uncompressed_size);
		EXPECT_EQ(b.unpadded_size, iter.block.unpadded_size);
		EXPECT_EQ(b.check, iter.stream.flags->check);
	}

	EXPECT_STREQ(found_.blocks[0].size_flags, "--");
	EXPECT_STREQ(text(found_.blocks[2].check_value), "---");
	EXPECT_FALSE(found_.sizes_in_headers);
}

// Broken structures: the scan fails with the message of the first fault
// and keeps nothing.
TEST_F(ListScan, DamagedFilesAreRefusedWithTheirMessage)
{
	const std::string good = make_stream({ qktest::random_data(1000, 11) }, LZMA_CHECK_CRC64);
	auto flipped = [&](size_t pos) {
		std::string s = good;
		s[pos] = static_cast<char>(s[pos] ^ 0x10);
		return s;
	};
	const std::string corrupt = "Compressed data is corrupt";
	const std::string format = "File format not recognized";
	struct damage_case {
		const char* name;
		std::string bytes;
		std::string message;
	};
	const damage_case cases[] = {
		{ "empty", "", "File is empty" },
		{ "23 bytes", good.substr(0, 23), "Too small to be a valid .qk file" },
		{ "2 bytes of padding", good + zeros(2), format },
		{ "zeros only", zeros(4096), corrupt },
		{ "padding in front", zeros(4) + good, corrupt },
		{ "footer magic", good.substr(0, good.size() - 1) + "Q", format },
		{ "footer CRC32", flipped(good.size() - 12), corrupt },
		{ "index byte", flipped(good.size() - 12 - 7), corrupt },
		{ "stream header magic", flipped(1), format },
		{ "header and footer flags differ", stream_header(1) + good.substr(12), corrupt },
		{ "second stream cut short", good.substr(100) + good, corrupt },
	};
	for (const damage_case& c : cases) {
		SCOPED_TRACE(c.name);
		std::string err;
		EXPECT_TRUE(scan(c.bytes, false, &err));
		EXPECT_EQ(err, "qk: f.qk: " + c.message + "\n");
		EXPECT_EQ(found_.index, nullptr);
	}
}

// A block header that cannot be read ends the details there; the blocks
// before it keep theirs.
TEST_F(ListScan, BadBlockHeaderKeepsTheBlocksBefore)
{
	std::string file = blocks_file();
	// The CRC32 of the second block's header (at 1036, 16 bytes).
	file[1036 + 13] = static_cast<char>(file[1036 + 13] ^ 1);
	// A stream after the bad block still has its row in the stream table.
	file += make_stream({ "x" }, LZMA_CHECK_CRC64);
	std::string err;
	EXPECT_TRUE(scan(file, true, &err));
	EXPECT_EQ(err, "qk: f.qk: Compressed data is corrupt\n");
	ASSERT_NE(found_.index, nullptr);
	EXPECT_EQ(found_.block_count, 1u);
	EXPECT_EQ(found_.blocks[0].compressed_size, 1004u);
	EXPECT_EQ(found_.stream_count, 2u);

	// Without the block details the file is fine.
	EXPECT_FALSE(scan(file, false));
}

// The limit covers the indexes already decoded: the second index (first in
// the file) no longer fits, and the memory needed counts both. Indexes of
// more than the reader's window (256 KiB) are decoded piece by piece.
TEST_F(ListScan, MemoryLimitCoversTheIndexesHeld)
{
	const uint64_t mib = 1 << 20;
	for (const uint64_t blocks : { 36000, 140000 }) {
		SCOPED_TRACE(blocks);
		const std::vector<record> records(blocks, record { 5, 1 });
		const std::string stream = assemble(LZMA_CHECK_CRC32, std::string(8 * blocks, '\0'),
				records);
		const uint64_t one = lzma_index_memusage(1, blocks);
		const uint64_t limit = (one + mib - 1) / mib * mib;
		const uint64_t required = (2 * one + mib - 1) / mib;
		ASSERT_LT(limit, 2 * one);

		std::string err;
		EXPECT_TRUE(scan(stream + stream, false, &err, limit));
		EXPECT_EQ(err, "qk: f.qk: Memory usage limit reached\n"
			       "qk: " + std::to_string(required)
						+ " MiB of memory is required. The limit is " + std::to_string(limit / mib) + " MiB.\n");
		EXPECT_EQ(found_.index, nullptr);

		EXPECT_FALSE(scan(stream + stream, false, nullptr, required * mib));
		EXPECT_EQ(lzma_index_block_count(found_.index), 2 * blocks);
	}
}

namespace {

/// A source over memory that counts its reads.
struct counted {
	const std::string* data;
	size_t reads;
	uint64_t bytes;
};

bool counted_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	counted* c = static_cast<counted*>(src->context);
	EXPECT_LE(pos + size, c->data->size());
	c->data->copy(reinterpret_cast<char*>(buf), size, pos);
	++c->reads;
	c->bytes += size;
	return true;
}

} // namespace

// Many small streams are read in a few large pieces; streams of large
// blocks cost a small read for each structure, not the blocks.
TEST_F(ListScan, ReadsInPiecesThatFitTheFile)
{
	const std::string small = make_stream({ "x" }, LZMA_CHECK_CRC64)
			+ make_stream({}, LZMA_CHECK_CRC64);
	std::string many;
	for (int i = 0; i < 10000; ++i)
		many += small;
	// One block of 4 MiB of zeros per stream, stored as it is: the index
	// says so, and the blocks are never looked into but at their ends.
	const uint64_t big = 4 << 20;
	const std::string large_stream = assemble(LZMA_CHECK_CRC32,
			"\x02" + std::string(big - 1, '\0'), { { big, big } });
	const std::string large = large_stream + large_stream + large_stream;

	struct read_case {
		const std::string* file;
		uint64_t streams;
		size_t max_reads;
		uint64_t max_bytes;
	};
	const read_case cases[] = {
		{ &many, 20000, 16, 2 * many.size() },
		{ &large, 3, 9, 9 * 8192 },
	};
	for (const read_case& c : cases) {
		SCOPED_TRACE(c.streams);
		counted count = { c.file, 0, 0 };
		const list_source src = { "f.qk", c.file->size(), counted_read, &count };
		list_found_end(&found_);
		ASSERT_TRUE(list_scan_indexes(&found_, &src, UINT64_MAX));
		EXPECT_EQ(lzma_index_stream_count(found_.index), c.streams);
		EXPECT_EQ(lzma_index_file_size(found_.index), c.file->size());
		EXPECT_LE(count.reads, c.max_reads);
		EXPECT_LE(count.bytes, c.max_bytes);
	}
}
