// SPDX-License-Identifier: MIT
// The salvage scan on bytes made by hand: every block that verifies is
// recovered once, lost blocks of known size become zeros, each damaged
// region is described, and hostile input costs work linear in its size.

#include "qk/salvage.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "common/portkit.hpp"
#include "support/fixtures.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

struct outcome {
	std::string out;
	std::vector<salvage_damage> damage;
	salvage_totals totals;
	bool ok;
	bool unverified = false;
};

bool put(void* context, const uint8_t* data, size_t size, bool verified)
{
	outcome* o = static_cast<outcome*>(context);
	o->out.append(reinterpret_cast<const char*>(data), size);
	o->unverified |= !verified;
	return true;
}

bool put_zeros(void* context, uint64_t count)
{
	static_cast<outcome*>(context)->out.append(count, '\0');
	return true;
}

void note(void* context, const salvage_damage* d)
{
	static_cast<outcome*>(context)->damage.push_back(*d);
}

outcome salvage(const std::string& file, size_t hold_max = 64 << 20, bool testing = false,
		uint32_t threads = 1)
{
	outcome o;
	const list_source src = list_source_span("f", bytes_of(file), file.size());
	const salvage_options options { UINT64_MAX, false, hold_max, threads };
	const salvage_sink sink { testing ? nullptr : put, put_zeros, note, nullptr, &o, nullptr };
	o.ok = salvage_run(&src, &options, &sink, &o.totals);
	return o;
}

/// A damaged region in a form that prints well in a failure.
std::string describe(const salvage_damage& d)
{
	const char* parts[] = { "block", "stream header", "index", "other", "cut short" };
	std::string s = parts[static_cast<int>(d.part)];
	s += " s" + std::to_string(d.stream) + " b" + std::to_string(d.block);
	s += " u" + std::to_string(d.uncompressed_offset) + "+"
			+ (d.uncompressed_size == UINT64_MAX ? std::string("?")
							     : std::to_string(d.uncompressed_size));
	s += " c" + std::to_string(d.compressed_begin) + "-" + std::to_string(d.compressed_end);
	s += " e" + std::to_string(static_cast<int>(d.error));
	return s;
}

std::vector<std::string> described(const outcome& o)
{
	std::vector<std::string> all;
	for (const salvage_damage& d : o.damage)
		all.push_back(describe(d));
	return all;
}

/// Where the blocks of a stream end and its index begins.
uint64_t index_offset(const std::string& stream)
{
	lzma_index* index = liblzma_file_index(stream);
	const uint64_t end = LZMA_STREAM_HEADER_SIZE + lzma_index_total_size(index);
	lzma_index_end(index, nullptr);
	return end;
}

class Salvage : public ::testing::Test {
      protected:
	void SetUp() override
	{
		static char name[] = "qk";
		static char* argv[] = { name, nullptr };
		portkit_progname_init(argv);
	}
};

const std::vector<std::string> three = { text_data(20000, 1), text_data(30000, 2),
	text_data(10000, 3) };

std::string joined(const std::vector<std::string>& parts)
{
	std::string all;
	for (const std::string& p : parts)
		all += p;
	return all;
}

TEST_F(Salvage, AnIntactFileIsRecoveredWholeWithNothingReported)
{
	const std::string file = make_stream(three, LZMA_CHECK_CRC64) + zeros(8)
			+ make_stream({ text_data(5000, 4) }, LZMA_CHECK_CRC32);
	const outcome o = salvage(file);
	EXPECT_TRUE(o.ok);
	EXPECT_EQ(o.out, joined(three) + text_data(5000, 4));
	EXPECT_TRUE(o.damage.empty());
	EXPECT_EQ(o.totals.recovered, o.out.size());
	EXPECT_EQ(o.totals.lost, 0u);
	// Through its indexes, an intact file is read about once.
	EXPECT_LE(o.totals.work, 2 * file.size());

	const outcome tested = salvage(file, 64 << 20, true);
	EXPECT_TRUE(tested.out.empty());
	EXPECT_EQ(tested.totals.recovered, o.out.size());
}

