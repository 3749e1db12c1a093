// SPDX-License-Identifier: MIT
// The block layer on bytes in memory: the map and the cover of a range, and
// one block decoded on its own, good and damaged in each way it reports.

#include "qk/block.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "common/portkit.hpp"
#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

/// Collects what a sink receives.
struct collected {
	std::string bytes;
	// UINT64_MAX marks that nothing has arrived yet; collect() replaces it with the offset of the
	// first piece.
	uint64_t first_offset = UINT64_MAX;
	int calls = 0;
	bool any_unverified = false;
};

// Accepts every piece and returns true, so a decode through it is never refused by the sink.
// Pieces must follow on from each other without gap or overlap.
bool collect(void* context, const uint8_t* data, size_t size, uint64_t offset, bool verified)
{
	collected* c = static_cast<collected*>(context);
	if (c->first_offset == UINT64_MAX)
		c->first_offset = offset;
	// Runs before the append, so bytes.size() still counts only the earlier pieces. If the first
	// piece came at 10 and held 50 bytes, the next must come at 60.
	if (offset != c->first_offset + c->bytes.size())
		ADD_FAILURE() << "bytes out of order at " << offset;
	c->bytes.append(reinterpret_cast<const char*>(data), size);
	++c->calls;
	// Sticky: one unverified piece marks the whole collection.
	c->any_unverified |= !verified;
	return true;
}

// Fixture whose single lzma_stream serves every decode() of a test, so a test that decodes more
// than once also exercises reuse of that stream.
class Block : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// argv needs a writable char array, which a string literal is not. Being static, both
		// arrays outlive SetUp.
		static char name[] = "qk";
		static char* argv[] = { name, nullptr };
		portkit_progname_init(argv);
	}

	void TearDown() override
	{
		// Frees whatever coder the last decode left in the stream. This is harmless on a stream
		// still in its LZMA_STREAM_INIT state, as in tests that never decode.
		lzma_end(&strm_);
	}

	/// Maps `file`, which must parse.
	block_map map_of(const std::string& file)
	{
		block_map map;
		const list_source src = list_source_span("f", bytes_of(file), file.size());
		// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
		// a function that returns one. A failed parse therefore still hands the map back, and the
		// caller goes on with it. The caller also has to release it with block_map_end.
		EXPECT_TRUE(block_map_read(&map, &src, UINT64_MAX, true));
		return map;
	}

	/// Decodes the block at `offset` of `file` keeping [begin, end) of it.
	bool decode(const std::string& file, uint64_t offset, const block_expect& expect,
			collected* out, block_result* result, uint64_t begin = 0,
			uint64_t end = UINT64_MAX, size_t hold_max = SIZE_MAX)
	{
		const list_source src = list_source_span("f", bytes_of(file), file.size());
		// With the default hold_max of SIZE_MAX the slice is held back until the block has
		// verified, and reaches collect() in one call. A hold_max smaller than the slice lets
		// bytes out before that. The final nullptr means no poll.
		const block_sink sink { collect, out, begin, end, hold_max, nullptr };
		return block_decode(&src, offset, &expect, &sink, &strm_, result);
	}

	// Must start as LZMA_STREAM_INIT, since liblzma reads its fields at the first initialisation
	// and in lzma_end.
	lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Expects exactly the sizes the index gives for the block, so a block that differs from its index
// entry is a fault.
block_expect trusting(const list_block& b, uint64_t memlimit = UINT64_MAX)
{
	return block_expect { b.check, b.unpadded_size, b.uncompressed_size, memlimit, false };
}

// Expects only the type of check. With both sizes unknown, the decoder has to find the block's end
// from the block itself.
block_expect blind(lzma_check check)
{
	return block_expect { check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, UINT64_MAX, false };
}

