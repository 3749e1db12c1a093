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

// ---- The walk back over a stream's end --------------------------------------

/// Hands out `size` bytes at `pos`: a pointer valid until the next call,
/// or null when they cannot be read (the reader has said why, if it
/// speaks).
using container_fetch = const uint8_t* (*)(void* context, uint64_t pos, size_t size);

/// What the bytes before a stream's end say of the stream.
struct container_tail {
	/// Zero bytes of stream padding stepped over back from the end.
	uint64_t padding;
	/// Where the stream footer begins (the end of the index), and the
	/// index as the footer places it.
	uint64_t footer_pos;
	uint64_t index_pos;
	lzma_stream_flags flags;
	/// For container_tail_result::corrupt, what is wrong, as decompression
	/// says it.
	lzma_ret error;
};

enum class container_tail_result {
	found,
	/// No stream ends there: only padding, no footer that decodes, or an
	/// index that the footer places before a stream header could be.
	corrupt,
	/// `fetch` failed.
	unreadable,
};

/// The one step of every backward walk over a container's streams: from
/// `end`, back over the stream padding (whole words of four zero bytes,
/// read in pieces of a page) to the stream footer, decoded, and from its
/// backward size to where the index begins.
container_tail_result container_stream_tail(container_fetch fetch, void* context, uint64_t end,
		container_tail* tail);

/// The verdict on the stream header at `p` (LZMA_STREAM_HEADER_SIZE
/// bytes) for a stream whose footer says `footer`: LZMA_OK when it decodes
/// and agrees, otherwise liblzma's error.
lzma_ret container_stream_header_check(const uint8_t* p, const lzma_stream_flags* footer);

/// Decodes the index of exactly `size` bytes at `p` into `*index` within
/// `*memlimit` bytes (on LZMA_MEMLIMIT_ERROR, `*memlimit` is what it
/// needs), its memory from `allocator` (null for malloc). An index that
/// ends before `size` is corrupt (LZMA_DATA_ERROR, nothing kept).
lzma_ret container_index_decode(const uint8_t* p, size_t size, lzma_index** index,
		uint64_t* memlimit, const lzma_allocator* allocator);
