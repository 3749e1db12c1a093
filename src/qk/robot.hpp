// SPDX-License-Identifier: MIT
/// The records for programs that --robot writes in the coding modes: one
/// line each, the record's type and its fields separated by one tab, numbers
/// in plain decimal (bytes, milliseconds), words untranslated, and names
/// escaped so that a record is always one line. Each function replaces the
/// contents of `out` with one whole record, newline included, for the
/// caller to write at once. Nothing here prints.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <string>

#include "qk/types.hpp"

/// A number that is not known: its field is empty.
inline constexpr uint64_t robot_unknown = UINT64_MAX;

/// How a file ended.
enum class robot_result { ok,
	warning,
	error,
	skipped,
	interrupted };

/// "compress", "decompress", "test" (and "list").
const char* robot_mode_name(operation_mode mode);

/// "ok", "warning", "error", "skipped", "interrupted".
const char* robot_result_name(robot_result result);

/// Appends `name` with a tab, a newline and a backslash written as "\t",
/// "\n" and "\\"; every other byte, valid UTF-8 or not, as it is.
void robot_escape(std::string* out, const char* name);

/// Bytes read and written, and the milliseconds since the file began.
struct robot_counts {
	uint64_t in;
	uint64_t out;
	uint64_t ms;
};

/// start NAME MODE SIZE
void robot_start(std::string* out, const char* name, operation_mode mode, uint64_t size);

/// progress NAME IN OUT MS DONE OF: DONE of OF in the unit of the mode
/// (input bytes, bytes of the range, blocks).
void robot_progress(std::string* out, const char* name, const robot_counts& counts,
		uint64_t done, uint64_t of);

/// end NAME IN OUT MS RESULT STATUS
void robot_end(std::string* out, const char* name, const robot_counts& counts,
		robot_result result, int status);

/// totals FILES IN OUT MS STATUS
void robot_totals(std::string* out, uint64_t files, const robot_counts& counts, int status);

/// range NAME BEGIN END HOW BLOCKS, `how` being "index" or "start".
void robot_range(std::string* out, const char* name, uint64_t begin, uint64_t end,
		const char* how, uint64_t blocks);

/// One damaged region of a salvaged file, or the part of it that one thing
/// was done to.
struct robot_damage {
	/// "block", "stream-header", "index", "other", "cut-short",
	/// "unchecked".
	const char* part;
	/// From 1; 0 when not known.
	uint64_t stream;
	uint64_t block;
	/// The output bytes [begin, end) concerned; robot_unknown when the
	/// region costs no data or its size is not known.
	uint64_t uncompressed_begin;
	uint64_t uncompressed_end;
	/// The compressed bytes [begin, end) where the damage lies.
	uint64_t compressed_begin;
	uint64_t compressed_end;
	/// "zero-filled", "lost" (testing), "left-out", "unverified", "none".
	const char* done;
	/// What is wrong: robot_reason_name.
	const char* reason;
};

/// damage NAME PART STREAM BLOCK UBEGIN UEND CBEGIN CEND DONE REASON
void robot_damage_line(std::string* out, const char* name, const robot_damage& damage);

/// The untranslated word for what a liblzma result (or, for LZMA_OK, a
/// read error) says is wrong: "corrupt", "truncated", "format",
/// "options", "memory-limit", "memory", "no-check", "unsupported-check",
/// "read-error".
const char* robot_reason_name(lzma_ret ret);
