// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

#include <cstring>
#include <cwchar>

size_t portkit_mbstr_width(const char* str, size_t* bytes)
{
	const size_t len = strlen(str);
	if (bytes != nullptr)
		*bytes = len;

	mbstate_t state;
	memset(&state, 0, sizeof(state));

	size_t width = 0;
	size_t pos = 0;
	while (pos < len) {
		wchar_t wc;
		const size_t n = mbrtowc(&wc, str + pos, len - pos, &state);
		// 0, (size_t)-1 and (size_t)-2 are all errors here: a NUL cannot
		// occur before len, and the others are invalid or cut sequences.
		if (n == 0 || n > len)
			return SIZE_MAX;
		pos += n;

		const int w = wcwidth(wc);
		if (w < 0)
			return SIZE_MAX;
		width += static_cast<size_t>(w);
	}

	if (!mbsinit(&state))
		return SIZE_MAX;

	return width;
}
