// SPDX-License-Identifier: MIT
#include "qk/container.hpp"

#include <cstdlib>
#include <cstring>

// Recognises and decodes pieces of a container from bytes that the caller holds or supplies
// through a fetch callback. Going forward, a block header's first byte gives its size, which must
// be known before its CRC32 can be checked or its filters decoded. Going backward,
// container_stream_tail finds the footer and the place of the index, from which the index and
// stream header can then be checked. No state is kept between calls.
bool container_has_magic(const uint8_t* p, size_t size)
{
	return size >= sizeof(container_stream_magic)
			&& memcmp(p, container_stream_magic, sizeof(container_stream_magic)) == 0;
}

uint32_t container_block_header_size(uint8_t first)
{
	// The size is (first + 1) * 4, so 2 stands for 12 bytes.
	return first == 0 ? 0 : lzma_block_header_size_decode(first);
}

bool container_block_header_crc(const uint8_t* p, uint32_t size)
{
	// Keeps size - 4 below from wrapping round.
	if (size < 8)
		return false;
	const uint32_t stored = static_cast<uint32_t>(p[size - 4])
			| static_cast<uint32_t>(p[size - 3]) << 8
			| static_cast<uint32_t>(p[size - 2]) << 16
			| static_cast<uint32_t>(p[size - 1]) << 24;
	return lzma_crc32(p, size - 4, 0) == stored;
}

bool container_block_header_holds(const uint8_t* p, size_t got, container_block_header* header)
{
	if (got < 8 || (p[1] & 0x3C) != 0)
		return false;
	const uint32_t size = container_block_header_size(p[0]);
	// The size is held against `got` before the CRC32 is read, which lies in the header's last
	// four bytes.
	if (size == 0 || size > got || !container_block_header_crc(p, size))
		return false;
	// The sizes, when stored, follow the flags.
	header->size = size;
	header->compressed = LZMA_VLI_UNKNOWN;
	header->uncompressed = LZMA_VLI_UNKNOWN;
	size_t at = 2;
	// Each decode moves `at` on, so the second size is read where the first ended; the limit of
	// size - 4 keeps both out of the CRC32.
	if ((p[1] & 0x40) != 0
			&& lzma_vli_decode(&header->compressed, nullptr, p, &at, size - 4) != LZMA_OK)
		return false;
	if ((p[1] & 0x80) != 0
			&& lzma_vli_decode(&header->uncompressed, nullptr, p, &at, size - 4) != LZMA_OK)
		return false;
	return true;
}

lzma_ret container_block_header_decode(const uint8_t* p, uint32_t size, uint32_t version,
		lzma_check check, lzma_block* block, lzma_filter* filters)
{
	filters[0].id = LZMA_VLI_UNKNOWN;
	*block = lzma_block {};
	block->version = version;
	block->header_size = size;
	block->check = check;
	block->filters = filters;
	return lzma_block_header_decode(block, nullptr, p);
}

void container_filters_free(lzma_filter* filters)
{
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
		free(filters[i].options);
		// Cleared so that a second call on the same chain frees nothing twice.
		filters[i].options = nullptr;
	}
}

namespace {

constexpr uint64_t stream_header_size = LZMA_STREAM_HEADER_SIZE;
constexpr size_t padding_piece = 4096;

bool word_is_zero(const uint8_t* p)
{
	return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}

} // namespace

container_tail_result container_stream_tail(container_fetch fetch, void* context, uint64_t end,
		container_tail* tail)
{
	*tail = container_tail {};
	// Stands for the return below that comes before any footer is decoded.
	tail->error = LZMA_DATA_ERROR;
	// Stream padding, read back in pieces: a file of zeros is all padding.
	// A footer never ends in a zero word: its last bytes are the magic.
	const uint64_t padded_end = end;
	while (end >= 4) {
		// Rounded down to whole words: with end at 10, bytes 2 to 9 are read.
		const uint64_t n = end < padding_piece ? end & ~uint64_t { 3 } : padding_piece;
		const uint8_t* piece = fetch(context, end - n, static_cast<size_t>(n));
		if (piece == nullptr)
			return container_tail_result::unreadable;
		uint64_t zero = 0;
		while (zero + 4 <= n && word_is_zero(piece + n - zero - 4))
			zero += 4;
		end -= zero;
		if (zero < n)
			break;
	}
	tail->padding = padded_end - end;
	if (end < 2 * stream_header_size)
		return container_tail_result::corrupt;

	tail->footer_pos = end - stream_header_size;
	const uint8_t* footer = fetch(context, tail->footer_pos, stream_header_size);
	if (footer == nullptr)
		return container_tail_result::unreadable;
	tail->error = lzma_stream_footer_decode(&tail->flags, footer);
	if (tail->error != LZMA_OK)
		return container_tail_result::corrupt;
	// Room must remain for the stream header: with the footer at 100, a backward size of 88 puts
	// the index at 12, and 92 is refused.
	if (tail->flags.backward_size + stream_header_size > tail->footer_pos) {
		tail->error = LZMA_DATA_ERROR;
		return container_tail_result::corrupt;
	}
	tail->index_pos = tail->footer_pos - tail->flags.backward_size;
	return container_tail_result::found;
}

lzma_ret container_stream_header_check(const uint8_t* p, const lzma_stream_flags* footer)
{
	lzma_stream_flags header;
	const lzma_ret ret = lzma_stream_header_decode(&header, p);
	return ret == LZMA_OK ? lzma_stream_flags_compare(&header, footer) : ret;
}

lzma_ret container_index_decode(const uint8_t* p, size_t size, lzma_index** index,
		uint64_t* memlimit, const lzma_allocator* allocator)
{
	size_t in_pos = 0;
	const lzma_ret ret = lzma_index_buffer_decode(index, memlimit, allocator, p, &in_pos, size);
	if (ret != LZMA_OK || in_pos == size)
		return ret;
	// The index decoded but left bytes over, so it is freed here and the caller gets null.
	lzma_index_end(*index, allocator);
	*index = nullptr;
	return LZMA_DATA_ERROR;
}
