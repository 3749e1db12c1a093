// SPDX-License-Identifier: MIT
/// Recovery of a damaged .qk file: every block that decodes and verifies,
/// found through the indexes where they parse and by a scan for stream and
/// block headers where they do not, and a description of every damaged
/// region in between.
///
/// salvage_run walks the file once, in file order. The indexes are read
/// from the end as far back as they parse (a stream whose header is
/// damaged is taken from its footer's flags); the part of the file before
/// them is scanned forward for stream headers, block headers (their size
/// byte and CRC32), indexes and footers, and each block header found is
/// confirmed by decoding its block. A block is found once: a block that
/// decodes is skipped over whole. The scan does a bounded amount of work
/// for each byte, so that hostile input costs time linear in its size.
///
/// Nothing prints here; the sink gets the data and the damage, in order.
/// salvage_output.hpp is the half that writes and reports them.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "qk/list_scan.hpp"

/// What a damaged region was meant to be.
enum class salvage_part {
	/// A block: its data is lost (zero-filled when its size is known).
	block,
	/// A stream header; the stream was read through its footer.
	stream_header,
	/// An index or stream footer that does not parse, or is missing.
	index,
	/// Bytes that belong to no stream found (garbage between streams or
	/// after the last, padding that is not zeros).
	other,
	/// The file ends inside a stream, before its index: whatever followed
	/// is missing, of unknown size (a file cut short).
	cut_short,
	/// Blocks of a stream without an integrity check (or with one this
	/// liblzma cannot compute): they decoded, but nothing verified them;
	/// their bytes are written unverified.
	unchecked,
};

/// What became of a damaged region's data.
enum class salvage_done {
	/// Nothing of the data is lost (a damaged structure, not a block).
	nothing,
	/// Bytes written unverified (written_unverified of them), the rest
	/// filled with zeros (uncompressed_size less them).
	filled,
	/// Bytes written unverified, the rest of unknown size left out.
	left_out,
	/// All of it written, unverified (unchecked blocks).
	written,
};

/// One damaged region.
struct salvage_damage {
	salvage_part part;
	/// Numbers of the stream and of the block in it, from 1, as found in
	/// the file; 0 when not known.
	uint64_t stream;
	uint64_t block;
	/// The last block of a region that covers several in a row; 0 when it
	/// covers one (or none).
	uint64_t last_block;
	/// Where the block's data would begin in the output.
	uint64_t uncompressed_offset;
	/// The block's uncompressed size (zero-filled, less what was written
	/// unverified); UINT64_MAX when not known: the data is left out.
	uint64_t uncompressed_size;
	/// Bytes of the block written unverified before the fault was found
	/// (a block too large to hold): they start at uncompressed_offset.
	uint64_t written_unverified;
	/// The compressed bytes [begin, end) where the damage lies.
	uint64_t compressed_begin;
	uint64_t compressed_end;
	/// What is wrong, as decompression says it (message_strm); for a
	/// read error, read_errno is set and error is LZMA_OK. LZMA_NO_CHECK
	/// for unchecked blocks, LZMA_BUF_ERROR for a block that the end of the
	/// file cuts.
	lzma_ret error;
	int read_errno;
	salvage_done done;
};

/// Where recovered data and damage reports go, in file order.
struct salvage_sink {
	/// Bytes of a block; `verified` false for a block too large to hold,
	/// whose bytes go out as decoded. Null: nothing is written (testing).
	/// Returns false to stop the run (it has reported why).
	bool (*write)(void* context, const uint8_t* data, size_t size, bool verified);
	/// `count` zero bytes in place of a lost block. Returns false to stop.
	bool (*zeros)(void* context, uint64_t count);
	/// A damaged region, after its zeros (if any) were written.
	void (*damage)(void* context, const salvage_damage* damage);
	/// Returns true when the run is to stop now (an interrupt); may be null.
	bool (*stop)(void* context);
	void* context;
	/// Testing: `count` bytes of a block that would have gone to `write`
	/// (for progress); may be null.
	void (*skip)(void* context, uint64_t count) = nullptr;
};

struct salvage_options {
	/// Most memory a block's filter chain may use; UINT64_MAX for none.
	uint64_t memlimit;
	bool ignore_check;
	/// Uncompressed bytes of one block held until it is verified; a larger
	/// block goes out as it is decoded.
	size_t hold_max;
	/// Threads that decode the blocks of streams whose index parsed, ahead
	/// of their turn, holding at most hold_max bytes among them (a larger
	/// block is decoded in its turn); 1 or 0 for none.
	uint32_t threads = 1;
};

/// What the run recovered and lost.
struct salvage_totals {
	/// Verified bytes written (or, testing, that would have been).
	uint64_t recovered;
	/// Bytes replaced by zeros, and bytes of damaged blocks written
	/// unverified.
	uint64_t lost;
	uint64_t unverified;
	/// Bytes of blocks without a check, written unverified.
	uint64_t unchecked;
	/// Every byte put out (or, testing, that would have been): the sum of
	/// the four above.
	uint64_t output;
	/// Damaged blocks, of them those of unknown size, and damaged regions
	/// of every kind.
	uint64_t blocks_damaged;
	uint64_t unknown_size;
	uint64_t regions;
	/// Of the regions, those of unchecked blocks.
	uint64_t unchecked_regions;
	/// The file ends inside a stream.
	bool cut_short;
	/// Compressed bytes read by the scan and by the decoding of blocks.
	uint64_t work;
};

/// Recovers what `src` holds. Returns false when the sink stopped the run
/// or the memory ran out; damage is not a failure.
[[nodiscard]] bool salvage_run(const list_source* src, const salvage_options* options,
		const salvage_sink* sink, salvage_totals* totals);
