// SPDX-License-Identifier: MIT
// Numeric option values: str_to_uint64 returns exactly the value that the
// text denotes when it lies in the range, and ends the program otherwise; a
// 32-bit value printed in option form parses back to itself. The input is
// the range's two ends (8 bytes each), then the text.

#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

namespace {

/// What the text means, computed independently: false for a text that is
/// not a number or does not fit in 64 bits.
bool reference_value(const char* text, uint64_t max, uint64_t* value)
{
	while (*text == ' ' || *text == '\t')
		++text;
	if (strcmp(text, "max") == 0) {
		*value = max;
		return true;
	}
	unsigned __int128 v = 0;
	if (*text < '0' || *text > '9')
		return false;
	for (; *text >= '0' && *text <= '9'; ++text) {
		v = v * 10 + static_cast<unsigned>(*text - '0');
		if (v > UINT64_MAX)
			return false;
	}
	if (*text != '\0') {
		unsigned shift;
		switch (*text) {
		case 'k':
		case 'K':
			shift = 10;
			break;
		case 'm':
		case 'M':
			shift = 20;
			break;
		case 'g':
		case 'G':
			shift = 30;
			break;
		default:
			return false;
		}
		const char* rest = text + 1;
		if (strcmp(rest, "") != 0 && strcmp(rest, "i") != 0 && strcmp(rest, "iB") != 0
				&& strcmp(rest, "B") != 0)
			return false;
		v <<= shift;
		if (v > UINT64_MAX)
			return false;
	}
	*value = static_cast<uint64_t>(v);
	return true;
}

uint64_t load64(const uint8_t* p)
{
	uint64_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 16)
		return 0;
	uint64_t min = load64(data);
	uint64_t max = load64(data + 8);
	if (min > max) {
		const uint64_t t = min;
		min = max;
		max = t;
	}
	const std::string text(reinterpret_cast<const char*>(data) + 16, size - 16);

	uint64_t expected = 0;
	const bool valid = reference_value(text.c_str(), max, &expected)
			&& expected >= min && expected <= max;

	fuzz_exit_allowed = true;
	try {
		const uint64_t value = str_to_uint64("fuzz", text.c_str(), min, max);
		fuzz_require(valid, "a value outside the range or a malformed text was accepted");
		fuzz_require(value == expected, "the value differs from what the text denotes");

		const uint32_t small = static_cast<uint32_t>(value);
		const std::string optstr = message_uint32_to_optstr(small);
		fuzz_require(str_to_uint64("fuzz", optstr.c_str(), 0, UINT32_MAX) == small,
				"a printed size does not parse back to itself");
		(void)uint64_to_str(value, 0);
		(void)uint64_to_nicestr(value, NICESTR_B, NICESTR_TIB, true, 1);
	} catch (const fuzz_exit& e) {
		fuzz_require(!valid, "a valid value was refused");
		fuzz_require(e.status == 1, "a refused value must end the program with status 1");
	}
	fuzz_exit_allowed = false;
	return 0;
}
