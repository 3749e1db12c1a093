// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

int portkit_mbstr_fw(const char* str, int columns_min)
{
	size_t len;
	const size_t width = portkit_mbstr_width(str, &len);
	if (width == SIZE_MAX)
		return -1;

	const size_t min = static_cast<size_t>(columns_min);
	if (width > min)
		return 0;
	// Padding adds one byte per missing column: 5 bytes in 4 columns with columns_min 6 give 7.
	if (width < min)
		len += min - width;
	return static_cast<int>(len);
}
