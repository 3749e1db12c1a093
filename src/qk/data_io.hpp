// SPDX-License-Identifier: MIT
/// The two ends of the file in hand as the coding sees them: a source that
/// hands out its bytes in order and a sink that takes the output. The coder
/// sets them up over the file layer's pair for a real file; the unit tests
/// set them up over memory. The coder, the range and salvage read and write
/// through them and never see the file behind them.
///
/// Each function is given its own record, whose `context` is the caller's;
/// one that can fail returns true on success and false after it has
/// reported the failure (nothing is reported when the user aborted).
#pragma once

#include <cstddef>
#include <cstdint>

/// list_scan.hpp's random-access source.
struct list_source;

/// Where the input comes from.
struct data_source {
	/// The name in messages (stdin_filename for standard input).
	const char* name;
	/// The bytes of the input from where the reads start, worked out once
	/// when the file was opened; UINT64_MAX when that is not known (a
	/// pipe, a terminal).
	uint64_t size;
	/// A regular file opened by its name: it never makes a read wait, so
	/// whole buffers are asked for, and its size is the total of the
	/// progress line. (Standard input is not taken for one, whatever it
	/// is: only `size` tells that it is a regular file.)
	bool regular;
	/// Reads until `size` bytes are in or the input ends, and stores the
	/// count in `*got` (0 after a failure).
	bool (*read)(data_source* src, uint8_t* buf, size_t size, size_t* got);
	/// Waits at most `wait_ms` milliseconds (-1: without limit) for input,
	/// then reads once, at most `size` (> 0) bytes, so that what arrives is
	/// taken at once; `*got` is 0 without `eof` when the time passed first.
	bool (*read_within)(data_source* src, uint8_t* buf, size_t size, int wait_ms, size_t* got);
	/// Called between the pieces of work on a long input, so that whatever
	/// falls due meanwhile is done; null when nothing ever does.
	void (*tick)(data_source* src);
	/// Stores in `*whole` the input as a source that can be read at any
	/// place, by threads too, when it is a regular file of known size read
	/// from its start (the index of a range, salvage); false when it is not.
	/// Null: the input never is.
	bool (*whole)(const data_source* src, list_source* whole);
	void* context;
	/// Kept by the reads: the input has ended, and the bytes they have
	/// delivered.
	bool eof;
	uint64_t bytes_read;
	/// The coding stopped at the end of the data while more of the input
	/// follows (--single-stream); set by the coder, for whoever decides
	/// whether the input may go.
	bool has_more;
	/// The input stays whatever happens, so whatever follows the data
	/// need not be read to judge whether it may go.
	bool stays;
};

/// Where the output goes.
struct data_sink {
	/// Makes the output ready for its first write (creates the
	/// destination), once the input has shown that it can be coded; null
	/// when there is nothing to make.
	bool (*open)(data_sink* out);
	/// Writes all of `size` bytes.
	bool (*write)(data_sink* out, const uint8_t* data, size_t size);
	void* context;
	/// Set by open: runs of zero blocks become holes, so every write but
	/// the last starts at a whole block of the output (IO_BLOCK_SIZE).
	bool whole_blocks;
	/// Kept by the writes: the bytes written, holes counted.
	uint64_t written;
};
