// SPDX-License-Identifier: MIT
/// --range: a byte range of the uncompressed data of each file, read through
/// the file's index where it has one (only the blocks that cover the range,
/// each verified before its bytes go out, in parallel with threads), or
/// decoded from the start with the bytes outside the range dropped and those
/// inside held until the decoder has verified their block.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qk/data_io.hpp"
#include "qk/file_io.hpp"
#include "qk/message.hpp"
#include "qk/types.hpp"

/// Parses RANGE (BEGIN-END, BEGIN,SIZE or BEGIN-, with the size suffixes)
/// into the request it gives; ends the program with a message naming the
/// option when it is malformed.
[[nodiscard]] range_request range_parse(const char* text);

/// How the coder decodes: the range it asks for and what the index path
/// must do the same way.
struct range_settings {
	range_request request;
	/// Testing: nothing is written; the bytes of the range are counted,
	/// and held ones are not kept.
	bool testing;
	/// --format: the legacy and raw formats have no index.
	file_format format;
	bool single_stream;
	bool ignore_check;
	uint32_t threads;
};

/// Where the blocks of a .qk input decoded from the start end, learnt from
/// the compressed bytes as they are read: from the sizes in the block
/// headers, or from the chunk headers of the LZMA2 data where they state
/// none.
struct range_watch {
	/// What the next bytes are (a stream header, a block header, ...).
	int phase;
	/// What comes after the bytes that `skip` passes over.
	int after_skip;
	uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
	size_t have;
	size_t need;
	uint64_t skip;
	lzma_check check;
	/// Uncompressed offset where the next block starts.
	uint64_t next_start;
	/// In a block whose header states no sizes: its LZMA2 data so far,
	/// walked chunk by chunk, and the uncompressed bytes of those chunks.
	uint64_t data_size;
	uint64_t data_uncompressed;
	/// In an index: its bytes so far, the numbers still to pass, and the
	/// first number (the count of records) as it is read.
	uint64_t index_bytes;
	uint64_t numbers_left;
	uint64_t number;
	unsigned number_shift;
	/// Compressed bytes watched so far.
	uint64_t seen;
	/// The blocks read ahead of the decoder, in order, from the first one
	/// not yet verified (`ends_head`) on.
	struct block_end {
		/// Uncompressed offsets of the block's start and end, and its end
		/// in the compressed bytes (after the check); the ends are
		/// UINT64_MAX until known.
		uint64_t start;
		uint64_t uncompressed;
		uint64_t compressed;
		/// The header states the sizes (liblzma's threads decode only
		/// such blocks).
		bool sized;
		lzma_check check;
		/// The check as stored (CRC32 and CRC64), once read.
		bool stored_read;
		uint64_t stored;
		/// The CRC of the block's decoded bytes, once they have all
		/// come out and were summed.
		bool summed;
		uint64_t sum;
	};
	std::vector<block_end> ends;
	size_t ends_head;
	/// The block whose decoded bytes come out now, and their CRC so far.
	size_t sum_head;
	uint64_t running;
};

/// What the range keeps of one file, and the figures of its progress line.
struct range_file {
	/// Decoded bytes seen so far, from the start of the file.
	uint64_t pos;
	/// Bytes of the range put out (or tested).
	uint64_t written;
	/// Sparse output is written in whole blocks from the start of the
	/// output; the bytes of a block not yet whole wait here.
	size_t staged;
	uint8_t stage[IO_BLOCK_SIZE];
	/// Counters for the progress line: compressed bytes read and bytes of
	/// the range, kept by hand.
	progress_counts progress;
	/// A write failed (and was reported): nothing more goes out.
	bool write_failed;

	/// Decoded from the start: the decoder has verified everything before
	/// this offset (the end of a block whose successor's bytes came out).
	uint64_t verified;
	/// Bytes of the range not yet verified, held (`held_size` of them,
	/// from offset `held_from`; in `held` unless testing) until they are.
	std::vector<uint8_t> held;
	uint64_t held_from;
	size_t held_size;
	/// The held part outgrew the hold: its block goes out as decoded.
	bool streaming;
	/// No coder: the data is copied as it is and has nothing to verify.
	bool copy;
	/// The decoder runs threads, which read ahead: a block verifies when
	/// the CRC of its decoded bytes matches its stored check.
	bool threaded;
	range_watch watch;
	/// What range_file_start was given; a record that it has not readied
	/// holds no range.
	range_settings settings;
};

/// Readies `file` for a new file, to be cut as `settings` say.
void range_file_start(range_file* file, const range_settings* settings);

/// The most memory that the range of `file` decoded from the start holds
/// for verification (0 without a range, or when testing): the decoder's
/// threads leave it room.
uint64_t range_hold_memory(const range_file* file);

enum range_outcome {
	/// The file has no usable index (or is no seekable .qk file): decode
	/// it from the start with range_take.
	RANGE_FALLBACK,
	RANGE_DONE,
	/// Reported where it happened.
	RANGE_FAILED,
};

/// Reads the range of `file` from `in` through its index, when it is a
/// seekable .qk file (`in->whole`) not yet read whose indexes parse, and
/// writes it to `out`, which it opens itself. With -v it says which way the
/// file takes.
range_outcome range_by_index(const data_source* in, data_sink* out, range_file* file);

/// Of `size` freshly decoded bytes, puts out those inside the range, each
/// once the decoder has verified the block it lies in (up to the hold of
/// the index path, beyond which a block's part goes out as decoded) to
/// `out`; `compressed` is the input read so far, for the progress line.
/// True on success (a write error is reported).
[[nodiscard]] bool range_take(data_sink* out, range_file* file, const uint8_t* data, size_t size,
		uint64_t compressed);

/// --robot's range record of the range of `file` decoded from the start,
/// once the format is known to allow one.
void range_record_from_start(const range_file* file);

/// The data is copied as it is, without a coder: the range ends at its END.
void range_copy_only(range_file* file);

/// Gives the range the compressed bytes as they are read, in order from
/// the start of the file, to learn where the blocks end.
void range_watch_input(range_file* file, const uint8_t* data, size_t size);

/// The decoder has taken `consumed` compressed bytes from the start. One
/// that verifies each block before it takes a byte after it (liblzma's
/// single-threaded one, and its threaded one for a block whose header
/// states no sizes, which it decodes alone) has thus verified the blocks
/// that end before that, also when it then fails.
void range_input_taken(range_file* file, uint64_t consumed);

/// Decoded bytes to ask for before the range is out and verified; 0 once
/// it is and the decoding can stop. Past END the decoding goes on to the
/// end of the block that holds END (to the end of the data when that end
/// cannot be known).
uint64_t range_left(const range_file* file);

/// Ends the range of the file: with `decoded_ok` (the decoding ended
/// without error) what is held is verified and goes out; otherwise it is
/// dropped. What was verified is written either way, also the part of a
/// sparse block still staged. True when `decoded_ok` and every write
/// succeeded.
[[nodiscard]] bool range_finish(data_sink* out, range_file* file, bool decoded_ok);
