/// --range: a byte range of the uncompressed data of each file, read through
/// the file's index where it has one (only the blocks that cover the range,
/// each verified before its bytes go out, in parallel with threads), or
/// decoded from the start with the bytes outside the range dropped.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "qk/file_io.hpp"

/// Parses RANGE (BEGIN-END, BEGIN,SIZE or BEGIN-, with the size suffixes);
/// ends the program with a message naming the option when it is malformed.
void range_set(const char* text);

/// --range was given.
bool range_given();

/// Ends the program when --range is given in a mode other than
/// decompression and testing; call once all options are read.
void range_check_mode();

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
	lzma_stream progress;
};

/// Readies `file` for a new file.
void range_file_start(range_file* file);

/// How the coder decodes: what the index path must do the same way.
struct range_settings {
	bool single_stream;
	bool ignore_check;
	uint32_t threads;
};

enum range_outcome {
	/// The file has no usable index (or is no seekable .qk file): decode
	/// it from the start with range_take.
	RANGE_FALLBACK,
	RANGE_DONE,
	/// Reported where it happened.
	RANGE_FAILED,
};

/// Reads the range of the source of `pair` through its index, when it is a
/// seekable .qk file whose indexes parse; opens the destination itself.
/// With -v it says which way the file takes.
range_outcome range_by_index(io_pair* pair, range_file* file, const range_settings* settings);

/// Of `size` freshly decoded bytes, puts out those inside the range;
/// `compressed` is the input read so far, for the progress line. True on
/// success (a write error is reported).
[[nodiscard]] bool range_take(io_pair* pair, range_file* file, const uint8_t* data, size_t size,
		uint64_t compressed);

/// Decoded bytes still wanted before the end of the range; 0 once it is
/// reached and the decoding can stop.
uint64_t range_left(const range_file* file);

/// Writes what waits for a whole block; true on success.
[[nodiscard]] bool range_finish(io_pair* pair, range_file* file);