TEST_F(Block, CoverFindsTheBlocksOfARangeAcrossStreamsAndPadding)
{
	// Blocks of 100, 0, 50 bytes in one stream, then 4 bytes of padding and
	// a stream with blocks of 30 and 20 bytes.
	const std::string file = make_stream({ text_data(100), "", text_data(50, 2) }, LZMA_CHECK_CRC32)
			+ zeros(4) + make_stream({ text_data(30, 3), text_data(20, 4) }, LZMA_CHECK_CRC64);
	block_map map = map_of(file);
	// ASSERT, because blocks[3] is read below and must exist.
	ASSERT_EQ(map.found.blocks_collected, 5u);
	EXPECT_EQ(map.uncompressed_size, 200u);
	EXPECT_EQ(map.found.blocks[3].check, LZMA_CHECK_CRC64);

	struct row {
		// Block numbers count through the whole file, and both pairs are half-open. The blocks
		// start at 0, 100, 100, 150 and 180 and the data ends at 200, so bytes 140 to 160 touch
		// blocks 2 and 3, giving first 2 and last 4. Bytes 100 to 101 begin at block 2, as block 1
		// is empty.
		uint64_t begin, end;
		size_t first, last;
	};
	const row rows[] = {
		{ 0, 0, 0, 0 },          // empty
		{ 7, 8, 0, 1 },          // one byte
		{ 10, 90, 0, 1 },        // inside one block
		{ 99, 101, 0, 3 },       // across a boundary, the empty block included
		{ 100, 101, 2, 3 },      // at a block's start
		{ 140, 160, 2, 4 },      // across the streams and their padding
		{ 199, 200, 4, 5 },      // the last byte
		{ 200, 300, 0, 0 },      // past the end
		{ 250, 240, 0, 0 },      // end below begin
		{ 0, UINT64_MAX, 0, 5 }, // the whole file
	};
	for (const row& r : rows) {
		SCOPED_TRACE(std::to_string(r.begin) + "-" + std::to_string(r.end));
		// 99 is no valid answer here, so the rows that expect 0 and 0 also show that block_cover
		// sets both values when nothing is covered.
		size_t first = 99;
		size_t last = 99;
		block_cover(&map, r.begin, r.end, &first, &last);
		EXPECT_EQ(first, r.first);
		EXPECT_EQ(last, r.last);
	}
	block_map_end(&map);
}

TEST_F(Block, MapOfABrokenIndexFailsQuietlyOrWithTheScansMessage)
{
	std::string file = make_stream({ text_data(100) }, LZMA_CHECK_CRC32);
	// The stream footer takes the last 12 bytes and the index's CRC32 the 4 before it, at size -
	// 16 to size - 13, so size - 14 is its third byte.
	file[file.size() - 14] ^= 1; // in the index's CRC32
	const list_source src = list_source_span("f", bytes_of(file), file.size());
	block_map map;
	testing::internal::CaptureStderr();
	EXPECT_FALSE(block_map_read(&map, &src, UINT64_MAX, true));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	// The last argument is now false, which lets the message out; the read fails either way.
	testing::internal::CaptureStderr();
	EXPECT_FALSE(block_map_read(&map, &src, UINT64_MAX, false));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: f: Compressed data is corrupt\n");
	EXPECT_EQ(map.found.blocks, nullptr);
}

TEST_F(Block, EachBlockDecodesOnItsOwnWholeOrASliceOfIt)
{
	// The lengths are chosen around the slice [1, 70001) below: it ends inside the first block,
	// runs one byte past the second, and finds nothing in the third.
	const std::vector<std::string> parts = { text_data(300000), qktest::random_data(70000, 5),
		text_data(1, 6) };
	for (const bool sizes : { false, true }) {
		SCOPED_TRACE(sizes ? "sizes in headers" : "no sizes in headers");
		const std::string file = make_stream(parts, LZMA_CHECK_SHA256, sizes);
		block_map map = map_of(file);
		ASSERT_EQ(map.found.blocks_collected, parts.size());
		for (size_t i = 0; i < parts.size(); ++i) {
			const list_block& b = map.found.blocks[i];
			for (const bool trusted : { true, false }) {
				SCOPED_TRACE(std::to_string(i) + (trusted ? " trusted" : " blind"));
				const block_expect expect = trusted ? trusting(b) : blind(b.check);
				collected whole;
				block_result result;
				ASSERT_TRUE(decode(file, b.compressed_offset, expect, &whole, &result));
				EXPECT_EQ(whole.bytes, parts[i]);
				// Even 300000 bytes come in one call, since the default hold has no practical
				// limit.
				EXPECT_EQ(whole.calls, 1);
				EXPECT_FALSE(whole.any_unverified);
				// total_size counts the padding that brings the block to a multiple of four;
				// unpadded_size does not.
				EXPECT_EQ(result.total_size, b.total_size);
				EXPECT_EQ(result.unpadded_size, b.unpadded_size);
				EXPECT_EQ(result.uncompressed_size, parts[i].size());
				EXPECT_EQ(result.decoded, parts[i].size());

				collected part;
				ASSERT_TRUE(decode(file, b.compressed_offset, expect, &part, &result, 1,
						70001));
				// substr clips as the slice does: 70000 bytes of the first part, 69999 of the
				// second, and an empty string for the one-byte part, where position 1 is its end.
				EXPECT_EQ(part.bytes, parts[i].substr(1, 70000));
				// An empty slice must not reach the sink at all, not even as a call with size 0.
				EXPECT_EQ(part.calls, parts[i].size() > 1 ? 1 : 0);
			}
		}
		block_map_end(&map);
	}
}

