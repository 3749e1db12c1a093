// SPDX-License-Identifier: MIT
/// The results of the benchmark and the tables that show them against the
/// targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/// One qk command against one baseline, both timed on the same input.
struct timing_row {
	std::string name;
	uint64_t bytes = 0;
	double target = 0;
	std::vector<double> qk;
	std::vector<double> base;
	/// Processor time (user + system) of the same runs.
	std::vector<double> qk_cpu;
	std::vector<double> base_cpu;
	long qk_rss_kib = 0;
	/// liblzma's figure for the memory of the coder; 0 when there is none.
	uint64_t lib_mem = 0;
	std::string error;
};

struct list_row {
	uint32_t streams = 0;
	std::string style;
	std::vector<double> qk;
	std::string error;
};

struct mt_row {
	std::string name;
	uint64_t bytes = 0;
	std::vector<double> t1;
	std::vector<double> t0;
	std::vector<double> base;
	uint32_t blocks = 0;
	uint32_t n = 1;
	long t0_rss_kib = 0;
	uint64_t lib_mem = 0;
	std::string error;
};

/// Two qk commands on the same input, alternated: how much of the
/// reference's speed the subject reaches, and optionally how much larger
/// its output is.
struct versus_row {
	std::string name;
	std::string subject;
	std::string reference;
	uint64_t bytes = 0;
	std::vector<double> subject_s;
	std::vector<double> reference_s;
	/// Minimum of the median of reference time / subject time.
	double target = 0;
	/// Output sizes; a tolerance of 0 means no size target.
	uint64_t subject_size = 0;
	uint64_t reference_size = 0;
	double size_tolerance = 0;
	std::string error;
};

/// Time from SIGINT to the exit of a qk run, one value per run.
struct stop_row {
	std::string name;
	std::vector<double> stop_s;
	/// Maximum of the median.
	double target = 1.0;
	std::string error;
};

/// Peak memory of qk against liblzma doing the same in a process of its own.
struct peak_row {
	std::string name;
	long qk_kib = 0;
	long base_kib = 0;
	std::string error;
};

/// Threads and peak memory of qk -T0 under a restricted affinity mask.
struct fit_row {
	std::string name;
	uint32_t threads_wanted = 0;
	uint32_t threads_seen = 0;
	long qk_kib = 0;
	/// What liblzma plans for the wanted threads.
	uint64_t plan_bytes = 0;
	/// The same run with every processor allowed, for comparison.
	uint32_t all_threads = 0;
	long all_kib = 0;
	std::string error;
};

/// What the tables say about how the rows were measured.
struct report_context {
	int runs = 0;
	/// The processors this benchmark may use, and those online.
	uint32_t procs = 1;
	uint32_t online = 1;
	/// The file system of the work files.
	std::string fs;
	/// Peak memory of the spawn helper, the floor under every qk figure.
	long helper_kib = 0;
	uint32_t mt_preset = 6;
	uint32_t mt_input_blocks = 0;
	double mt_block_bytes = 0;
};

/// Median; 0 for no values.
double median(std::vector<double> v);
/// Median of num[i] / den[i] over the runs both have; 0 for none.
double median_ratio(const std::vector<double>& num, const std::vector<double>& den);
/// Smallest value; 0 for no values.
double fastest(const std::vector<double>& v);
/// (slowest - fastest) / median; 0 for fewer than two values.
double spread_of(const std::vector<double>& v);
/// The values as text, for --verbose.
std::string samples(const std::vector<double>& v);

// Each prints its table to standard output, nothing when it has no rows.
void print_timing_table(const std::vector<timing_row>& rows, const report_context& ctx);
void print_memory_table(const std::vector<timing_row>& rows, const std::vector<mt_row>& mt_rows,
		const report_context& ctx);
void print_list_table(const std::vector<list_row>& rows, const report_context& ctx);
void print_mt_table(const std::vector<mt_row>& rows, const report_context& ctx);
void print_versus_table(const std::vector<versus_row>& rows, const report_context& ctx);
void print_stop_table(const std::vector<stop_row>& rows, const report_context& ctx);
void print_peak_table(const std::vector<peak_row>& rows, const report_context& ctx);
void print_tree_table(const std::vector<versus_row>& rows, const report_context& ctx);
void print_fit_table(const std::vector<fit_row>& rows, const report_context& ctx);

} // namespace bench
