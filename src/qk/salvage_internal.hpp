// SPDX-License-Identifier: MIT
/// Private to the two files of salvage, which nothing else includes: the
/// record of one run and the calls that its halves share. salvage.cpp has
/// the counted reads, the regions of damage, the zeros and the sink, the
/// indexes read back from the end and the blocks they place (in order or
/// through the pool of threads), and salvage_run; salvage_scan.cpp has the
/// forward scan over the part of the file before them (scan_forward).
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qk/block.hpp"
#include "qk/salvage.hpp"

namespace salvage_detail {

constexpr uint64_t header_size = LZMA_STREAM_HEADER_SIZE;

/// Bytes the forward scan reads at a time; a window keeps the largest
/// block header after its start, so that a candidate never straddles it.
constexpr size_t window_size = 1 << 20;
constexpr size_t window_keep = LZMA_BLOCK_HEADER_SIZE_MAX;

/// One block of a stream whose index parsed.
struct indexed_block {
	uint64_t offset;
	lzma_vli unpadded_size;
	lzma_vli uncompressed_size;
	/// Where the index puts it in its stream, compressed and uncompressed.
	uint64_t relative;
	uint64_t uncompressed_offset;
};

/// A stream found through its footer and index, from the backward walk.
struct indexed_stream {
	uint64_t start;
	lzma_check check;
	/// liblzma's verdict on the stream header; LZMA_OK when it agrees with
	/// the footer.
	lzma_ret header;
	std::vector<indexed_block> blocks;
	/// The stream's size before its index as the index states it, and the
	/// stream's uncompressed size.
	uint64_t stream_size;
	uint64_t uncompressed;
	/// Where its index begins and where the stream ends (padding included).
	uint64_t index_pos;
	uint64_t end;
	/// Only the blocks from `first` on hold where the index puts them,
	/// counted back from the index, and its start does not hold: the bytes
	/// before `lowest` (where block `first` begins) are scanned, and what
	/// the scan finds there says where the earlier blocks went.
	bool partial = false;
	size_t first = 0;
	uint64_t lowest = 0;
	/// Its number, given when the scan before it ends; 0: not a stream.
	uint64_t number = 0;
};

/// A damaged region that is still growing while the scan looks for the
/// next thing it recognises.
struct region {
	bool open;
	salvage_damage damage;
};

/// State of one run.
struct run {
	const list_source* src;
	const salvage_options* options;
	const salvage_sink* sink;
	salvage_totals* totals;
	/// Where the decoding of blocks reads: the source, checking for a stop
	/// before each read and counting the work.
	list_source reads;
	/// The sink asked to stop, or the memory ran out.
	bool stopped;
	lzma_stream strm;

	/// Uncompressed bytes put out so far (recovered, unverified or zeros).
	uint64_t out_pos;
	region pending;
	/// Blocks without a check in a row, reported as one region before the
	/// next report or at the end.
	region unchecked;
	/// Before a stream that the index places only in part, damaged blocks
	/// of unknown size in a row wait here: the index may yet give their
	/// size (defer set while the scan runs up to such a stream).
	region deferred;
	bool defer;
	/// The last point of the output where the forward scan's current
	/// stream was accounted for block by block: after block exact_block of
	/// stream exact_stream the output was at exact_out; the stream's output
	/// began at stream_out. Set when a block of unknown size is reported
	/// after it.
	uint64_t exact_out;
	uint64_t exact_block;
	uint64_t exact_stream;
	uint64_t stream_out;
	bool inexact;
	/// Compressed bytes that blocks an index claims, but the file does not
	/// hold, may add up to at most this much before such claims are no
	/// longer believed.
	uint64_t cut_budget;

	/// The forward scan's window.
	std::vector<uint8_t> window;
	uint64_t window_start;
	size_t window_length;

	/// Compressed bytes reached by failed decodings; candidates before it
	/// draw on the overlap budget.
	uint64_t reach;
	uint64_t overlap_budget;
	/// The end of the source that decoding of the current candidate may
	/// read up to, and the furthest byte it read.
	uint64_t read_limit;
	uint64_t read_end;
	/// What the walk back over a stream's end reads.
	uint8_t tail_buf[4096];
	/// Where the footer at the very end of the file says its index begins;
	/// UINT64_MAX when there is no footer there.
	uint64_t footer_index;
};

/// Where a block lies: its stream and number in it, its first byte.
struct block_place {
	uint64_t stream;
	uint64_t block;
	uint64_t offset;
	lzma_check check;
};

// In salvage.cpp, each described where it is defined.
uint64_t plausible(uint64_t claimed, uint64_t compressed);
bool read_exact(run* r, uint8_t* buf, size_t size, uint64_t pos);
bool close_region(run* r, uint64_t end);
void open_region(run* r, salvage_part part, uint64_t stream, uint64_t block, uint64_t begin,
		lzma_ret error);
bool report_region(run* r, salvage_part part, uint64_t stream, uint64_t begin, uint64_t end,
		lzma_ret error);
bool decode_block(run* r, uint64_t offset, lzma_check check, lzma_vli unpadded,
		lzma_vli uncompressed, block_result* result, size_t hold);
void fault_of(const block_result* result, salvage_damage* d);
void count_recovered(run* r, const block_place* at, const block_result* result);

// In salvage_scan.cpp.
bool scan_forward(run* r, uint64_t end, uint64_t* streams_found, indexed_stream* partial);

} // namespace salvage_detail
