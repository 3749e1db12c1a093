// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

#include <unistd.h>

uint32_t portkit_cpucores()
{
	const long n = sysconf(_SC_NPROCESSORS_ONLN);
	// The signed comparison catches sysconf's -1 before the cast could turn it into a huge count.
	return n >= 1 ? static_cast<uint32_t>(n) : 0;
}
