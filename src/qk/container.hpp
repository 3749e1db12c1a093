// SPDX-License-Identifier: MIT
/// The pieces of a .qk container told from their own bytes: the stream
/// header's magic and the block header, recognised and decoded in one way
/// for every reader of the format (the list scan, the block layer, the
/// range, salvage and the coder). Nothing here reads a file or prints.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

/// The magic bytes that begin every stream header.
inline constexpr uint8_t container_stream_magic[6] = { 0xFD, '7', 'z', 'X', 'Z', 0x00 };

/// The `size` bytes at `p` begin with the stream header's magic.
bool container_has_magic(const uint8_t* p, size_t size);

/// The size of the block header whose first byte is `first`; 0 when that
/// byte begins no block header (a zero byte begins an index).
uint32_t container_block_header_size(uint8_t first);

/// The `size` bytes at `p` end in a CRC32 of the bytes before them: a
/// block header whose size is already known is whole.
bool container_block_header_crc(const uint8_t* p, uint32_t size);

/// What a block header says of itself without its filters being decoded.
struct container_block_header {
	uint32_t size;
	/// The sizes the header stores; LZMA_VLI_UNKNOWN where it stores none.
	lzma_vli compressed;
	lzma_vli uncompressed;
};

/// The `got` bytes at `p` begin with what looks like a block header: a
/// size byte, flags without reserved bits, a CRC32 that holds and the
/// sizes that the flags announce. The scans for damaged files take only
/// such a header for the start of a block.
bool container_block_header_holds(const uint8_t* p, size_t got, container_block_header* header);

/// Decodes the block header of `size` bytes at `p` (its size from
/// container_block_header_size) into `block`, which it sets up first with
/// `version`, `check` and `filters` (LZMA_FILTERS_MAX + 1 of them). Returns
/// liblzma's verdict; on LZMA_OK the caller frees the filters' options.
lzma_ret container_block_header_decode(const uint8_t* p, uint32_t size, uint32_t version,
		lzma_check check, lzma_block* block, lzma_filter* filters);

/// Frees the options of `filters` that container_block_header_decode
/// allocated.
void container_filters_free(lzma_filter* filters);
