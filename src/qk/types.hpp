// SPDX-License-Identifier: MIT
/// The types every module shares, the option globals that the option parser
/// sets once before the first file and that are only read afterwards, and
/// the record of the run's other settings, which the parser fills and the
/// per-file workers are handed (a module that needs other rules for one
/// call takes them as a parameter).
#pragma once

#include <cstdint>

enum operation_mode { MODE_COMPRESS = 0,
	MODE_DECOMPRESS = 1,
	MODE_TEST = 2,
	MODE_LIST = 3 };

enum file_format { FORMAT_AUTO = 0,
	FORMAT_QK = 1,
	FORMAT_LZMA = 2,
	FORMAT_RAW = 3 };

/// A message of level L is printed when the verbosity is at least L.
enum verbosity_level { V_SILENT = 0,
	V_ERROR = 1,
	V_WARNING = 2,
	V_VERBOSE = 3,
	V_DEBUG = 4 };

enum exit_status_type { E_SUCCESS = 0,
	E_ERROR = 1,
	E_WARNING = 2 };

extern operation_mode opt_mode;
extern file_format opt_format;
/// Write to standard output instead of files: -c, the invocation names
/// that stand for it, and test mode, which writes nothing but keeps its
/// sources as if it wrote there. List mode opens its files by rules of its
/// own and leaves this alone.
extern bool opt_stdout;
extern bool opt_force;
extern bool opt_keep_original;
extern bool opt_robot;
/// Lower the settings to fit the memory limit instead of failing.
extern bool opt_auto_adjust;

/// A byte range of the uncompressed data (--range): from `begin` to one
/// before `end`, which is UINT64_MAX for "to the end".
struct range_request {
	uint64_t begin = 0;
	uint64_t end = UINT64_MAX;
	bool given = false;
};

/// The settings of the run beyond the option globals above: filled once by
/// the option parser, then only read, handed by const reference to the
/// per-file workers and by them to the modules that act on them. A new
/// option of this kind gets its field here, not a global or a setter.
struct run_settings {
	/// --block-size: uncompressed bytes in each block of .qk output; 0
	/// leaves the choice to the coder.
	uint64_t block_size = 0;
	/// --flush-timeout in milliseconds; 0 when off.
	uint64_t flush_timeout = 0;
	/// --single-stream: decode only the first stream of each input.
	bool single_stream = false;
	/// --ignore-check: do not verify the integrity check of .qk data.
	bool ignore_check = false;
	/// --salvage: recover what a damaged input holds; every source stays.
	bool salvage = false;
	/// --range: only these bytes of each file go out.
	range_request range;
	/// --no-sync: a source goes right after its output is closed, without
	/// waiting for the flush of a batch.
	bool no_sync = false;
	/// -r: walk the directories among the names.
	bool recursive = false;
	/// The threads that code and decode .qk data: those that --threads
	/// asks for, within what liblzma supports; 1 without the option, so
	/// that a plain run writes what it always did.
	uint32_t threads = 1;
};
