// SPDX-License-Identifier: MIT
/// Number texts: the half of util that prints nothing and so can serve the
/// message module, which every other half of util reports through.
#pragma once

#include <cstddef>
#include <cstdint>

/// Bytes to mebibytes, rounded up.
uint64_t round_up_to_mib(uint64_t n);

/// Units of uint64_to_nicestr, each a factor of 1024 above the previous one.
enum nicestr_unit { NICESTR_B,
	NICESTR_KIB,
	NICESTR_MIB,
	NICESTR_GIB,
	NICESTR_TIB };

/// Formats value in decimal, with the locale's thousand separators where the
/// C library supports them, into text slot `slot` (0 to 3) and returns it.
/// The text is valid until the same slot is used again.
const char* uint64_to_str(uint64_t value, uint32_t slot);

/// Human-readable size ("9999 B", "9.8 KiB", with " (10000 B)" appended
/// when always_also_bytes is set and value >= 10000) in slot `slot`.
const char* uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
		bool always_also_bytes, uint32_t slot);

/// Appends formatted text at *pos with *left bytes of room. A piece that does
/// not fit sets *left to 0 so that every later piece is dropped; the buffer
/// always stays NUL-terminated.
void my_snprintf(char** pos, size_t* left, const char* fmt, ...)
		__attribute__((format(printf, 3, 4)));
