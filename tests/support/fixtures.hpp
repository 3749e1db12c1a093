// SPDX-License-Identifier: MIT
/// Deterministic test data and reference coders built directly on liblzma,
/// independent of the programs under test.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qktest {

/// `size` bytes of lines of words from a small vocabulary, the same for the
/// same seed: compresses well.
std::string text_data(size_t size, uint32_t seed = 1);
/// `size` bytes of pseudo-random data, the same for the same seed: does not
/// compress.
std::string random_data(size_t size, uint32_t seed = 1);

/// The 13-byte header of a legacy .lzma file: the properties byte
/// ((pb * 5 + lp) * 9 + lc), the dictionary size and the uncompressed size
/// (UINT64_MAX: unknown), little-endian.
std::string alone_header(uint8_t props, uint32_t dict_size, uint64_t uncompressed_size);

// Encoders throw std::runtime_error on any liblzma error (a bad preset or
// filter chain is a mistake in the test).

/// One .qk stream: liblzma's stream encoder set up by lzma_easy_encoder.
std::string qk_compress(const std::string& data, lzma_check check = LZMA_CHECK_CRC64, uint32_t preset = 6);
/// A legacy .lzma file (lzma_alone_encoder): unknown size, end marker.
std::string alone_compress(const std::string& data, uint32_t preset = 6);
/// A raw stream of `filters` (ended by LZMA_VLI_UNKNOWN).
std::string raw_compress(const std::string& data, const lzma_filter* filters);

// Decoders return true on success and store the output; any liblzma error gives false.
// They also give false when input is left over after the end of the data
// (trailing garbage) and leave `out` unspecified on failure.

/// lzma_stream_decoder with LZMA_CONCATENATED: one or more streams, with
/// stream padding between them allowed.
bool qk_decompress(const std::string& in, std::string* out);
bool alone_decompress(const std::string& in, std::string* out);
bool raw_decompress(const std::string& in, const lzma_filter* filters, std::string* out);

} // namespace qktest