TEST_F(Salvage, DamagedStructuresAndBlocksAreFoundAndDescribed)
{
	for (const bool sizes : { true, false }) {
		SCOPED_TRACE(sizes ? "sizes in headers" : "no sizes in headers");
		const std::string good = make_stream(three, LZMA_CHECK_CRC64, sizes);
		const std::vector<uint64_t> at = block_offsets(good);
		const std::string data = joined(three);
		const std::string z1 = std::string(three[0].size(), '\0');

		struct row {
			const char* name;
			std::string file;
			std::string out;
			std::vector<std::string> damage;
			bool unverified = false;
		};
		std::string flipped = good;
		flipped[at[0] + 40] ^= 0x20;
		std::string header = good;
		header[6] ^= 1; // the stream flags
		std::string index = good;
		index[good.size() - 16] ^= 1; // the index's CRC32
		std::string cut = good.substr(0, at[2] + 30);
		// What of the cut block decodes goes out unverified, as plain
		// decompression gives it; the size its header states is only a
		// claim.
		std::string cut_out;
		EXPECT_FALSE(qk_decompress(cut, &cut_out));
		EXPECT_GT(cut_out.size(), three[0].size() + three[1].size());
		std::string garbage = good + "garbage!";
		std::string block_header = good;
		block_header[at[1] + 2] ^= 0x40;
		// The index and footer of another file: they parse, and would put
		// a stream in the middle of this one's blocks.
		const std::string other = make_stream({ text_data(7000, 5) }, LZMA_CHECK_CRC64, sizes);
		const std::string foreign = good + other.substr(index_offset(other));

		const std::string s1 = std::to_string(three[0].size());
		const std::string s12 = std::to_string(three[0].size() + three[1].size());
		const std::string b1 = std::to_string(at[1]);
		const std::string b2 = std::to_string(at[2]);
		const std::vector<row> rows = {
			{ "a flipped byte", flipped, z1 + three[1] + three[2],
					{ "block s1 b1 u0+" + s1 + " c12-" + b1 + " e9" } },
			{ "stream header", header, data, { "stream header s1 b0 u0+? c0-12 e9" } },
			{ "cut short", cut, cut_out,
					{ "block s1 b3 u" + s12 + "+? c" + b2 + "-"
									+ std::to_string(cut.size()) + " e10",
							"cut short s1 b0 u" + std::to_string(cut_out.size())
									+ "+? c" + std::to_string(cut.size()) + "-"
									+ std::to_string(cut.size()) + " e10" },
					true },
			{ "garbage after", garbage, data,
					{ "other s0 b0 u60000+? c" + std::to_string(good.size()) + "-"
							+ std::to_string(garbage.size()) + " e9" } },
			{ "another file's index appended", foreign, data,
					{ "other s0 b0 u60000+? c" + std::to_string(good.size()) + "-"
							+ std::to_string(foreign.size()) + " e9" } },
			{ "block header", block_header, three[0] + std::string(three[1].size(), '\0') + three[2],
					{ "block s1 b2 u" + s1 + "+30000 c" + b1 + "-" + b2 + " e9" } },
		};
		for (const row& r : rows) {
			for (const uint32_t threads : { 1, 3 }) {
				SCOPED_TRACE(std::string(r.name) + ", threads " + std::to_string(threads));
				const outcome o = salvage(r.file, 64 << 20, false, threads);
				EXPECT_TRUE(o.ok);
				EXPECT_TRUE(o.out == r.out)
						<< o.out.size() << " bytes, " << r.out.size() << " expected";
				EXPECT_EQ(described(o), r.damage);
				EXPECT_EQ(o.unverified, r.unverified);
			}
		}

		// The index damaged: the blocks are found by the scan.
		const outcome o = salvage(index);
		EXPECT_EQ(o.out, data);
		ASSERT_EQ(o.damage.size(), 1u);
		EXPECT_EQ(o.damage[0].part, salvage_part::index);
		EXPECT_EQ(o.totals.blocks_damaged, 0u);
	}
}

