// SPDX-License-Identifier: MIT
/// The scan of the list mode: the indexes of a .qk file read from its end
/// and, when asked, every block's header and check, all gathered before
/// anything is printed. Besides list, block reads its map of a file through
/// it, and block's users (range, salvage) hand their files to it as a
/// `list_source`. Its functions that can fail return true on success.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

/// Where the scan reads: `size` bytes that `read` hands out.
struct list_source {
	/// The name in diagnostics.
	const char* name;
	uint64_t size;
	/// Reads exactly `size` bytes at `pos` into `buf` and returns true;
	/// on error it prints its own diagnostic and returns false.
	bool (*read)(const list_source* src, uint8_t* buf, size_t size, uint64_t pos);
	void* context;
	/// The scan prints no diagnostic of its own and sets no exit status:
	/// a caller that has another way to read the file asks for this.
	bool quiet = false;
};

/// A source that reads `size` bytes of memory at `data`.
list_source list_source_span(const char* name, const uint8_t* data, size_t size);

/// One stream as the index describes it.
struct list_stream {
	uint64_t number;
	uint64_t block_count;
	uint64_t compressed_offset;
	uint64_t uncompressed_offset;
	uint64_t compressed_size;
	uint64_t uncompressed_size;
	/// The stream padding that follows it.
	uint64_t padding;
	lzma_check check;
};

/// One block: where the index puts it and, when read, what its header and
/// its check say.
struct list_block {
	uint64_t stream_number;
	uint64_t number_in_stream;
	uint64_t number_in_file;
	uint64_t compressed_offset;
	uint64_t uncompressed_offset;
	uint64_t total_size;
	uint64_t uncompressed_size;
	uint64_t unpadded_size;
	/// The check of the block's stream.
	lzma_check check;

	uint64_t compressed_size;
	uint64_t decoder_memusage;
	uint32_t header_size;
	/// "cu", "c-", "-u" or "--": which sizes the header stores.
	char size_flags[3];
	/// Offsets in list_found::text of the check value in hexadecimal
	/// ("---" for no check) and of the filter chain's text.
	size_t check_value;
	size_t filter_text;
};

/// Memory that the scan hands out in large pieces and releases at once.
struct list_arena;

/// What the scan found in one file.
struct list_found {
	/// Holds the index and the stream and block rows.
	list_arena* arena;
	/// Every stream of the file in file order; null until the indexes
	/// were scanned.
	lzma_index* index;
	uint64_t padding_total;
	/// Largest decoder memory usage of the blocks in `blocks`.
	uint64_t memory_needed;
	/// Every block in `blocks` stores both sizes in its header.
	bool sizes_in_headers;
	/// Every stream in file order, when the index scan took the rows.
	list_stream* streams;
	size_t stream_count;
	/// Every block in file order, when the index scan took the rows.
	list_block* blocks;
	size_t blocks_collected;
	/// The first `block_count` blocks of `blocks` are the ones to show:
	/// all of them, or those before the first block whose header or check
	/// could not be read.
	size_t block_count;
	/// Whether the blocks carry what their headers and checks say.
	bool block_headers;
	/// NUL-terminated texts that the blocks refer to.
	char* text;
	size_t text_size;
	size_t text_allocated;
};

/// An empty record, as list_scan_indexes expects it.
list_found list_found_init();

/// Frees what `found` holds and empties it.
void list_found_end(list_found* found);

/// Reads the indexes of every stream of `src` into found->index, with the
/// stream padding, decoding them within `memlimit` bytes in all; with
/// `rows` it also takes the row of every stream and block, which the
/// tables and list_scan_blocks need. Returns true on success; on failure it
/// has printed its diagnostic, returns false and keeps nothing.
[[nodiscard]] bool list_scan_indexes(list_found* found, const list_source* src, uint64_t memlimit,
		bool rows = true);

/// Readies the block rows for the tables, with `headers` reading each
/// block's header and check too; the index scan must have taken the rows.
/// Returns true when every block was read; at the first block whose header
/// or check cannot be read it prints its diagnostic and returns false, and
/// the blocks before it stay in the table.
[[nodiscard]] bool list_scan_blocks(list_found* found, const list_source* src, bool headers);
