// SPDX-License-Identifier: MIT
/// The filter chain and compression settings, and their fitting to the
/// memory and thread limits: once for the run, and again for each file with
/// the blocks that file gets, on a copy that leaves the run's chain as it is.
#pragma once

#include <lzma.h>

#include "qk/types.hpp"

/// The most threads liblzma's threaded coders accept (its public header does
/// not name the figure).
constexpr uint32_t CODER_THREADS_MAX = 16384;

/// The largest block accepted: from a little below 2^48 bytes liblzma can no
/// longer figure the threaded encoder's memory needs and refuses the chain.
constexpr uint64_t CODER_BLOCK_SIZE_MAX = UINT64_C(1) << 47;

/// How often a threaded coder hands control back at the latest, in
/// milliseconds, even while a block is still in work: often enough to see
/// an interrupt and to draw progress about once a second.
constexpr uint32_t CHAIN_MT_TIMEOUT = 300;

/// The run's filter chain: terminated by LZMA_VLI_UNKNOWN once chain_make
/// has run, and fitted once by chain_fit_run; nothing changes it afterwards.
extern lzma_filter filters[LZMA_FILTERS_MAX + 1];
extern lzma_check check;

/// Stores the integrity check (already validated by the caller).
void coder_set_check(lzma_check new_check);

/// Selects preset level 0 to 9 and discards a custom chain given before it.
void coder_set_preset(uint32_t level);

/// Sets the extreme flag of the preset; a custom chain is not touched.
void coder_set_extreme();

/// Appends a filter whose options record the chain now owns. A fifth filter
/// ends the program with a fatal message.
void coder_add_filter(lzma_vli id, void* options);

/// Completes the chain: the preset's unless filters were given, and the
/// terminator. Ends the program with a message when the output format cannot
/// hold the chain.
void chain_make();

/// Shows the chain at debug verbosity, picks the default check and fits the
/// chain once for the whole run (for input of unknown size, with the threads
/// and block size of `settings`); ends the program with a message when it is
/// not supported or cannot fit. Compression to .qk is fitted for each file
/// by chain_fit_file instead, from this chain.
void chain_fit_run(const run_settings& settings);

/// Without a limit of the user's, threads keep to this much memory: a
/// quarter of what the process may use.
uint64_t chain_soft_limit();

/// Options of a threaded coder of `threads` threads, the rest zero.
lzma_mt chain_mt_options(uint32_t threads);

/// How one input is encoded: the run's chain fitted for its size. A plain
/// value: the encoder is set up from it and the run's chain.
struct chain_fit {
	/// The input's size; UINT64_MAX when it is not known.
	uint64_t size;
	/// Threads of the encoder and the size of its blocks (0: liblzma's
	/// choice); the threaded encoder is used when `mt` is set.
	uint32_t threads;
	uint64_t block_size;
	bool mt;
	/// The dictionary of the chain's LZMA filter (0 when it has none).
	uint32_t dict_size;
	/// The memory the encoder needs; 0 when the format is fitted for the
	/// whole run only.
	uint64_t memusage;
};

/// Compressing: fits the run's chain for an input of `size` bytes
/// (UINT64_MAX: unknown) into `*fit`, with the threads and block size of
/// `settings`: for .qk, fewer threads first, then a smaller dictionary,
/// each change told once for the run. Returns false after telling that the
/// input cannot be coded within the user's limit.
[[nodiscard]] bool chain_fit_file(const run_settings& settings, uint64_t size, chain_fit* fit);

/// Sets up `strm` to encode as `fit` says, and tells the debugging reader
/// the memory it needs and the threads that code the input (of those that
/// `settings` asks for).
[[nodiscard]] lzma_ret chain_encoder_init(const run_settings& settings, lzma_stream* strm,
		const chain_fit* fit);

/// Tells the debugging reader that `used` threads code the file and, when
/// that is fewer than `settings` asks for, why (`why`, already translated).
/// Said again only when it changes from one file to the next.
void chain_show_threads(const run_settings& settings, uint32_t used, const char* why);

/// The debugging line for a format that only one thread codes.
void chain_show_one_thread_format(const run_settings& settings);