TEST_F(Salvage, AFakeBlockHeaderInsideCompressedDataIsRejectedByDecoding)
{
	// Block 1's data holds a block header with a good CRC32, as a block's
	// data may by chance: the scan, which steps through the damaged block
	// byte by byte (its header gives no size), tries it, decoding rejects
	// it, and the damaged region goes on to the next real block. The index
	// is broken so that the scan runs.
	const std::string good = make_stream(three, LZMA_CHECK_CRC32, false);
	const std::vector<uint64_t> at = block_offsets(good);
	std::string fake("\x02\x00\x21\x01\x10\x00\x00\x00", 8);
	fake += crc32_le(fake);
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block {};
	block.header_size = 12;
	block.check = LZMA_CHECK_CRC32;
	block.filters = filters;
	ASSERT_EQ(lzma_block_header_decode(&block, nullptr, bytes_of(fake)), LZMA_OK);
	free(filters[0].options);

	std::string file = good;
	file[at[0] + 30] ^= 0x55; // block 1 damaged
	file.replace(at[0] + 400, fake.size(), fake);
	file[file.size() - 16] ^= 1; // and the index

	const outcome o = salvage(file);
	EXPECT_TRUE(o.ok);
	EXPECT_EQ(o.out, three[1] + three[2]);
	const std::vector<std::string> expected = {
		"block s1 b1 u0+? c12-" + std::to_string(at[1]) + " e9",
		"index s1 b0 u40000+? c" + std::to_string(index_offset(good)) + "-"
				+ std::to_string(file.size()) + " e9",
	};
	EXPECT_EQ(described(o), expected);
	EXPECT_EQ(o.totals.blocks_damaged, 1u);
	EXPECT_EQ(o.totals.unknown_size, 1u);
	EXPECT_EQ(o.totals.recovered, 40000u);
}

TEST_F(Salvage, ConcatenatedStreamsWithGarbageOrOddZerosBetweenThem)
{
	const std::string one = make_stream({ three[0], three[1] }, LZMA_CHECK_CRC64);
	const std::string two = make_stream({ three[2] }, LZMA_CHECK_SHA256);
	const std::vector<uint64_t> in_two = block_offsets(two);

	std::string second_damaged = one + zeros(4) + two;
	second_damaged[one.size() + 4 + in_two[0] + 20] ^= 1;
	const outcome damaged = salvage(second_damaged);
	EXPECT_EQ(damaged.out, three[0] + three[1] + std::string(three[2].size(), '\0'));
	ASSERT_EQ(damaged.damage.size(), 1u);
	EXPECT_EQ(describe(damaged.damage[0]).substr(0, 20), "block s2 b1 u50000+1");

	for (const std::string& between : { std::string("xyz"), zeros(3), zeros(4) + "\x01" + zeros(3) }) {
		SCOPED_TRACE(between.size());
		const outcome o = salvage(one + between + two);
		EXPECT_EQ(o.out, joined(three));
		ASSERT_EQ(o.damage.size(), 1u);
		EXPECT_NE(o.damage[0].part, salvage_part::block);
		EXPECT_EQ(o.damage[0].compressed_end, one.size() + between.size());
	}
}

