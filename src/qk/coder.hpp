// SPDX-License-Identifier: MIT
/// The per-file worker that runs liblzma between the input and output
/// buffers: format detection, encoder and decoder set-up and the coding
/// loop. The chain it codes with, and its settings, are `chain`'s.
#pragma once

#include <lzma.h>

#include "qk/batch.hpp"
#include "qk/chain.hpp"
#include "qk/data_io.hpp"
#include "qk/types.hpp"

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

/// Completes the chain, refuses settings the output format cannot keep and
/// fits the chain once for the whole run (chain_make, chain_fit_run); ends
/// the program with a message when it cannot.
void coder_set_compression_settings();

/// Compresses, decompresses or tests the input of `src` into `out` (nothing
/// is written when testing): the format told from the first bytes, the
/// coder set up, then the coding loop, which asks `src` for bytes and hands
/// them to `out`; a range is read through the index where `src` can be read
/// whole, and otherwise decoded from the start. `out` is opened only once
/// the first bytes have shown that the input can be coded. Every failure is
/// reported where it happens; true on success. coder_run sets the two up
/// over a file.
[[nodiscard]] bool coder_code(data_source* src, data_sink* out);

/// Compresses, decompresses or tests one file (or stdin_filename). Every
/// failure is reported where it happens and shows only in the exit status.
/// A source that may go joins `waiting`, which removes it once its output
/// is durable.
void coder_run(const char* filename, batch* waiting);
