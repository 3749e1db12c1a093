// SPDX-License-Identifier: MIT
/// The in-process baseline: the same coding done by liblzma directly, with
/// large buffers. Each function returns
/// its wall-clock time in seconds and ends the program with a message on any
/// liblzma or system error (a broken baseline measures nothing).
#pragma once

#include <lzma.h>

#include <cstdint>
#include <string>

namespace bench {

/// Compresses `in` with lzma_stream_encoder (`filters`, CRC64) from memory
/// into one buffer, then writes that buffer to `out_path` with one write.
/// With `threads` > 1 lzma_stream_encoder_mt is used instead, with blocks of
/// `block_size` bytes (0: liblzma's default). The compressed bytes are left
/// in `out`.
double base_compress(const std::string& in, const lzma_filter* filters, uint32_t threads,
		const std::string& out_path, std::string* out, uint64_t block_size = 0);

/// What a decoding baseline does with its output.
enum class sink {
	discard,    ///< decoded into a 1 MiB buffer that is reused
	file,       ///< each full 1 MiB buffer written to a new file
	sparse_file ///< like `file`, but all-zero buffers become holes
};

struct decode_info {
	uint64_t size = 0;
	/// The largest lzma_memusage of the decoder seen while decoding (kept
	/// over calls: the largest of all the runs given the same record).
	uint64_t memusage = 0;
};

/// Decodes the file `in_path`, read in 1 MiB pieces as qk has to read its
/// input, with lzma_stream_decoder and LZMA_CONCATENATED, or with
/// lzma_stream_decoder_mt when `threads` > 1.
double base_decompress(const std::string& in_path, sink where, const std::string& out_path,
		uint32_t threads, decode_info* info);

/// Decodes the bytes [begin, end) of the one-stream file `in_path` the
/// way a program that knows the format would with liblzma alone: the
/// footer and index read with pread and decoded, the blocks that cover the
/// range located in the index, each read with one pread and decoded with
/// lzma_block_buffer_decode into a reused buffer. Returns the time, the
/// range's bytes in `*out` when given.
double base_decode_range(const std::string& in_path, uint64_t begin, uint64_t end,
		std::string* out = nullptr);

/// Encodes `in` once with `filters` and CRC64 (fixture building), with
/// `threads` threads and blocks of `block_size` bytes when `threads` > 1.
std::string encode(const std::string& in, const lzma_filter* filters, uint32_t threads = 1,
		uint64_t block_size = 0);

/// A stream of one block whose LZMA2 data is nothing but uncompressed
/// chunks, built directly instead of by the encoder: what the encoder makes
/// of incompressible data, in no time however large `in` is.
std::string encode_stored(const std::string& in);

/// Encodes `size` zero bytes with `filters` and CRC64 without holding them
/// in memory, with `threads` threads (fixture building).
std::string encode_zeros(uint64_t size, const lzma_filter* filters, uint32_t threads);

} // namespace bench
