// SPDX-License-Identifier: MIT
/// The types every module shares, and the settings that the option parser
/// fills once before the first file and that are only read afterwards (a
/// module that needs other rules for one call takes them as a parameter).
#pragma once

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
/// Walk the directories among the names (-r).
extern bool opt_recursive;
extern bool opt_robot;
/// Lower the settings to fit the memory limit instead of failing.
extern bool opt_auto_adjust;
