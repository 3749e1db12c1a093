// SPDX-License-Identifier: MIT
#include "qk/util_text.hpp"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t slot_size = 128;

// Each message that shows several numbers gives each its own slot, so the
// texts must survive until the message is printed.
char bufs[4][slot_size];

enum thousand_state { THOUSAND_UNKNOWN = 0,
	THOUSAND_WORKS = 1,
	THOUSAND_NONE = 2 };

thousand_state thousand = THOUSAND_UNKNOWN;

constexpr const char* unit_names[] = { "B", "KiB", "MiB", "GiB", "TiB" };

// Decided at the first use rather than at start-up, so that the probe sees
// the locale that main selected. A C library that does not know the
// grouping flag prints something other than "1" for "%'u".
void check_thousand_sep(uint32_t slot)
{
	if (thousand != THOUSAND_UNKNOWN)
		return;

	bufs[slot][0] = '\0';
	snprintf(bufs[slot], slot_size, "%'u", 1U);
	thousand = bufs[slot][0] == '1' ? THOUSAND_WORKS : THOUSAND_NONE;
}

} // namespace

uint64_t round_up_to_mib(uint64_t n)
{
	return (n >> 20) + ((n & ((UINT64_C(1) << 20) - 1)) != 0);
}

const char* uint64_to_str(uint64_t value, uint32_t slot)
{
	check_thousand_sep(slot);

	const unsigned long long v = value;
	if (thousand == THOUSAND_WORKS)
		snprintf(bufs[slot], slot_size, "%'llu", v);
	else
		snprintf(bufs[slot], slot_size, "%llu", v);

	return bufs[slot];
}

const char* uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
		bool always_also_bytes, uint32_t slot)
{
	check_thousand_sep(slot);

	char* pos = bufs[slot];
	size_t left = slot_size;
	const bool grouping = thousand == THOUSAND_WORKS;
	const unsigned long long v = value;

	int unit = NICESTR_B;
	if ((unit_min == NICESTR_B && value < 10000) || unit_max == NICESTR_B) {
		// Printed as a 64-bit number: with B as the largest unit the value
		// may well exceed the range of unsigned int.
		if (grouping)
			my_snprintf(&pos, &left, "%'llu", v);
		else
			my_snprintf(&pos, &left, "%llu", v);
	} else {
		// The first division always happens, so a scaled value is never
		// shown in B. 9999.9 is the largest value whose one-decimal text
		// still has at most four integer digits.
		double d = static_cast<double>(value);
		do {
			d /= 1024.0;
			++unit;
		} while (unit < unit_min || (d > 9999.9 && unit < unit_max));

		if (grouping)
			my_snprintf(&pos, &left, "%'.1f", d);
		else
			my_snprintf(&pos, &left, "%.1f", d);
	}

	my_snprintf(&pos, &left, " %s", unit_names[unit]);

	if (always_also_bytes && value >= 10000) {
		if (grouping)
			my_snprintf(&pos, &left, " (%'llu B)", v);
		else
			my_snprintf(&pos, &left, " (%llu B)", v);
	}

	return bufs[slot];
}

void my_snprintf(char** pos, size_t* left, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int len = vsnprintf(*pos, *left, fmt, ap);
	va_end(ap);

	// Once one piece was cut, the rest of the line is dropped as well, so
	// that a shortened line never shows later pieces without earlier ones.
	if (len < 0 || static_cast<size_t>(len) >= *left) {
		*left = 0;
	} else {
		*pos += len;
		*left -= static_cast<size_t>(len);
	}
}
