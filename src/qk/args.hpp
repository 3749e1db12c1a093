// SPDX-License-Identifier: MIT
/// The invocation name, QK_DEFAULTS, QK_OPT and the command line turned into
/// the option globals, the run's settings and the list of files to process.
#pragma once

#include <cstddef>
#include <cstdio>

#include "qk/batch.hpp"
#include "qk/types.hpp"

/// The files to process: the command-line names, then an optional name list.
struct arg_files {
	/// Names after the options (the process's own strings).
	char** file_names;
	size_t file_count;
	/// Name of the --files/--files0 list, stdin_filename for standard input,
	/// null when there is no list.
	const char* names_file_name;
	FILE* names_file;
	/// '\n' for --files, '\0' for --files0.
	char names_delimiter;
};

/// Parses everything and, when compressing or using raw streams, builds the
/// filter chain; returns the run's settings. May end the process (help,
/// version, errors).
[[nodiscard]] run_settings args_parse(arg_files* args, int argc, char** argv);

/// Next non-empty name of the --files or --files0 list, or null when the
/// list is done, broken (after an error message) or the user aborted. The
/// name lives until the next call. While the list pauses, `waiting` ends
/// when it falls due.
const char* args_next_name(const arg_files* args, batch* waiting);
