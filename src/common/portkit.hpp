// SPDX-License-Identifier: MIT
/// Portability helpers shared by all programs of the package. Each helper
/// lives in its own source file and is compiled into the programs that use it.
#pragma once

#include <cstddef>
#include <cstdint>

/// Program name used as the prefix of diagnostics; null until
/// portkit_progname_init runs. Not a copy: it points into argv.
extern const char* portkit_progname;

/// Remembers argv[0] unchanged (a leading directory stays) as the program name.
void portkit_progname_init(char** argv);

/// Sets the locale from the environment and binds the message catalogue of
/// `domain`: from $QK_LOCALEDIR when set, else from the locale directory
/// beside the running program's own directory as the install lays it out
/// (argv0 finds the program where /proc does not), else from the configured
/// locale directory. Never fails; without a catalogue the texts stay English.
void portkit_nls_init(const char* domain, const char* argv0);

/// Makes sure descriptors 0, 1 and 2 are open, filling closed ones with
/// /dev/null (0 write-only, 1 and 2 read-only, so that using them fails).
/// Ends the process silently with err_status when that is impossible.
void portkit_open_stdxxx(int err_status);

/// Ends the process. Unless status already equals err_status, checks that
/// standard output and then standard error were written and closed without
/// error; a failure turns the status into err_status and, for standard output
/// only and only when show_error is true, is reported on standard error.
[[noreturn]] void portkit_exit(int status, int err_status, bool show_error);

/// Number of processors online, or 0 when it cannot be determined.
uint32_t portkit_cpucores();

/// Terminal columns that str occupies in the current locale, or SIZE_MAX for
/// invalid or incomplete sequences and non-printable characters. Stores the
/// length in bytes through bytes unless it is null (also on failure).
size_t portkit_mbstr_width(const char* str, size_t* bytes);

/// Field width in bytes for a "%*s" conversion so that str fills at least
/// columns_min columns: 0 when it is already wider, -1 when it cannot be
/// measured.
int portkit_mbstr_fw(const char* str, int columns_min);

/// "(stdin)", the name that stands for standard input wherever a file name is
/// expected. Standard input is recognised by this very pointer, never by
/// comparing text.
extern const char stdin_filename[];