TEST_F(Salvage, ABlockTooLargeToHoldReportsItsUnverifiedPart)
{
	const std::string data = text_data(300000, 9);
	std::string file = make_stream({ data }, LZMA_CHECK_CRC64);
	file[file.size() * 6 / 10] ^= 0x08;
	const outcome o = salvage(file, 100000);
	ASSERT_EQ(o.damage.size(), 1u);
	const salvage_damage& d = o.damage[0];
	EXPECT_GT(d.written_unverified, 0u);
	EXPECT_LT(d.written_unverified, data.size());
	EXPECT_EQ(d.uncompressed_size, data.size());
	EXPECT_EQ(o.out.size(), data.size());
	EXPECT_TRUE(o.unverified);
	EXPECT_EQ(o.totals.unverified + o.totals.lost, data.size());
	EXPECT_EQ(o.out.substr(d.written_unverified), std::string(data.size() - d.written_unverified, '\0'));

	// Held, the same block writes nothing but zeros.
	const outcome held = salvage(file);
	EXPECT_EQ(held.out, std::string(data.size(), '\0'));
	EXPECT_FALSE(held.unverified);

	// Among threads, the hold is shared: a block too large for a share is
	// decoded in its turn, as without threads, and the others ahead of it.
	const std::string two = make_stream({ text_data(1000, 3), data, text_data(1000, 4) },
			LZMA_CHECK_CRC32);
	std::string damaged_two = two;
	damaged_two[two.size() / 2] ^= 0x08;
	for (const std::string& f : { two, damaged_two }) {
		const outcome one = salvage(f, 100000);
		const outcome many = salvage(f, 100000, false, 4);
		EXPECT_TRUE(many.out == one.out);
		EXPECT_EQ(described(many), described(one));
		EXPECT_EQ(many.unverified, one.unverified);
	}
}

/// Hostile inputs of about `size` bytes.
std::vector<std::pair<const char*, std::string>> hostile(size_t size)
{
	std::string header("\x02\x00\x21\x01\x10\x00\x00\x00", 8);
	header += crc32_le(header);
	std::string headers;
	while (headers.size() < size)
		headers += header;
	// Uncompressed LZMA2 chunks full of block headers, so that a header
	// found decodes through chunk after chunk before it fails.
	std::string chained("\x01\x00\x21\x01\x10\x00\x00\x00", 8);
	chained += crc32_le(chained);
	std::string chunks;
	while (chunks.size() < size) {
		std::string body(0x7FF, 'x');
		for (size_t i = 0; i + chained.size() <= body.size(); i += 64)
			body.replace(i, chained.size(), chained);
		chunks += std::string("\x01\x07\xFE", 3) + body;
	}
	std::string stream_headers;
	while (stream_headers.size() < size)
		stream_headers += stream_header(1);
	return { { "zeros", zeros(size) }, { "random", qktest::random_data(size, 7) },
		{ "block headers", headers }, { "chained chunks", chunks },
		{ "stream headers", stream_headers } };
}

TEST_F(Salvage, HostileInputCostsWorkLinearInItsSize)
{
	// Four times the input may cost about four times the work, not
	// sixteen: the work per byte stays bounded.
	const auto small = hostile(256 << 10);
	const auto large = hostile(1 << 20);
	for (size_t i = 0; i < small.size(); ++i) {
		SCOPED_TRACE(small[i].first);
		const outcome a = salvage(small[i].second);
		const outcome b = salvage(large[i].second);
		EXPECT_TRUE(a.ok && b.ok);
		EXPECT_TRUE(b.out.empty());
		EXPECT_EQ(b.totals.recovered, 0u);
		EXPECT_LE(b.totals.work, 6 * a.totals.work + (1 << 20));
		EXPECT_LE(b.totals.work, 1024 * large[i].second.size());
	}
}

} // namespace

TEST_F(Salvage, AStoredQkFileInsideADamagedBlockIsNotTakenForBlocksOfItsOwn)
{
	// Block 2 holds a .qk file, stored as it is: its stream and blocks are
	// valid inside block 2's data. A flipped byte there costs block 2 its
	// check, but the decoding reached block 2's end, so the scan resumes
	// there instead of recovering the inner file's data as the outer's.
	const std::string inner = qk_compress(text_data(30000, 7));
	const std::vector<std::string> parts = { three[0], inner + qktest::random_data(5000, 3), three[2] };
	const std::string good = make_stream(parts, LZMA_CHECK_CRC32, false);
	const std::vector<uint64_t> at = block_offsets(good);
	ASSERT_NE(good.find(inner.substr(0, 64)), std::string::npos);

	for (const bool index_broken : { false, true }) {
		SCOPED_TRACE(index_broken ? "index broken" : "index intact");
		std::string file = good;
		file[good.find(inner.substr(0, 64)) + inner.size() / 2] ^= 0x01;
		if (index_broken)
			file[file.size() - 16] ^= 1;
		const outcome o = salvage(file);
		EXPECT_TRUE(o.ok);
		// Compared as a whole: a dump of 60 KB would hide the verdict.
		EXPECT_TRUE(o.out == parts[0] + zeros(parts[1].size()) + parts[2]);
		EXPECT_EQ(o.out.size(), 20000 + parts[1].size() + parts[2].size());
		EXPECT_EQ(o.totals.blocks_damaged, 1u);
		ASSERT_FALSE(o.damage.empty());
		EXPECT_EQ(describe(o.damage[0]),
				"block s1 b2 u20000+" + std::to_string(parts[1].size()) + " c"
						+ std::to_string(at[1]) + "-" + std::to_string(at[2]) + " e9");
	}
}

