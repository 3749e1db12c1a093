// SPDX-License-Identifier: MIT
#include "qk/container.hpp"

#include <cstdlib>
#include <cstring>

bool container_has_magic(const uint8_t* p, size_t size)
{
	return size >= sizeof(container_stream_magic)
			&& memcmp(p, container_stream_magic, sizeof(container_stream_magic)) == 0;
}

uint32_t container_block_header_size(uint8_t first)
{
	return first == 0 ? 0 : lzma_block_header_size_decode(first);
}

bool container_block_header_crc(const uint8_t* p, uint32_t size)
{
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
	if (size == 0 || size > got || !container_block_header_crc(p, size))
		return false;
	// The sizes, when stored, follow the flags.
	header->size = size;
	header->compressed = LZMA_VLI_UNKNOWN;
	header->uncompressed = LZMA_VLI_UNKNOWN;
	size_t at = 2;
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
		filters[i].options = nullptr;
	}
}
