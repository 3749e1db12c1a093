// SPDX-License-Identifier: MIT
/// Diagnostics, verbosity, the progress indicator and the fixed texts. The
/// module has two source files: message.cpp for diagnostics and progress,
/// message_help.cpp for help, version and the text of filter chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "qk/robot.hpp"
#include "qk/types.hpp"

/// Notes whether standard error is a terminal and installs the progress
/// signal handler; ends the program when that fails.
void message_init();

void message_verbosity_increase();
void message_verbosity_decrease();
verbosity_level message_verbosity_get();

/// Announces the number of files; 0 when it is not known in advance.
void message_set_files(unsigned int files);

/// Starts a new file: counts it and remembers `filename` (not copied) for
/// the header line and the progress line.
void message_filename(const char* filename);

/// The file in hand is tried once more from its start (its output met a
/// full disk that the files before it are about to free): it stays one
/// file, with its count, its header line, its records and its status, and
/// a line that its first try said already is not said again.
void message_file_again();

/// Prints "progname: <text>\n" when the verbosity is at least `level`.
/// The format is already translated.
void message(verbosity_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/// Prints at warning level and records exit status 2.
void message_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Prints at error level and records exit status 1.
void message_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Prints at error level and ends the program with status 1.
[[noreturn]] void message_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// "Internal error (bug)", fatal.
[[noreturn]] void message_bug();

/// "Cannot establish signal handlers", fatal.
[[noreturn]] void message_signal_handler();

/// User-visible text for a liblzma result code.
const char* message_strm(lzma_ret code);

/// Prints the memory requirement and `memlimit`, the limit in force (both
/// rounded up to MiB; UINT64_MAX: no limit).
void message_mem_needed(verbosity_level level, uint64_t memusage, uint64_t memlimit);

/// Prints "Try `progname --help' for more information." at warning level.
void message_try_help();

/// Where the file in hand stands: bytes read and written so far, and the
/// size of its input when known (0 otherwise).
struct progress_counts {
	uint64_t in;
	uint64_t out;
	uint64_t total;
	/// A range and salvage measure their work in a unit of their own
	/// (bytes of the range, blocks): `done` of `of` (robot_unknown: not
	/// known). Without it the input is the measure.
	bool units;
	uint64_t done;
	uint64_t of;
	/// --robot's bytes read and written are those of the source and the
	/// destination themselves (`read`, `written`) rather than `in` and
	/// `out`, which are the coder's.
	bool io_known;
	uint64_t read;
	uint64_t written;
};

/// Brings `counts` up to date just before it is shown, for a worker whose
/// figures are not kept in the record as they change (liblzma's threads).
using progress_refresh = void (*)(progress_counts* counts);

/// Arms the progress indicator for one file. `counts` stays the caller's
/// and is read whenever a line is drawn, after `refresh` when one is given.
void message_progress_start(progress_counts* counts, progress_refresh refresh);

/// The progress lines and the summary of the file armed last show the
/// sizes without their ratio.
void message_progress_without_ratio();

/// Draws a progress line when one was requested; cheap otherwise.
void message_progress_update();

/// Prints the final progress line or summary of the file.
void message_progress_end(bool success);

/// The next message_progress_end keeps its final line back, with its
/// figures, until message_progress_release or a diagnostic.
void message_progress_hold();

/// Draws the final line kept back (`draw`), or drops it for a try that is
/// made once more from its start, clearing a line drawn in place.
void message_progress_release(bool draw);

// Records for programs (--robot in the coding modes). Each is written whole,
// with one write; without --robot these do nothing.

/// The file named by message_filename begins: its start record, with the
/// input's size (robot_unknown when not known). From here until
/// message_file_end, progress records come every half second and on
/// SIGUSR1, wherever the worker calls message_progress_update or waits for
/// input.
void message_file_start(uint64_t size);

/// The bytes that the file in hand's source has given and its destination
/// taken (when testing, what was decoded counts instead), for its records
/// while its coding has not started and for its end record.
void message_file_io(uint64_t read, uint64_t written);

/// The file is done: its end record, with the figures of its progress and
/// its result from what it recorded; `coded` false when it was not coded
/// to its end (skipped, failed or interrupted).
void message_file_end(bool coded);

/// The range record of the current file: BEGIN-END (robot_unknown: to the
/// end), read through the index (`blocks` blocks) or from the start.
void message_robot_range(uint64_t begin, uint64_t end, bool by_index, uint64_t blocks);

/// A damage record of the current file.
void message_robot_damage(const robot_damage& damage);

/// The totals record of the run, in the coding modes; call once, last.
void message_run_end();

/// For a read that waits for input: a progress record when one is due.
/// Only with --robot, whose records must keep coming while input pauses.
void message_progress_waiting();

/// Writes the text form of a filter chain into a 512-byte buffer.
void message_filters_to_str(char buf[512], const lzma_filter* filters, bool show_all);

/// Prints "progname: Filter chain: <text>" when the verbosity is at least `level`.
void message_filters_show(verbosity_level level, const lzma_filter* filters);

/// Prints the version and ends the program.
[[noreturn]] void message_version();

/// Prints the short or long help and ends the program.
[[noreturn]] void message_help(bool long_help);

// Renderers of the progress fields, each into its own static buffer that the
// next call overwrites. Times are in microseconds.

/// "12.3 %" of in_pos against `expected`, or "--- %" when that means nothing.
const char* message_progress_percentage(uint64_t in_pos, uint64_t expected);

/// "<compressed> / <uncompressed> = <ratio>" (without " = <ratio>" unless
/// `ratio_shown`); sizes from MiB up while running, from B up in the final
/// form.
const char* message_progress_sizes(uint64_t compressed, uint64_t uncompressed, bool final_form,
		bool ratio_shown = true);

/// Speed of the uncompressed amount, empty during the first three seconds.
const char* message_progress_speed(uint64_t uncompressed, uint64_t elapsed);

/// Elapsed time as "m:ss" or "h:mm:ss"; empty below one second.
const char* message_progress_time(uint64_t elapsed);

/// Estimated remaining time, rounded upwards; empty when not yet meaningful.
const char* message_progress_remaining(uint64_t in_pos, uint64_t expected, uint64_t elapsed);

/// A 32-bit size in option syntax ("8MiB", "4KiB", "1000").
const char* message_uint32_to_optstr(uint32_t num);