TEST_F(Salvage, AFileCutInsideAnIndexSaysThatDataOfUnknownSizeMayBeMissing)
{
	// Cut inside the first stream's index, the file may have held more
	// streams; a damaged index before an intact footer has lost nothing.
	const std::string one = make_stream({ three[0], three[1] }, LZMA_CHECK_CRC64);
	const std::string file = one + make_stream({ three[2] }, LZMA_CHECK_CRC32);
	const uint64_t index = index_offset(one);

	const outcome cut = salvage(file.substr(0, index + 6));
	EXPECT_TRUE(cut.ok);
	EXPECT_EQ(cut.out, three[0] + three[1]);
	EXPECT_TRUE(cut.totals.cut_short);

	std::string damaged = one;
	damaged[index + 2] ^= 1;
	const outcome kept = salvage(damaged);
	EXPECT_TRUE(kept.ok);
	EXPECT_EQ(kept.out, three[0] + three[1]);
	EXPECT_FALSE(kept.totals.cut_short);
	ASSERT_EQ(kept.damage.size(), 1u);
	EXPECT_EQ(kept.damage[0].part, salvage_part::index);
}

TEST_F(Salvage, AnIndexOverTheMemoryLimitIsNotCalledCorrupt)
{
	// With a limit too small for any decoder, every block and the index
	// fail for memory, and each says so; the sizes the block headers
	// state are claims of blocks that did not verify: no zeros.
	const std::string file = make_stream(three, LZMA_CHECK_CRC32, true);
	outcome o;
	const list_source src = list_source_span("f", bytes_of(file), file.size());
	const salvage_options options { 1024, false, 64 << 20, 1 };
	const salvage_sink sink { put, put_zeros, note, nullptr, &o, nullptr };
	o.ok = salvage_run(&src, &options, &sink, &o.totals);
	EXPECT_TRUE(o.ok);
	EXPECT_TRUE(o.out.empty());
	ASSERT_EQ(o.damage.size(), 4u) << ::testing::PrintToString(described(o));
	for (const salvage_damage& d : o.damage) {
		SCOPED_TRACE(describe(d));
		EXPECT_EQ(d.error, LZMA_MEMLIMIT_ERROR);
	}
	EXPECT_EQ(o.damage[3].part, salvage_part::index);
}

