// SPDX-License-Identifier: MIT
/// Blocks as the unit of access: the map of a .qk file's streams and blocks
/// from the indexes at its end, the blocks that cover a range of its
/// uncompressed data, and the decoding of one block on its own from its
/// offset, verified whole.
///
/// block_decode trusts nothing but what its caller passes: it reads the
/// block header at the offset it is given, decodes the data, checks the
/// padding, the sizes (against the header's own fields and against the
/// expected sizes when the caller trusts an index) and the check, and says
/// precisely what went wrong and where. It prints nothing and keeps no state
/// of its own, so that threads may decode blocks side by side, each with its
/// own lzma_stream.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qk/list_scan.hpp"

/// A source that reads `size` bytes of descriptor `fd` with pread: safe to
/// share between threads, and quiet (a failed read leaves errno set).
list_source block_source_fd(const char* name, int fd, uint64_t size);

// ---- The map --------------------------------------------------------------

/// Every stream and block of one file, in file order, from its indexes.
struct block_map {
	list_found found;
	/// Uncompressed bytes of the whole file.
	uint64_t uncompressed_size;
};

/// Reads the indexes of `src` within `memlimit` bytes. With `quiet`, a file
/// whose indexes do not parse gets no diagnostic (the caller decodes it in
/// another way); otherwise the list scan's diagnostic is printed. True on
/// success; on failure the map is left empty.
[[nodiscard]] bool block_map_read(block_map* map, const list_source* src, uint64_t memlimit,
		bool quiet);

/// Frees what `map` holds.
void block_map_end(block_map* map);

/// The blocks that hold uncompressed bytes [begin, end): on return the
/// blocks [*first, *last) of map->found.blocks, empty blocks among them
/// included; *first == *last when the range is empty or starts at or past
/// the end of the data.
void block_cover(const block_map* map, uint64_t begin, uint64_t end, size_t* first, size_t* last);

// ---- One block --------------------------------------------------------------

/// What stopped a block.
enum class block_fault {
	none,
	/// The header, the data, the padding or a size is wrong.
	corrupt,
	/// The source ends inside the block.
	truncated,
	/// Everything decoded, but the check does not match.
	check_mismatch,
	/// The header asks for something this build cannot decode (unknown
	/// filter, reserved flags).
	unsupported_header,
	/// The block's filter chain needs more memory than allowed.
	memory_limit,
	/// The source could not be read (errno in block_result::read_errno).
	read_error,
	/// The sink refused the bytes (it has reported why).
	sink,
	/// Out of memory.
	no_memory,
	/// The sink's poll asked to stop.
	stopped,
};

/// Uncompressed bytes of one block's slice held until the block verifies
/// (block_sink::hold_max): 64 MiB, or `memory` when that is more. The
/// index path of a range holds the floor alone (its threads are fitted to
/// the memory limit separately); salvage lets the hold grow to a quarter
/// of the physical memory within the decompression limit, so that more of
/// a damaged file's large blocks go out verified.
size_t block_hold_max(uint64_t memory);

/// What the caller knows of the block before decoding it.
struct block_expect {
	/// The check of the block's stream.
	lzma_check check;
	/// From a trusted index, LZMA_VLI_UNKNOWN otherwise; a block whose
	/// header or data disagree with them is corrupt.
	lzma_vli unpadded_size;
	lzma_vli uncompressed_size;
	/// Most memory the filter chain may need; UINT64_MAX for no limit.
	uint64_t memlimit;
	/// Skips the comparison of the check (the check is still read).
	bool ignore_check;
};

/// Where the decoded bytes go. Only the slice [keep_begin, keep_end) of
/// the block's uncompressed data is kept; the rest is decoded and verified
/// but dropped. The slice is held until the block is verified whole and
/// then handed to `write` once, with `verified` true. A slice longer than
/// `hold_max` bytes cannot be held: its bytes go to `write` as they are
/// decoded, with `verified` false, and the block's result says whether
/// they turned out good.
struct block_sink {
	/// Receives `size` bytes at `offset` of the block's uncompressed data;
	/// returns true on success. Null: the bytes are not wanted (a test).
	bool (*write)(void* context, const uint8_t* data, size_t size, uint64_t offset, bool verified);
	void* context;
	uint64_t keep_begin;
	uint64_t keep_end;
	size_t hold_max;
	/// Called between pieces of input (a few hundred KiB of compressed
	/// data); returning true abandons the block. Null: never stops.
	bool (*poll)(void* context);
};

