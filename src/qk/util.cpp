#include "qk/util.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qk/i18n.hpp"
#include "qk/message.hpp"

namespace {

constexpr size_t slot_size = 128;

// Each message that shows several numbers gives each its own slot, so the
// texts must survive until the message is printed.
char bufs[4][slot_size];

enum thousand_state { THOUSAND_UNKNOWN = 0, THOUSAND_WORKS = 1, THOUSAND_NONE = 2 };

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

[[noreturn]] void range_error(const char* name, uint64_t min, uint64_t max)
{
	message_fatal(_("Value of the option `%s' must be in the range [%llu, %llu]"), name,
			static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
}

// Returns the multiplier that `suffix` stands for, or 0 when it is not one
// of the accepted spellings.
uint64_t suffix_multiplier(const char* suffix)
{
	uint64_t multiplier;
	switch (suffix[0]) {
	case 'k':
	case 'K':
		multiplier = UINT64_C(1) << 10;
		break;
	case 'm':
	case 'M':
		multiplier = UINT64_C(1) << 20;
		break;
	case 'g':
	case 'G':
		multiplier = UINT64_C(1) << 30;
		break;
	default:
		return 0;
	}

	const char* rest = suffix + 1;
	if (strcmp(rest, "") == 0 || strcmp(rest, "i") == 0 || strcmp(rest, "iB") == 0
			|| strcmp(rest, "B") == 0)
		return multiplier;

	return 0;
}

} // namespace

void* xrealloc(void* ptr, size_t size)
{
	// realloc may answer a request for 0 bytes with null (having freed the
	// block); one byte keeps "never null" true without a bogus fatal error.
	if (size == 0)
		size = 1;

	void* p = realloc(ptr, size);
	if (p == nullptr)
		message_fatal("%s", strerror(errno));

	return p;
}

char* xstrdup(const char* str)
{
	const size_t size = strlen(str) + 1;
	return static_cast<char*>(memcpy(xrealloc(nullptr, size), str, size));
}

uint64_t str_to_uint64(const char* name, const char* value, uint64_t min, uint64_t max)
{
	while (*value == ' ' || *value == '\t')
		++value;

	if (strcmp(value, "max") == 0)
		return max;

	if (*value < '0' || *value > '9')
		message_fatal(_("%s: Value is not a non-negative decimal integer"), value);

	uint64_t result = 0;
	do {
		if (result > UINT64_MAX / 10)
			range_error(name, min, max);

		result *= 10;

		const uint64_t digit = static_cast<uint64_t>(*value - '0');
		if (result > UINT64_MAX - digit)
			range_error(name, min, max);

		result += digit;
		++value;
	} while (*value >= '0' && *value <= '9');

	if (*value != '\0') {
		const uint64_t multiplier = suffix_multiplier(value);
		if (multiplier == 0) {
			message(V_ERROR, _("%s: Invalid multiplier suffix"), value);
			message_fatal(_("Valid suffixes are `KiB' (2^10), `MiB' (2^20), "
					"and `GiB' (2^30)."));
		}

		if (result > UINT64_MAX / multiplier)
			range_error(name, min, max);

		result *= multiplier;
	}

	if (result < min || result > max)
		range_error(name, min, max);

	return result;
}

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

bool is_empty_filename(const char* filename)
{
	if (filename[0] == '\0') {
		message_error(_("Empty filename, skipping"));
		return true;
	}

	return false;
}

bool is_tty_stdin()
{
	const bool ret = isatty(STDIN_FILENO);
	if (ret)
		message_error(_("Compressed data cannot be read from a terminal"));

	return ret;
}

bool is_tty_stdout()
{
	const bool ret = isatty(STDOUT_FILENO);
	if (ret)
		message_error(_("Compressed data cannot be written to a terminal"));

	return ret;
}
