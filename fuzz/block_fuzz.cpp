// SPDX-License-Identifier: MIT
// The block layer on arbitrary bytes: the map from the indexes, the cover of
// a range, and every block decoded on its own, trusting the index and
// trusting nothing. The first 8 bytes of an input give the range's start
// and length (little-endian, 4 bytes each); the rest is the file.
//
// Properties: nothing crashes or leaks; a fault lies inside the source;
// nothing unverified is written while the slice fits the hold; and when
// liblzma decodes the whole file, every covering block decodes and the
// range's bytes are liblzma's.

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "qk/block.hpp"

namespace {

/// liblzma's decoding of the whole file (every stream), or false.
bool reference_decode(const uint8_t* data, size_t size, std::string* out)
{
	// The limit of the block decoders below, so that both refuse the same
	// chains.
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_stream_decoder(&strm, 64u << 20, LZMA_CONCATENATED) != LZMA_OK)
		return false;
	strm.next_in = data;
	strm.avail_in = size;
	uint8_t buf[65536];
	lzma_ret ret;
	do {
		strm.next_out = buf;
		strm.avail_out = sizeof(buf);
		ret = lzma_code(&strm, LZMA_FINISH);
		out->append(reinterpret_cast<char*>(buf), sizeof(buf) - strm.avail_out);
		// The inputs are small; a bomb is cut short.
		if (out->size() > (64u << 20))
			ret = LZMA_MEMLIMIT_ERROR;
	} while (ret == LZMA_OK);
	lzma_end(&strm);
	return ret == LZMA_STREAM_END;
}

struct gathered {
	std::string bytes;
	uint64_t block_offset = 0;
	bool unverified = false;
};

bool gather(void* context, const uint8_t* data, size_t size, uint64_t, bool verified)
{
	gathered* g = static_cast<gathered*>(context);
	g->bytes.append(reinterpret_cast<const char*>(data), size);
	g->unverified |= !verified;
	return true;
}

uint32_t le32(const uint8_t* p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 8)
		return 0;
	const uint64_t begin = le32(data);
	const uint64_t end = begin + le32(data + 4);
	const std::vector<uint8_t> file(data + 8, data + size);
	const list_source src = list_source_span("f.qk", file.data(), file.size());
	fuzz_exit_allowed = false;
	lzma_stream strm = LZMA_STREAM_INIT;

	// Trusting nothing: a block wherever a stream header would end.
	if (file.size() > LZMA_STREAM_HEADER_SIZE) {
		gathered g;
		const block_sink sink { gather, &g, 0, UINT64_MAX, 4096, nullptr };
		const block_expect expect { LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN,
			64u << 20, false };
		block_result result;
		const bool ok = block_decode(&src, LZMA_STREAM_HEADER_SIZE, &expect, &sink, &strm, &result);
		fuzz_require(ok == (result.fault == block_fault::none), "success and fault disagree");
		fuzz_require(ok || result.fault_offset <= file.size(), "a fault outside the source");
		fuzz_require(g.bytes.size() == result.written, "the written count is wrong");
		fuzz_require(!ok || result.total_size <= file.size() - LZMA_STREAM_HEADER_SIZE,
				"a block larger than its source");
	}

	block_map map;
	if (!block_map_read(&map, &src, 64u << 20, true)) {
		lzma_end(&strm);
		return 0;
	}
	std::string whole;
	const bool reference = reference_decode(file.data(), file.size(), &whole);
	fuzz_require(!reference || whole.size() == map.uncompressed_size,
			"the map's size is not liblzma's");

	size_t first;
	size_t last;
	block_cover(&map, begin, end, &first, &last);
	fuzz_require(first <= last && last <= map.found.blocks_collected, "a cover out of bounds");
	std::string range;
	for (size_t i = first; i < last; ++i) {
		const list_block& b = map.found.blocks[i];
		fuzz_require(b.uncompressed_offset < end
						&& b.uncompressed_offset + b.uncompressed_size > begin,
				"a block outside the range");
		gathered g;
		const uint64_t keep_begin = begin > b.uncompressed_offset ? begin - b.uncompressed_offset : 0;
		const uint64_t keep_end = end - b.uncompressed_offset;
		const block_sink sink { gather, &g, keep_begin, keep_end, SIZE_MAX, nullptr };
		const block_expect expect { b.check, b.unpadded_size, b.uncompressed_size, 64u << 20,
			false };
		block_result result;
		const bool ok = block_decode(&src, b.compressed_offset, &expect, &sink, &strm, &result);
		fuzz_require(!g.unverified, "unverified bytes from a held slice");
		fuzz_require(ok || g.bytes.empty(), "bytes of a damaged block");
		fuzz_require(!reference || ok, "a block of a good file does not decode");
		range += g.bytes;
	}
	if (reference && begin < whole.size())
		fuzz_require(range == whole.substr(begin, end - begin), "the range is not liblzma's");
	block_map_end(&map);
	lzma_end(&strm);
	return 0;
}
