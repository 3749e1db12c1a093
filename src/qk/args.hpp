/// The invocation name, QK_DEFAULTS, QK_OPT and the command line turned into
/// the option globals and the list of files to process.
#pragma once

#include <cstddef>
#include <cstdio>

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

extern bool opt_stdout;
extern bool opt_force;
extern bool opt_keep_original;
extern bool opt_robot;

/// "(stdin)": standard input is recognised by this very pointer, never by
/// comparing text.
extern const char stdin_filename[];

/// Parses everything and, when compressing or using raw streams, builds the
/// filter chain. May end the process (help, version, errors).
void args_parse(arg_files* args, int argc, char** argv);
