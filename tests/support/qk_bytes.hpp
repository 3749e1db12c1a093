// SPDX-License-Identifier: MIT
// .qk files built byte by byte: stream headers and footers with any check
// ID, indexes of given records, and streams of real LZMA2 blocks, for tests
// that need exact sizes or deliberately broken structures.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qktest {

const uint8_t* bytes_of(const std::string& s);

/// `v` as four bytes, least significant first.
std::string le32(uint32_t v);

/// The CRC32 of `s` as four bytes, least significant first.
std::string crc32_le(const std::string& s);

/// Throws std::runtime_error naming `what` unless `ret` is LZMA_OK.
void ok_or_throw(lzma_ret ret, const char* what);

/// Stream header and footer written byte by byte, so that any check ID,
/// reserved ones too, can be used.
std::string stream_header(uint8_t check_id);
std::string stream_footer(uint8_t check_id, uint64_t index_size);

/// A stream of `data` whose header and footer name check ID 2, which is
/// reserved: liblzma decodes it (its check field is four bytes, as for
/// CRC32) but cannot verify it.
std::string unsupported_check_stream(const std::string& data);

/// One record of an index: a block's unpadded and uncompressed size.
struct record {
	uint64_t unpadded;
	uint64_t uncompressed;
};

/// The encoded index of `records`.
std::string index_field(const std::vector<record>& records);

/// A stream around `blocks` (their bytes as they are) with an index of `records`.
std::string assemble(uint8_t check_id, const std::string& blocks, const std::vector<record>& records);

/// LZMA2 options of preset 0 (dictionary 256 KiB).
lzma_options_lzma preset0();

/// One stream with a block of LZMA2 (preset 0) for each part; the block
/// headers store both sizes or neither.
std::string make_stream(const std::vector<std::string>& parts, lzma_check check,
		bool sizes_in_headers = false);

/// The header of `block` as lzma_block_header_encode writes it (its
/// header_size is set).
std::string block_header_bytes(lzma_block* block);

std::string zeros(size_t n);

/// Memory that liblzma's LZMA2 decoder needs for make_stream's filter chain.
uint64_t fixture_memusage();

} // namespace qktest
