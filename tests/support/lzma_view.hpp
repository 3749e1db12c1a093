// SPDX-License-Identifier: MIT
/// liblzma's own view of a .qk file, for checking the list mode against an
/// independent reading. Header-only: the fuzz targets use it too.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qktest {

/// The index of all streams of `file`, read by liblzma's file-info decoder
/// (the caller frees it with lzma_index_end); null when the decoder refuses
/// the file or needs more than `memlimit` bytes.
inline lzma_index* liblzma_file_index(const std::string& file, uint64_t memlimit = UINT64_MAX)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_index* index = nullptr;
	if (lzma_file_info_decoder(&strm, &index, memlimit, file.size()) != LZMA_OK)
		return nullptr;
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
	strm.next_in = bytes;
	strm.avail_in = file.size();
	lzma_ret ret = LZMA_OK;
	// Each turn either consumes input or asks for a seek; bound it anyway.
	for (int turns = 0; turns < 100000; ++turns) {
		ret = lzma_code(&strm, LZMA_FINISH);
		if (ret != LZMA_SEEK_NEEDED)
			break;
		if (strm.seek_pos > file.size())
			break;
		strm.next_in = bytes + strm.seek_pos;
		strm.avail_in = file.size() - strm.seek_pos;
	}
	lzma_end(&strm);
	if (ret != LZMA_STREAM_END) {
		lzma_index_end(index, nullptr);
		return nullptr;
	}
	return index;
}

/// Where the blocks of a stream lie: the offset of each block header.
inline std::vector<uint64_t> block_offsets(const std::string& stream)
{
	std::vector<uint64_t> offsets;
	lzma_index* index = liblzma_file_index(stream);
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
		offsets.push_back(iter.block.compressed_file_offset);
	lzma_index_end(index, nullptr);
	return offsets;
}

} // namespace qktest
