// SPDX-License-Identifier: MIT
#include "support/qk_bytes.hpp"

#include <stdexcept>

#include "support/fixtures.hpp"

namespace qktest {

const uint8_t* bytes_of(const std::string& s)
{
	return reinterpret_cast<const uint8_t*>(s.data());
}

std::string le32(uint32_t v)
{
	std::string out;
	for (int i = 0; i < 4; ++i)
		out += static_cast<char>((v >> (8 * i)) & 0xff);
	return out;
}

std::string crc32_le(const std::string& s)
{
	return le32(lzma_crc32(bytes_of(s), s.size(), 0));
}

void ok_or_throw(lzma_ret ret, const char* what)
{
	if (ret != LZMA_OK)
		throw std::runtime_error(std::string(what) + " failed with liblzma code "
				+ std::to_string(ret));
}

// Builds 12 bytes: six of magic, two of flags, and a CRC32 that covers only the flags. The check
// ID is not validated.
std::string stream_header(uint8_t check_id)
{
	const std::string flags = std::string(1, '\0') + static_cast<char>(check_id);
	// The literal is split because "7" would otherwise be read as part of the hex escape, and the
	// length is explicit because the magic ends in a NUL.
	return std::string("\xFD"
			   "7zXZ\0",
			       6)
			+ flags + crc32_le(flags);
}

std::string unsupported_check_stream(const std::string& data)
{
	// CRC32 is chosen because its four-byte check field has the size that ID 2 prescribes, so only
	// the flags and their CRCs need changing.
	std::string s = qk_compress(data, LZMA_CHECK_CRC32, 1);
	const auto put_crc = [&s](size_t at, size_t from, size_t len) {
		const std::string crc = crc32_le(s.substr(from, len));
		s.replace(at, 4, crc);
	};
	// Stream header: magic, flags, CRC32 of the flags. Footer: CRC32,
	// backward size, flags, "YZ".
	s[7] = 2;
	// Must follow the change of the flags, since the CRC is taken over the bytes as they now
	// stand.
	put_crc(8, 6, 2);
	const size_t footer = s.size() - 12;
	s[footer + 9] = 2;
	// Covers the six bytes after the CRC: four of backward size and two of flags, the second of
	// which is footer + 9.
	put_crc(footer, footer + 4, 6);
	return s;
}

std::string stream_footer(uint8_t check_id, uint64_t index_size)
{
	// The format stores the index size in units of four bytes, less one: 12 bytes are stored as 2.
	// index_size must therefore be a nonzero multiple of four.
	const std::string rest = le32(static_cast<uint32_t>(index_size / 4 - 1))
			+ std::string(1, '\0') + static_cast<char>(check_id);
	return crc32_le(rest) + rest + "YZ";
}

std::string index_field(const std::vector<record>& records)
{
	lzma_index* index = lzma_index_init(nullptr);
	for (const record& r : records)
		ok_or_throw(lzma_index_append(index, nullptr, r.unpadded, r.uncompressed),
				"lzma_index_append");
	// The encoded size depends on the records, so it is asked for only after the last append.
	std::string out(lzma_index_size(index), '\0');
	size_t pos = 0;
	ok_or_throw(lzma_index_buffer_encode(index, reinterpret_cast<uint8_t*>(&out[0]), &pos,
				    out.size()),
			"lzma_index_buffer_encode");
	lzma_index_end(index, nullptr);
	return out;
}

std::string assemble(uint8_t check_id, const std::string& blocks, const std::vector<record>& records)
{
	// Built first because the footer needs its size. The records are not compared with the blocks,
	// so a test can make them disagree.
	const std::string index = index_field(records);
	return stream_header(check_id) + blocks + index + stream_footer(check_id, index.size());
}

lzma_options_lzma preset0()
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, 0))
		throw std::runtime_error("lzma_lzma_preset");
	return opt;
}

std::string make_stream(const std::vector<std::string>& parts, lzma_check check,
		bool sizes_in_headers)
{
	lzma_options_lzma opt = preset0();
	// The chain points to opt, which has to stay alive for as long as the chain is used.
	lzma_filter chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	std::string blocks;
	std::vector<record> records;

	for (const std::string& part : parts) {
		lzma_block block = {};
		block.version = 0;
		block.check = check;
		block.filters = chain;
		block.compressed_size = LZMA_VLI_UNKNOWN;
		block.uncompressed_size = LZMA_VLI_UNKNOWN;

		// The block encoder writes the data, the block padding and the check.
		lzma_stream strm = LZMA_STREAM_INIT;
		ok_or_throw(lzma_block_encoder(&strm, &block), "lzma_block_encoder");
		std::string body;
		uint8_t buf[4096];
		strm.next_in = bytes_of(part);
		strm.avail_in = part.size();
		lzma_ret ret;
		do {
			strm.next_out = buf;
			strm.avail_out = sizeof buf;
			ret = lzma_code(&strm, LZMA_FINISH);
			body.append(reinterpret_cast<char*>(buf), sizeof buf - strm.avail_out);
		} while (ret == LZMA_OK);
		lzma_end(&strm);
		if (ret != LZMA_STREAM_END)
			throw std::runtime_error("lzma_block_encoder: " + std::to_string(ret));

		// Saved before the reset below, because the index record needs the real size even when the
		// header omits it.
		const uint64_t compressed = block.compressed_size;
		if (!sizes_in_headers) {
			block.compressed_size = LZMA_VLI_UNKNOWN;
			block.uncompressed_size = LZMA_VLI_UNKNOWN;
		}
		// The header comes first in the stream but is encoded after the body, when the sizes are
		// known. This call also sets block.header_size, which the next statement reads.
		blocks += block_header_bytes(&block) + body;
		// The unpadded size leaves out the block padding that body contains. A 12-byte header, 101
		// compressed bytes and an 8-byte check give 121, though the block takes up 124.
		records.push_back({ block.header_size + compressed + lzma_check_size(check), part.size() });
	}
	return assemble(static_cast<uint8_t>(check), blocks, records);
}

std::string block_header_bytes(lzma_block* block)
{
	// The header size depends on the filters and on which sizes are known, and the encoder needs
	// it set beforehand.
	ok_or_throw(lzma_block_header_size(block), "lzma_block_header_size");
	std::string header(block->header_size, '\0');
	ok_or_throw(lzma_block_header_encode(block, reinterpret_cast<uint8_t*>(&header[0])),
			"lzma_block_header_encode");
	return header;
}

std::string zeros(size_t n)
{
	return std::string(n, '\0');
}

uint64_t fixture_memusage()
{
	lzma_options_lzma opt = preset0();
	// Has to stay the same chain as in make_stream, or the figure no longer fits its streams.
	const lzma_filter chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	return lzma_raw_decoder_memusage(chain);
}

} // namespace qktest