// The records say what became of each region without the report's text:
// where it lies in both the file and the output, and what was done.
TEST_F(Salvage, TheRecordsSayWhatWasDoneWithEachRegion)
{
	const std::string good = make_stream(three, LZMA_CHECK_CRC64, false);
	const std::vector<uint64_t> at = block_offsets(good);
	const std::string data = joined(three);

	// The second block cut out: a known size, zero-filled, no compressed
	// bytes of its own.
	std::string cut_out = good;
	cut_out.erase(at[1], at[2] - at[1]);
	for (const bool testing : { false, true }) {
		SCOPED_TRACE(testing ? "testing" : "writing");
		const outcome o = salvage(cut_out, 64 << 20, testing);
		ASSERT_EQ(o.damage.size(), 1u) << ::testing::PrintToString(described(o));
		const salvage_damage& d = o.damage[0];
		EXPECT_EQ(d.part, salvage_part::block);
		EXPECT_EQ(d.block, 2u);
		EXPECT_EQ(d.done, salvage_done::filled);
		EXPECT_EQ(d.uncompressed_offset, three[0].size());
		EXPECT_EQ(d.uncompressed_size, three[1].size());
		EXPECT_EQ(d.compressed_begin, at[1]);
		EXPECT_EQ(d.compressed_end, at[1]);
		EXPECT_EQ(o.totals.output, data.size());
		// Testing, only the zeros reach the sink.
		const std::string filled(three[1].size(), '\0');
		EXPECT_TRUE(o.out == (testing ? filled : three[0] + filled + three[2]));
	}

	// Without a check: one region for the stream's blocks in a row,
	// written whole, and nothing counted as recovered.
	const std::string unchecked = make_stream(three, LZMA_CHECK_NONE, false);
	const outcome u = salvage(unchecked);
	EXPECT_TRUE(u.out == data);
	ASSERT_EQ(u.damage.size(), 1u) << ::testing::PrintToString(described(u));
	EXPECT_EQ(u.damage[0].part, salvage_part::unchecked);
	EXPECT_EQ(u.damage[0].done, salvage_done::written);
	EXPECT_EQ(u.damage[0].uncompressed_size, data.size());
	EXPECT_EQ(u.damage[0].compressed_begin, block_offsets(unchecked)[0]);
	EXPECT_EQ(u.damage[0].compressed_end, index_offset(unchecked));
	EXPECT_EQ(u.totals.recovered, 0u);
	EXPECT_EQ(u.totals.unchecked, data.size());
	EXPECT_EQ(u.totals.unchecked_regions, 1u);

	// Cut inside the last block: its decodable bytes written unverified,
	// the rest of unknown size left out.
	const outcome c = salvage(good.substr(0, at[2] + 200));
	ASSERT_FALSE(c.damage.empty());
	EXPECT_EQ(c.damage[0].done, salvage_done::left_out);
	EXPECT_EQ(c.damage[0].error, LZMA_BUF_ERROR);
	EXPECT_GT(c.damage[0].written_unverified, 0u);
	EXPECT_EQ(c.totals.output, c.out.size());
	EXPECT_TRUE(c.unverified);
}

// With the stream header and the index damaged, the check is not known
// when the first block fails: the size its header states says where the
// scan goes on when, for some check size, the next block header follows
// there; its uncompressed size is a claim of a block that did not verify,
// and fills nothing.
TEST_F(Salvage, AStatedSizeResumesTheScanWhereTheNextBlockFollows)
{
	const std::string good = make_stream(three, LZMA_CHECK_CRC64, true);
	const std::vector<uint64_t> at = block_offsets(good);
	std::string damaged = good;
	damaged[6] ^= 1;                // the stream flags
	damaged[good.size() - 16] ^= 1; // the index's CRC32
	damaged[at[0] + 40] ^= 0x20;    // the first block's data
	const outcome o = salvage(damaged);
	EXPECT_TRUE(o.out == three[1] + three[2]);
	ASSERT_GE(o.damage.size(), 2u) << ::testing::PrintToString(described(o));
	EXPECT_EQ(describe(o.damage[0]), "stream header s1 b0 u0+? c0-" + std::to_string(at[0]) + " e9");
	EXPECT_EQ(describe(o.damage[1]), "block s1 b1 u0+? c" + std::to_string(at[0]) + "-" + std::to_string(at[1]) + " e9");
}

