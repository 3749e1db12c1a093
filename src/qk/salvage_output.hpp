// SPDX-License-Identifier: MIT
/// The output half of --salvage, as list is to list_scan: the recovered
/// data and the zeros of lost blocks put out through a buffer, one report
/// line for every damaged region, the progress line and the summary.
/// salvage_run finds what a file holds; this says it. The coder decides
/// when a file is salvaged and hands over its source and its output.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "qk/data_io.hpp"
#include "qk/salvage.hpp"
#include "qk/types.hpp"

/// Where the salvaged bytes go.
struct salvage_output_target {
	/// The output, open. Null when testing: nothing is written.
	data_sink* out;
	/// The buffer the bytes gather in: every write but the last is of its
	/// whole `size`, so that writes and holes start at whole blocks of the
	/// output.
	uint8_t* buf;
	size_t size;
};

/// A .qk file that --salvage reads through its blocks: a regular file read
/// from its start (`whole`, null when the input is none), found to be .qk
/// by its magic (`detected`), told to be (`told`, the --format), or, when a
/// damaged stream header hides that, with the footer magic at its end.
bool salvage_output_applies(const list_source* whole, file_format detected, file_format told);

/// Recovers what `src` holds (salvage_run with `options`) into `target`:
/// a report line for each damaged region as it is found (their exit status
/// set), then the progress line and the summary, all under `name`; with
/// `robot` (--robot), a salvage that fails still gives its figures so far.
/// True when the output is to be kept (damaged or not), false after an
/// interrupt, a write error or memory that ran out.
[[nodiscard]] bool salvage_output_run(const char* name, const list_source* src,
		const salvage_options* options, const salvage_output_target* target, bool robot);

/// --salvage of what is not read block by block (the legacy and raw
/// formats, a pipe), after decoding failed with `ret` having put out `out`
/// bytes from `in` compressed ones: the data decoded before the error
/// stays, and a line tells the reader where it ends. True when the output
/// is kept; never after a failure of memory or of the options. Testing,
/// nothing was kept, and the line says only what decoded.
bool salvage_output_keep_decoded(const char* name, lzma_ret ret, uint64_t out, uint64_t in,
		bool testing);
