// SPDX-License-Identifier: MIT
/// Private to the two files of coder, which nothing else includes: what
/// both need of each other. coder.cpp codes from any source into any sink
/// (coder_code); coder_file.cpp sets those up over a file's io_pair, with
/// reads that keep the batch's time, and closes the file (coder_run).
#pragma once

#include <cstdint>

namespace coder_detail {

/// Milliseconds on CLOCK_MONOTONIC: the flush timeout's and the batch's
/// waits are measured on it.
uint64_t clock_ms();

} // namespace coder_detail