/// What block_decode found.
struct block_result {
	block_fault fault;
	/// Offset in the source where the fault lies (the header for faults of
	/// the header or of the memory, the position the decoder reached for
	/// corrupt data, the end of the source when truncated, the check field
	/// for a mismatch).
	uint64_t fault_offset;
	/// For memory_limit: what the chain needs.
	uint64_t memory_needed;
	int read_errno;
	/// The block as decoded so far; the sizes are LZMA_VLI_UNKNOWN until
	/// known (from the header, the expectation or the end of the data).
	uint32_t header_size;
	lzma_vli unpadded_size;
	lzma_vli total_size;
	lzma_vli uncompressed_size;
	/// Uncompressed bytes decoded before the fault (all of them on success).
	uint64_t decoded;
	/// Bytes handed to the sink, and whether they were written before the
	/// block was verified.
	uint64_t written;
	bool written_unverified;
	/// The check type is not one this liblzma can compute: the data was
	/// decoded and its sizes checked, but not its check.
	bool check_unsupported;
};

/// Reads and decodes the block header at `offset` alone: `block` gets the
/// header's size and the sizes it states (LZMA_VLI_UNKNOWN where it states
/// none), `filters` the chain, whose options the caller frees once the
/// result is true. False with the fault in `result` otherwise (result's
/// other fields are left as they were).
[[nodiscard]] bool block_header_read(const list_source* src, uint64_t offset, lzma_check check,
		lzma_block* block, lzma_filter* filters, block_result* result);

/// Decodes the block whose header starts at `offset` of `src`, using (and
/// leaving allocated for reuse) `*strm`, which starts as LZMA_STREAM_INIT
/// and which the caller ends with lzma_end. Returns true when the block
/// decoded and verified whole; otherwise false with the fault in `*result`.
[[nodiscard]] bool block_decode(const list_source* src, uint64_t offset, const block_expect* expect,
		const block_sink* sink, lzma_stream* strm, block_result* result);

/// The liblzma result that stands for `fault` in the messages of
/// decompression (message_strm): a check mismatch is corrupt data there.
lzma_ret block_fault_ret(block_fault fault);

// ---- Blocks decoded by threads, taken in order --------------------------------

/// One block for the pool to decode: where it lies, what is known of it,
/// and the slice of it to keep.
struct block_pool_block {
	uint64_t offset;
	block_expect expect;
	uint64_t keep_begin;
	uint64_t keep_end;
	/// The caller decodes this block itself in its turn (its slice is too
	/// large for a thread's share of the hold): the threads pass over it.
	bool in_turn;
};

/// A block as the caller takes it from the pool.
struct block_pool_done {
	/// Decoded and verified whole; false with the fault in `result`.
	bool ok;
	/// block_pool_block::in_turn: nothing was decoded.
	bool in_turn;
	block_result result;
	/// The kept slice, verified; empty when not kept, and for a block that
	/// failed (nothing of it leaves the pool).
	std::vector<uint8_t> data;
};

struct block_pool;

/// What the pool decodes, and how.
struct block_pool_setup {
	/// Shared by the threads (block_source_fd or memory); its reads are
	/// counted (block_pool_end).
	const list_source* src;
	/// Blocks [0, count); `plan` describes block i.
	size_t count;
	void (*plan)(void* context, size_t i, block_pool_block* block);
	/// Polled by the threads between pieces of input; true abandons their
	/// blocks. Null: only block_pool_end stops them.
	bool (*stop)(void* context);
	void* context;
	uint32_t threads;
	/// Each block's hold (block_sink::hold_max): a slice larger than that
	/// is not for the pool.
	size_t hold_max;
	/// Keep the slices; false when testing, which verifies but keeps none.
	bool keep;
};

/// Starts setup->threads threads that decode the blocks in order ahead of
/// the caller, each staying within two blocks a thread of the block the
/// caller takes next, so that at most that many are held. The threads take
/// no signals: they start with the hooked signals held off (signals_block),
/// so that the handlers and user_abort stay with the caller's thread. Null
/// when out of memory.
block_pool* block_pool_start(const block_pool_setup* setup);

/// Takes block `i` (0, 1, ... in order) once its thread is done with it,
/// into `*done`. While waiting, `idle` is called with `context` every few
/// hundred milliseconds; its true gives up, and the result is false. Null
/// waits as long as it takes.
[[nodiscard]] bool block_pool_take(block_pool* pool, size_t i, block_pool_done* done,
		bool (*idle)(void* context), void* context);

/// Stops the threads, waits for them and frees the pool; returns the
/// compressed bytes that the threads read.
uint64_t block_pool_end(block_pool* pool);

/// The compressed bytes that the threads have read so far.
uint64_t block_pool_work(const block_pool* pool);
