// SPDX-License-Identifier: MIT
/// Allocation that cannot fail, numeric option values, number texts and the
/// small guards about empty names and terminals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qk/util_text.hpp"

/// realloc that never returns null: on failure the program ends with a fatal
/// message carrying the system's error text.
void* xrealloc(void* ptr, size_t size);

/// Heap copy of str, owned by the caller; never null.
char* xstrdup(const char* str);

/// Parses an option value: optional blanks, then "max" or decimal digits with
/// an optional KiB/MiB/GiB multiplier. Returns only values within [min, max];
/// every invalid value ends the program with a fatal message that names
/// `name` in the range message.
uint64_t str_to_uint64(const char* name, const char* value, uint64_t min, uint64_t max);

/// True, after reporting "Empty filename, skipping" as an error, when the
/// name is empty.
bool is_empty_filename(const char* filename);

/// True, after reporting an error, when standard input is a terminal.
bool is_tty_stdin();

/// True, after reporting an error, when standard output is a terminal.
bool is_tty_stdout();
