// SPDX-License-Identifier: MIT
// The container's own pieces, as every reader of the format recognises
// them: the block header that holds or does not, and the step back from a
// stream's end over padding and footer to its index.

#include "qk/container.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>

#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

/// The header of a block that states both sizes, as liblzma writes it:
/// the first block of a stream of one, after its stream header.
std::string header_with_sizes(size_t uncompressed)
{
	const std::string stream = make_stream({ text_data(uncompressed, 1) }, LZMA_CHECK_CRC32, true);
	const size_t size = lzma_block_header_size_decode(static_cast<uint8_t>(stream[12]));
	return stream.substr(12, size);
}

/// Sets the CRC32 of a changed header again.
std::string resealed(std::string h)
{
	return h.substr(0, h.size() - 4) + crc32_le(h.substr(0, h.size() - 4));
}

TEST(Container, ABlockHeaderHoldsOnlyWithItsSizeByteFlagsAndCrc)
{
	const std::string good = header_with_sizes(5000);
	container_block_header h {};
	ASSERT_TRUE(container_block_header_holds(bytes_of(good), good.size(), &h));
	EXPECT_EQ(h.size, good.size());
	EXPECT_NE(h.compressed, LZMA_VLI_UNKNOWN);
	EXPECT_EQ(h.uncompressed, 5000u);
	lzma_block block;
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	ASSERT_EQ(container_block_header_decode(bytes_of(good), h.size, 1, LZMA_CHECK_CRC32, &block,
				  filters),
			LZMA_OK);
	EXPECT_EQ(block.uncompressed_size, 5000u);
	container_filters_free(filters);

	std::string crc_off = good;
	crc_off[2] = static_cast<char>(crc_off[2] ^ 1);
	std::string reserved = good;
	reserved[1] = static_cast<char>(reserved[1] | 0x04);
	std::string index_byte = good;
	index_byte[0] = 0;
	const struct {
		const char* name;
		std::string bytes;
	} bad[] = {
		{ "CRC32 does not hold", crc_off },
		{ "reserved flag bits, resealed", resealed(reserved) },
		{ "a zero size byte starts an index", index_byte },
		{ "cut before its end", good.substr(0, good.size() - 1) },
		{ "shorter than any header", good.substr(0, 7) },
	};
	for (const auto& c : bad) {
		SCOPED_TRACE(c.name);
		EXPECT_FALSE(container_block_header_holds(bytes_of(c.bytes), c.bytes.size(), &h));
	}
	EXPECT_EQ(container_block_header_size(0), 0u);
	EXPECT_EQ(container_block_header_size(good[0]), good.size());
}

struct bytes_source {
	std::string data;
};

const uint8_t* fetch_from(void* context, uint64_t pos, size_t size)
{
	bytes_source* s = static_cast<bytes_source*>(context);
	if (pos > s->data.size() || size > s->data.size() - pos)
		return nullptr;
	return bytes_of(s->data) + pos;
}

TEST(Container, TheStepBackFindsFooterAndIndexPastAnyPadding)
{
	const std::string stream = make_stream({ text_data(3000, 1) }, LZMA_CHECK_CRC64);
	// Where the index begins: before the footer by its backward size.
	lzma_stream_flags flags;
	ASSERT_EQ(lzma_stream_footer_decode(&flags, bytes_of(stream) + stream.size() - 12), LZMA_OK);
	const uint64_t index_pos = stream.size() - 12 - flags.backward_size;
	for (const size_t padding : { size_t { 0 }, size_t { 4 }, size_t { 8000 } }) {
		SCOPED_TRACE(padding);
		bytes_source src { stream + zeros(padding) };
		container_tail tail;
		ASSERT_EQ(container_stream_tail(fetch_from, &src, src.data.size(), &tail),
				container_tail_result::found);
		EXPECT_EQ(tail.padding, padding);
		EXPECT_EQ(tail.footer_pos, stream.size() - 12);
		EXPECT_EQ(tail.index_pos, index_pos);
		EXPECT_EQ(tail.flags.check, LZMA_CHECK_CRC64);
		const uint8_t* header = bytes_of(src.data);
		EXPECT_EQ(container_stream_header_check(header, &tail.flags), LZMA_OK);
	}

	std::string bad_magic = stream;
	bad_magic[bad_magic.size() - 1] = 'Q';
	const struct {
		const char* name;
		std::string bytes;
		lzma_ret error;
	} cases[] = {
		{ "zeros only", zeros(4096 + 64), LZMA_DATA_ERROR },
		{ "padding that is no multiple of four", stream + zeros(3), LZMA_FORMAT_ERROR },
		{ "footer magic gone", bad_magic, LZMA_FORMAT_ERROR },
		// The footer's backward size points before the file's start.
		{ "footer alone", stream.substr(stream.size() - 12) + stream.substr(stream.size() - 12),
				LZMA_DATA_ERROR },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		bytes_source src { c.bytes };
		container_tail tail;
		EXPECT_EQ(container_stream_tail(fetch_from, &src, src.data.size(), &tail),
				container_tail_result::corrupt);
		EXPECT_EQ(tail.error, c.error);
	}

	bytes_source unreadable { stream };
	container_tail tail;
	EXPECT_EQ(container_stream_tail(fetch_from, &unreadable, stream.size() + 4096, &tail),
			container_tail_result::unreadable);
}

} // namespace
