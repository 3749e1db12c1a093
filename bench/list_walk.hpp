// SPDX-License-Identifier: MIT
/// The baseline of the list rows: liblzma walking the indexes of a file
/// that is already in memory, in this process, and the table that compares
/// qk -l and -lvv with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/// What a walk found, to check that it did the work.
struct walk_figures {
	uint64_t streams = 0;
	uint64_t blocks = 0;
	/// Header bytes of the blocks whose headers were decoded.
	uint64_t header_bytes = 0;
	/// Sum of the bytes of the checks read.
	uint64_t check_sum = 0;
};

/// Finds every stream of `file` from its end, decodes its footer, index and
/// header, joins the indexes in file order and goes over every stream and
/// block of the result; with `details` also decodes every block header and
/// reads every check. Returns the seconds it took, or -1 when liblzma
/// refuses the file.
double walk_indexes(const std::string& file, bool details, walk_figures* figures);

/// qk against the walk on one file.
struct list_walk_row {
	uint32_t streams = 0;
	std::string style;
	std::vector<double> qk;
	std::vector<double> walk;
	std::string error;
};

/// Prints the table, nothing when there are no rows.
void print_list_walk_table(const std::vector<list_walk_row>& rows, int runs, uint32_t procs);

} // namespace bench
