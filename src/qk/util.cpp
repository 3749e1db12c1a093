// SPDX-License-Identifier: MIT
#include "qk/util.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qk/i18n.hpp"
#include "qk/message.hpp"

namespace {

// Turns option text into bounded 64-bit numbers and wraps allocation and terminal checks so that
// callers need little error handling of their own. An option value runs through str_to_uint64 and,
// when text follows the digits, suffix_multiplier; bad input leaves through message_fatal,
// directly or by way of range_error, so no invalid number is returned. The guards at the end
// report an error but come back with true, which leaves the next step to the caller.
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
	// The first letter may have either case, but the tail must match exactly: "k", "Ki", "KiB" and
	// "KB" all give 1024, while "kib" gives 0.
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
		// Both overflow tests come before the arithmetic they protect. For 18446744073709551615
		// the first 19 digits equal UINT64_MAX / 10 and pass; after the multiplication a last
		// digit of 5 still fits, and 6 is refused.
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

		// 17179869183GiB passes here; one more would be 2^64 and wrap to 0.
		if (result > UINT64_MAX / multiplier)
			range_error(name, min, max);

		result *= multiplier;
	}

	// Compared after scaling, so min and max are in final units, not in those of the suffix.
	if (result < min || result > max)
		range_error(name, min, max);

	return result;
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
