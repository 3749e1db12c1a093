// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

const char* portkit_progname = nullptr;

void portkit_progname_init(char** argv)
{
	// Only the pointer is kept, so argv[0] must outlive its use in diagnostics.
	portkit_progname = argv[0];
}
