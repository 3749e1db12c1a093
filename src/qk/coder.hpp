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

/// Completes the chain, refuses settings the output format cannot keep (a
/// flush timeout of `settings` but for .qk output) and fits the chain once
/// for the whole run (chain_make, chain_fit_run); ends the program with a
/// message when it cannot.
void coder_set_compression_settings(const run_settings& settings);

/// Compresses, decompresses or tests the input of `src` into `out` as the
/// run's `settings` say (nothing is written when testing): the format told
/// from the first bytes, the coder set up, then the coding loop, which asks
/// `src` for bytes and hands them to `out`; a range is read through the
/// index where `src` can be read whole, and otherwise decoded from the
/// start. `out` is opened only once the first bytes have shown that the
/// input can be coded. Every failure is reported where it happens; true on
/// success. coder_run sets the two up over a file.
[[nodiscard]] bool coder_code(data_source* src, data_sink* out, const run_settings& settings);

/// Compresses, decompresses or tests one file (or stdin_filename) as the
/// run's `settings` say: --flush-timeout when compressing to .qk (finishes
/// the block once input read that long ago waits in the encoder and no more
/// is ready), and --single-stream, --ignore-check, --salvage and --range
/// when decoding. Every failure is reported where it happens and shows only
/// in the exit status. A source that may go joins `waiting`, which removes
/// it once its output is durable; salvage never lets a source go.
void coder_run(const char* filename, const run_settings& settings, batch* waiting);
