// SPDX-License-Identifier: MIT
/// The --list mode: the index of .qk files read from their end and printed.
#pragma once

#include <cstdio>

struct list_found;

/// Lists one file; failures are reported and show in the exit status.
void list_file(const char* filename);

/// Prints to `out` what the scan found in the file `name`, in the style
/// that --robot and the verbosity choose. With block details, the block
/// table ends before the first block that the scan could not read.
void list_print(FILE* out, const list_found* found, const char* name);

/// Prints the totals over the files listed (when due).
void list_totals();