// Bytes cut out across the end of one stream and the start of the next:
// the first stream's cut block is lost, of unknown size, and so are its
// index and the second stream's header; the second stream's blocks that
// are gone are zeros of the size its index gives, those after them keep
// their place; every loss is reported.
TEST_F(Salvage, BytesCutAcrossTwoStreamsCostTheBlocksTheyCross)
{
	const std::string one = make_stream(three, LZMA_CHECK_CRC64, false);
	const std::string two = make_stream(three, LZMA_CHECK_CRC64, false);
	const std::vector<uint64_t> in_one = block_offsets(one);
	const std::vector<uint64_t> in_two = block_offsets(two);
	const uint64_t cut_from = in_one[2] + 100;
	const uint64_t cut_to = one.size() + in_two[0] + 200;
	const std::string file = (one + two).erase(cut_from, cut_to - cut_from);
	const outcome o = salvage(file);
	EXPECT_TRUE(o.ok);
	EXPECT_TRUE(o.out == three[0] + three[1] + zeros(three[0].size()) + three[1] + three[2])
			<< o.out.size();
	const std::string b2 = std::to_string(one.size() + in_two[1] - (cut_to - cut_from));
	const std::vector<std::string> expected = {
		"block s1 b3 u50000+? c" + std::to_string(in_one[2]) + "-" + b2 + " e9",
		"index s1 b0 u50000+? c" + b2 + "-" + b2 + " e10",
		"stream header s2 b0 u50000+? c" + b2 + "-" + b2 + " e7",
		"block s2 b1 u50000+20000 c" + b2 + "-" + b2 + " e9",
	};
	EXPECT_EQ(described(o), expected);
	EXPECT_EQ(o.totals.blocks_damaged, 2u);
}

// Where a stream's index or header should be, the file has less: a footer
// right after the stream header lost the index (and no block), and the
// first bytes of a stream header at the end are a file cut short.
TEST_F(Salvage, AMissingIndexOrACutStreamHeaderIsNoBlock)
{
	const outcome bare = salvage(stream_header(LZMA_CHECK_CRC64) + stream_footer(LZMA_CHECK_CRC64, 8));
	EXPECT_TRUE(bare.ok);
	EXPECT_EQ(described(bare), std::vector<std::string> { "index s1 b0 u0+? c12-12 e9" });
	EXPECT_EQ(bare.totals.blocks_damaged, 0u);

	const std::string one = make_stream({ three[0] }, LZMA_CHECK_CRC64);
	const std::string cut = one + stream_header(LZMA_CHECK_CRC64).substr(0, 7);
	const outcome o = salvage(cut);
	EXPECT_TRUE(o.out == three[0]);
	EXPECT_EQ(described(o), std::vector<std::string> { "cut short s2 b0 u20000+? c" + std::to_string(one.size()) + "-" + std::to_string(cut.size()) + " e10" });
	EXPECT_TRUE(o.totals.cut_short);
}

// Headers that state sizes, each ending where a real block begins, but
// whose blocks do not decode: the scan goes on after each, and the sizes
// they claim fill nothing, so that a small file cannot ask for gigabytes.
TEST_F(Salvage, SizesThatOnlyAFailedBlocksHeaderStatesFillNothing)
{
	lzma_options_lzma options = preset0();
	lzma_filter filters[] = { { LZMA_FILTER_LZMA2, &options }, { LZMA_VLI_UNKNOWN, nullptr } };
	lzma_block block {};
	block.check = LZMA_CHECK_CRC64;
	block.compressed_size = 64;
	block.uncompressed_size = uint64_t { 1 } << 24;
	block.filters = filters;
	const std::string fake = block_header_bytes(&block) + std::string(64, 'U') + zeros(8);
	const std::string real = make_stream({ three[2] }, LZMA_CHECK_CRC64, false);
	const std::string real_block = real.substr(LZMA_STREAM_HEADER_SIZE,
			index_offset(real) - LZMA_STREAM_HEADER_SIZE);
	std::string file = stream_header(LZMA_CHECK_CRC64);
	std::string data;
	for (int i = 0; i < 20; ++i) {
		file += fake + real_block;
		data += three[2];
	}
	const outcome o = salvage(file);
	EXPECT_TRUE(o.ok);
	EXPECT_TRUE(o.out == data) << o.out.size();
	EXPECT_EQ(o.totals.lost, 0u);
	EXPECT_EQ(o.totals.recovered, data.size());
	ASSERT_GE(o.damage.size(), 20u);
	EXPECT_EQ(describe(o.damage[0]), "block s1 b1 u0+? c12-" + std::to_string(12 + fake.size()) + " e9");
}
