/// The --list mode: the index of .qk files read from their end and printed.
#pragma once

/// Lists one file; failures are reported and show in the exit status.
void list_file(const char* filename);

/// Prints the totals over the files listed (when due).
void list_totals();