TEST_F(Block, ASliceLongerThanTheHoldGoesOutAsDecodedAndUnverified)
{
	const std::string data = text_data(500000);
	std::string file = make_stream({ data }, LZMA_CHECK_CRC64);
	block_map map = map_of(file);
	// A copy, not a reference, because the map is released on the next line while the block's
	// values are used to the end of the test.
	const list_block b = map.found.blocks[0];
	block_map_end(&map);
	collected out;
	block_result result;
	// The slice has 399990 bytes against a hold of 100000, so it cannot wait for the check at the
	// block's end.
	ASSERT_TRUE(decode(file, b.compressed_offset, trusting(b), &out, &result, 10, 400000, 100000));
	EXPECT_EQ(out.bytes, data.substr(10, 399990));
	EXPECT_TRUE(out.any_unverified);
	EXPECT_TRUE(result.written_unverified);
	EXPECT_EQ(result.written, 399990u);

	// Damaged in its check, the block still reports what it has written.
	file[b.compressed_offset + b.total_size - 1] ^= 0x10;
	collected bad;
	ASSERT_FALSE(decode(file, b.compressed_offset, trusting(b), &bad, &result, 10, 400000, 100000));
	EXPECT_EQ(result.fault, block_fault::check_mismatch);
	EXPECT_TRUE(result.written_unverified);
	EXPECT_EQ(result.written, 399990u);
}

TEST_F(Block, DamageIsReportedWithItsKindAndPlaceAndNothingIsWritten)
{
	const std::string data = text_data(200000);
	for (const bool sizes : { false, true }) {
		SCOPED_TRACE(sizes ? "sizes in headers" : "no sizes in headers");
		// The damaged block is the second, so its offset differs from that of the stream's first
		// block, and the fault offsets must be places in the file.
		const std::string good = make_stream({ text_data(1000, 9), data }, LZMA_CHECK_CRC32, sizes);
		block_map map = map_of(good);
		const list_block b = map.found.blocks[1];
		block_map_end(&map);
		const uint64_t at = b.compressed_offset;
		// The CRC32 check is the last 4 bytes of the block, after the padding.
		const uint64_t check_at = at + b.total_size - 4;

		// Header flags with a reserved bit set and the CRC32 made right.
		std::string reserved = good;
		// The size byte stores the header's length in units of four bytes, less one: a byte of 2
		// means (2 + 1) * 4 = 12 bytes, the last 4 being the header's CRC32.
		const uint32_t header_size = (static_cast<uint8_t>(good[at]) + 1) * 4;
		reserved[at + 1] = static_cast<char>(reserved[at + 1] | 0x04);
		// Without a matching CRC32 the header would be reported as corrupt, and the reserved bit
		// would not be what is tested.
		reserved.replace(at + header_size - 4, 4,
				crc32_le(reserved.substr(at, header_size - 4)));

		struct row {
			const char* name;
			std::string file;
			block_expect expect;
			block_fault fault;
			// UINT64_MAX means that the exact place is not pinned down; the loop then only
			// requires it to lie within the block.
			uint64_t where;
		};
		auto flipped = [&](uint64_t pos) {
			std::string f = good;
			f[pos] ^= 0x01;
			return f;
		};
		block_expect wrong_size = trusting(b);
		wrong_size.uncompressed_size += 1;
		block_expect wrong_unpadded = trusting(b);
		wrong_unpadded.unpadded_size += 4;
		block_expect ignoring = trusting(b);
		ignoring.ignore_check = true;
		const std::vector<row> rows = {
			{ "header CRC32", flipped(at + 2), trusting(b), block_fault::corrupt, at },
			{ "reserved flag", reserved, trusting(b), block_fault::unsupported_header, at },
			{ "data", flipped(at + b.total_size / 2), blind(b.check), block_fault::corrupt,
					UINT64_MAX },
			{ "check", flipped(check_at + 1), trusting(b), block_fault::check_mismatch,
					check_at },
			{ "check, blind", flipped(check_at), blind(b.check), block_fault::check_mismatch,
					check_at },
			{ "cut in the data", good.substr(0, at + b.total_size / 2), blind(b.check),
					block_fault::truncated, at + b.total_size / 2 },
			{ "cut in the check", good.substr(0, check_at + 2), trusting(b),
					block_fault::truncated, check_at + 2 },
			{ "cut in the header", good.substr(0, at + 3), blind(b.check),
					block_fault::truncated, at + 3 },
			{ "index disagrees on the size", good, wrong_size, block_fault::corrupt,
					UINT64_MAX },
			{ "index disagrees on the unpadded size", good, wrong_unpadded,
					block_fault::corrupt, UINT64_MAX },
			{ "memory", good, trusting(b, fixture_memusage() - 1), block_fault::memory_limit,
					at },
			{ "an index, not a block", good, blind(b.check), block_fault::corrupt,
					at + b.total_size },
			{ "ignored check", flipped(check_at + 1), ignoring, block_fault::none, 0 },
		};
		for (const row& r : rows) {
			SCOPED_TRACE(r.name);
			// The second block is the stream's last, so the index begins right where it ends.
			const uint64_t offset = std::string(r.name) == "an index, not a block"
					? at + b.total_size
					: at;
			collected out;
			block_result result;
			const bool ok = decode(r.file, offset, r.expect, &out, &result);
			EXPECT_EQ(ok, r.fault == block_fault::none);
			EXPECT_EQ(result.fault, r.fault);
			if (r.fault == block_fault::none) {
				EXPECT_EQ(out.bytes, data);
				continue;
			}
			EXPECT_EQ(out.calls, 0);
			EXPECT_EQ(result.written, 0u);
			if (r.where != UINT64_MAX)
				EXPECT_EQ(result.fault_offset, r.where);
			else
				EXPECT_GE(result.fault_offset, at);
			// The upper bound is inclusive, because the row that starts at the index reports its
			// fault exactly at the block's end.
			EXPECT_LE(result.fault_offset, at + b.total_size);
			if (r.fault == block_fault::memory_limit) {
				EXPECT_EQ(result.memory_needed, fixture_memusage());
			}
		}
	}
}

