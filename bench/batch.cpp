// SPDX-License-Identifier: MIT
#include "batch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "report.hpp"

namespace bench {

namespace {

// Shared by both tables: `first` and `second` head the columns for the durable and no_sync times,
// whatever the caller lets those stand for.
void print_rows(const std::vector<batch_row>& rows, const char* first, const char* second)
{
	printf("%-24s %10s %10s %6s %6s %4s  %s\n", "row", first, second, "ratio", "target", "runs",
			"result");
	for (const batch_row& r : rows) {
		// The ratio comes from the paired runs, not from the two medians printed beside it, so
		// dividing those columns need not give the same figure.
		const double ratio = median_ratio(r.durable, r.no_sync);
		// A row without times fails even when no error was recorded, and a ratio equal to the
		// target passes.
		const bool pass = r.error.empty() && !r.durable.empty() && ratio <= r.target;
		// The run count is the shorter of the two lists, so a row cut short on one side does not
		// claim more runs than it has pairs.
		printf("%-24s %10.3f %10.3f %6.2f %6.2f %4zu  %s%s%s\n", r.name.c_str(), median(r.durable),
				median(r.no_sync), ratio, r.target, std::min(r.durable.size(), r.no_sync.size()),
				pass ? "pass" : "FAIL", r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

} // namespace

void print_batch_table(const std::vector<batch_row>& rows, int runs, uint32_t procs,
		size_t files, size_t file_bytes, const std::string& fs)
{
	if (rows.empty())
		return;
	printf("\nFiles replaced in place (%u processors, %s): qk -1 on %zu files of %zu\n"
	       "bytes given on one command line, then qk -d on their outputs; the durable\n"
	       "default against --no-sync, alternated, %d runs; inputs on disk (flushed\n"
	       "before the run) or fresh (written just before it); ratio = median over\n"
	       "the runs of durable time / --no-sync time, at most the target.\n\n",
			procs, fs.c_str(), files, file_bytes, runs);
	// The printed ratio is first column over second, so the headings must keep this order.
	print_rows(rows, "durable s", "no-sync s");
}

void print_against_table(const std::vector<batch_row>& rows, const std::string& other, int runs,
		uint32_t procs, size_t files, size_t file_bytes, const std::string& fs)
{
	if (rows.empty())
		return;
	printf("\nThis build against %s (%u processors, %s): the same runs\n"
	       "with --no-sync on %zu files of %zu bytes, inputs on disk, alternated, %d\n"
	       "runs; ratio = median over the runs of this time / the other's.\n\n",
			other.c_str(), procs, fs.c_str(), files, file_bytes, runs);
	// Each row's own target still decides pass or FAIL here, though the text above does not
	// mention it.
	print_rows(rows, "this s", "other s");
}

} // namespace bench
