// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

const char stdin_filename[] = "(stdin)";