TEST_F(Block, TheStreamIsReusedAcrossBlocksAndAfterAFault)
{
	const std::vector<std::string> parts = { text_data(5000), text_data(6000, 2) };
	std::string file = make_stream(parts, LZMA_CHECK_CRC64);
	block_map map = map_of(file);
	const list_block first = map.found.blocks[0];
	const list_block second = map.found.blocks[1];
	block_map_end(&map);
	std::string bad = file;
	// The CRC64 fills the block's last 8 bytes, so this breaks only the first block's check and
	// leaves the second block whole.
	bad[first.compressed_offset + first.total_size - 2] ^= 1;
	collected a;
	collected b;
	block_result result;
	EXPECT_FALSE(decode(bad, first.compressed_offset, trusting(first), &a, &result));
	// Uses the same strm_ that the failed decode has just left, with no lzma_end in between.
	ASSERT_TRUE(decode(bad, second.compressed_offset, trusting(second), &b, &result));
	EXPECT_EQ(b.bytes, parts[1]);
}

TEST_F(Block, APollThatAsksToStopAbandonsTheBlock)
{
	const std::string data = text_data(2 << 20);
	const std::string file = make_stream({ data }, LZMA_CHECK_CRC32);
	block_map map = map_of(file);
	const list_block b = map.found.blocks[0];
	block_map_end(&map);
	const list_source src = list_source_span("f", bytes_of(file), file.size());
	// The write and the poll receive the same context pointer, so the counter and the collected
	// output travel in one struct.
	struct polls {
		int count = 0;
		collected out;
	} p;
	auto write = [](void* context, const uint8_t* d, size_t size, uint64_t offset, bool verified) {
		return collect(&static_cast<polls*>(context)->out, d, size, offset, verified);
	};
	// Returns false at the first poll, when count becomes 1, and true at the second. The block
	// must therefore be long enough to be polled twice, hence the 2 MiB of data.
	auto poll = [](void* context) { return ++static_cast<polls*>(context)->count > 1; };
	const block_sink sink { write, &p, 0, UINT64_MAX, SIZE_MAX, poll };
	const block_expect expect = trusting(b);
	block_result result;
	EXPECT_FALSE(block_decode(&src, b.compressed_offset, &expect, &sink, &strm_, &result));
	EXPECT_EQ(result.fault, block_fault::stopped);
	// Exactly 2 also shows that no poll follows the one that asked to stop.
	EXPECT_EQ(p.count, 2);
	// The block never reached its check, so the held bytes are dropped instead of being handed on.
	EXPECT_EQ(p.out.calls, 0);
}

TEST_F(Block, TheFaultsMapToTheTextsOfDecompression)
{
	// A check mismatch and corrupt data share one liblzma code, so only block_fault itself tells
	// the two apart.
	EXPECT_EQ(block_fault_ret(block_fault::check_mismatch), LZMA_DATA_ERROR);
	EXPECT_EQ(block_fault_ret(block_fault::corrupt), LZMA_DATA_ERROR);
	EXPECT_EQ(block_fault_ret(block_fault::truncated), LZMA_BUF_ERROR);
	EXPECT_EQ(block_fault_ret(block_fault::unsupported_header), LZMA_OPTIONS_ERROR);
	EXPECT_EQ(block_fault_ret(block_fault::memory_limit), LZMA_MEMLIMIT_ERROR);
}

} // namespace
