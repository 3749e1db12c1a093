// SPDX-License-Identifier: MIT
/// The rows of files replaced in place by the thousand: qk's durable
/// default against --no-sync, and the table that compares them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/// One direction (compress or decompress) over all the files.
struct batch_row {
	std::string name;
	std::vector<double> durable;
	std::vector<double> no_sync;
	/// Maximum of the median of durable time / --no-sync time.
	double target = 0;
	std::string error;
};

/// Prints the table, nothing when there are no rows.
void print_batch_table(const std::vector<batch_row>& rows, int runs, uint32_t procs,
		size_t files, size_t file_bytes, const std::string& fs);

/// Prints the table of this build against the build `other` (the rows'
/// `durable` are this build's times, `no_sync` the other's), nothing when
/// there are no rows.
void print_against_table(const std::vector<batch_row>& rows, const std::string& other, int runs,
		uint32_t procs, size_t files, size_t file_bytes, const std::string& fs);

} // namespace bench
