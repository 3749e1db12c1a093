// SPDX-License-Identifier: MIT
/// Private to the two files of range, which nothing else includes: what
/// the index path (range_index.cpp: the covering blocks of a seekable .qk
/// file, decoded in order or by the pool and written in order) takes from
/// range.cpp (the parsing, the output, and the per-file record that the
/// coder's fallback feeds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qk/data_io.hpp"
#include "qk/range.hpp"

namespace range_detail {

/// A block's slice longer than this is not held for verification: it goes
/// out as it is decoded, as plain decompression writes, and a fault found
/// at the block's end is reported then.
extern const size_t hold_max;

/// Writes `size` bytes of the range; sparse output gets its writes in whole
/// blocks counted from the start of the output.
bool put_out(data_sink* out, range_file* file, const uint8_t* data, size_t size);

} // namespace range_detail
