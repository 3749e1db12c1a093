// SPDX-License-Identifier: MIT
/// The filter chain and compression settings, and the per-file worker that
/// runs liblzma between the input and output buffers.
#pragma once

#include <lzma.h>

#include "qk/types.hpp"

/// The most threads liblzma's threaded coders accept (its public header does
/// not name the figure).
constexpr uint32_t CODER_THREADS_MAX = 16384;

/// The largest block accepted: from a little below 2^48 bytes liblzma can no
/// longer figure the threaded encoder's memory needs and refuses the chain.
constexpr uint64_t CODER_BLOCK_SIZE_MAX = UINT64_C(1) << 47;

/// The filter chain: filters_count entries, terminated by LZMA_VLI_UNKNOWN
/// once coder_set_compression_settings has run.
extern lzma_filter filters[LZMA_FILTERS_MAX + 1];
extern lzma_check check;

/// Stores the integrity check (already validated by the caller).
void coder_set_check(lzma_check new_check);

/// Selects preset level 0 to 9 and discards a custom chain given before it.
void coder_set_preset(uint32_t level);

/// Sets the extreme flag of the preset; a custom chain is not touched.
void coder_set_extreme();

/// Sets the number of uncompressed bytes in each block of container output
/// (--block-size); 0 leaves the choice to the coder.
void coder_set_block_size(uint64_t size);

/// Compressing to .qk: finishes the current block and writes it out once
/// input read `ms` milliseconds ago is waiting in the encoder and no more
/// input is ready (--flush-timeout); 0, the default, never does. Compressing
/// to another format with a timeout is refused when the settings are built.
void coder_set_flush_timeout(uint64_t ms);

/// Decompressing and testing: decodes only the first stream of each input
/// and ignores whatever follows it (--single-stream).
void coder_set_single_stream();

/// Decompressing and testing: does not verify the integrity check of .qk
/// data (--ignore-check).
void coder_set_ignore_check();

/// Decompressing and testing: recovers every intact block of a damaged .qk
/// file, fills lost blocks of known size with zeros, reports each damaged
/// region, and keeps the data decoded before an error in the other
/// formats; the source is never removed (--salvage).
void coder_set_salvage();

/// Appends a filter whose options record the chain now owns. A fifth filter
/// ends the program with a fatal message.
void coder_add_filter(lzma_vli id, void* options);

/// Builds, checks and fits the chain once for the whole run; ends the program
/// with a message when it cannot.
void coder_set_compression_settings();

/// Compresses, decompresses or tests one file (or stdin_filename). Every
/// failure is reported where it happens and shows only in the exit status.
void coder_run(const char* filename);
