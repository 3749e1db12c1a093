// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// Turns benchmark measurements into fixed-width tables on standard output. Each printing function
// returns early without rows; otherwise it prints a legend, a heading and a line per row, with a
// verdict worked out here from the figures. The timed tables first reduce their per-run samples
// with the statistics functions at the end. Verdicts go only into the text and are not returned.
// Nothing is kept between calls, so the tables can be printed in any order. A row with an error
// text fails whatever its figures are, except in the memory table, which leaves it out.
constexpr double mib = 1024.0 * 1024.0;
/// What qk may use beyond liblzma's coder.
constexpr uint64_t memory_slack = 4 << 20;

const char* verdict(bool pass)
{
	return pass ? "pass" : "FAIL";
}

// The peak comes in KiB and the limit is in bytes, so the peak is scaled first. With lib_mem at 10
// MiB the limit is 14 MiB: a peak of 13312 KiB is 13.0 MiB, shows a difference of 3.0 and passes.
// A peak of 0 counts as no measurement and fails, although it lies under the limit.
void print_memory_row(const std::string& name, long rss_kib, uint64_t lib_mem)
{
	const double rss = static_cast<double>(rss_kib) * 1024;
	const double limit = static_cast<double>(lib_mem + memory_slack);
	printf("%-36s %11.1f %11.1f %11.1f %11.1f  %s\n", name.c_str(), rss / mib,
			static_cast<double>(lib_mem) / mib, (rss - static_cast<double>(lib_mem)) / mib,
			limit / mib, verdict(rss_kib > 0 && rss <= limit));
}

} // namespace

// The verdict rests on the ratio of the elapsed times alone; processor time and spread only help
// to read it. Equal indexes in qk and base must belong to the same run, because median_ratio pairs
// them by index.
void print_timing_table(const std::vector<timing_row>& timing_rows, const report_context& ctx)
{
	if (timing_rows.empty())
		return;
	printf("\nThroughput: qk as a process against liblzma in this process (medians of %d runs)\n",
			ctx.runs);
	// None of the settings named here is read from ctx, so this text must be edited by hand when
	// the measuring changes.
	printf("  qk: spawned with LC_ALL=C, timed from spawn to wait4 (start-up included);\n"
	       "      compress: qk -N -k FILE (writes FILE.qk); decompress: qk -d -k FILE.qk\n"
	       "      (writes FILE, sparse by default); test: qk -t FILE.qk (no output).\n"
	       "  liblzma: compress: lzma_stream_encoder (same filters, CRC64), input already\n"
	       "      in memory, one lzma_code call into one buffer, then one write() of the\n"
	       "      result to a new file; decompress: lzma_stream_decoder (LZMA_CONCATENATED)\n"
	       "      reading FILE.qk in 1 MiB pieces, output into a 1 MiB buffer, each full\n"
	       "      buffer written to a new file; test: the same with the output discarded;\n"
	       "      sparse: the same, but all-zero 1 MiB buffers become a seek and the end\n"
	       "      an ftruncate.\n"
	       "  range: qk -dc --range=BEGIN,1MiB FILE.qk to /dev/null; liblzma: the index\n"
	       "      and the blocks that cover the range read with pread, each block decoded\n"
	       "      with lzma_block_buffer_decode (the file in the page cache).\n"
	       "  Inputs of the decompression rows were made by liblzma's multithreaded\n"
	       "      encoder with 1 MiB blocks, except \"stored\": one block of uncompressed\n"
	       "      LZMA2 chunks, as the encoder stores incompressible data; FILE.qk is in\n"
	       "      the page cache for both sides.\n"
	       "  ratio = median over the runs of liblzma time / qk time, each run's pair\n"
	       "      measured one after the other (qk throughput relative to liblzma's, less\n"
	       "      disturbed by load that comes and goes than a ratio of medians);\n"
	       "      pass or fail is decided on it. cpu = the same for processor time (user +\n"
	       "      system; qk's from wait4, liblzma's from getrusage): less disturbed by\n"
	       "      other load, and not counting start-up in the kernel's exec.\n"
	       "  spread = (slowest - fastest) / median of the noisier side: the noise of\n"
	       "      this machine, against which a ratio near its target is to be read.\n\n");
	// The widths repeat those of the row format below and must change with them; the spread column
	// is 5 digits plus the percent sign.
	printf("%-36s %6s %7s %7s %8s %8s %6s %6s %6s %6s  %s\n", "row", "MiB", "qk s", "lib s",
			"qk MiB/s", "lib MiB/s", "ratio", "target", "cpu", "spread", "result");
	for (const timing_row& r : timing_rows) {
		const double q = median(r.qk);
		const double b = median(r.base);
		// liblzma's time is on top, so more than 1 means that qk is faster: 2.0 s against 1.6 s
		// gives 1.25.
		const double ratio = median_ratio(r.base, r.qk);
		const bool pass = r.error.empty() && ratio >= r.target;
		const double spread = std::max(spread_of(r.qk), spread_of(r.base));
		const double cpu_ratio = median_ratio(r.base_cpu, r.qk_cpu);
		// A side without samples has a median of 0 and shows a throughput of 0 instead of dividing
		// by it. 100 MiB in 0.5 s shows 200.0.
		printf("%-36s %6.0f %7.3f %7.3f %8.1f %8.1f %6.3f %6.2f %6.3f %5.0f%%  %s%s%s\n",
				r.name.c_str(), r.bytes / mib, q, b, q > 0 ? r.bytes / mib / q : 0,
				b > 0 ? r.bytes / mib / b : 0, ratio, r.target, cpu_ratio, spread * 100,
				verdict(pass), r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

// Rows with an error or without a liblzma figure are skipped, not failed, so the heading can stand
// over fewer lines than there are rows.
void print_memory_table(const std::vector<timing_row>& timing_rows,
		const std::vector<mt_row>& mt_rows, const report_context& ctx)
{
	if (timing_rows.empty() && mt_rows.empty())
		return;
	// The 4 MiB in this text is memory_slack written out by hand; change both together.
	printf("\nPeak memory of qk: ru_maxrss from wait4, largest of all runs, against\n"
	       "liblzma's figure for the coder (compress: lzma_raw_encoder_memusage of the\n"
	       "chain, or lzma_stream_encoder_mt_memusage for %u threads; decompress and test:\n"
	       "the largest lzma_memusage of the baseline's decoder while it decodes).\n"
	       "Limit: figure + 4 MiB.\n"
	       "The spawn helper's own peak, %.1f MiB, is a floor under every qk figure\n"
	       "(the kernel counts the pre-exec address space).\n\n",
			ctx.procs, static_cast<double>(ctx.helper_kib) / 1024);
	printf("%-36s %11s %11s %11s %11s  %s\n", "row", "qk MiB", "liblzma MiB", "diff MiB",
			"limit MiB", "result");
	for (const timing_row& r : timing_rows)
		if (r.error.empty() && r.lib_mem > 0)
			print_memory_row(r.name, r.qk_rss_kib, r.lib_mem);
	// Threaded rows are judged by their -T0 run only, and the suffix says so.
	for (const mt_row& r : mt_rows)
		if (r.error.empty() && r.lib_mem > 0)
			print_memory_row(r.name + " -T0", r.t0_rss_kib, r.lib_mem);
}

// Checks that time grows linearly with the number of streams. From 1000 streams in 0.02 s to 10000
// in 0.15 s the growth is 7.50, which passes; 0.30 s would give 15.00 and fail.
void print_list_table(const std::vector<list_row>& list_rows, const report_context& ctx)
{
	if (list_rows.empty())
		return;
	printf("\nList: qk -l / qk --robot -l of one file of N streams (every second one\n"
	       "empty, the others one byte), standard output to a file; medians of %d runs.\n"
	       "growth = fastest time / fastest time of the row with a tenth of the\n"
	       "streams (the fastest run is the one least disturbed by other load); linear\n"
	       "(pass) when at most 12.5 (10 x 1.25): start-up makes it less than 10.\n\n",
			ctx.runs);
	printf("%-12s %-11s %9s %9s %11s %8s  %s\n", "streams", "style", "qk s", "fastest",
			"us/stream", "growth", "result");
	for (const list_row& r : list_rows) {
		const double t = median(r.qk);
		double growth = 0;
		// The whole list is searched, so rows may come in any order; if several match, the last
		// one counts. Without a match growth stays 0.
		for (const list_row& p : list_rows)
			if (p.style == r.style && p.streams * 10 == r.streams && !p.qk.empty())
				growth = fastest(r.qk) / fastest(p.qk);
		// A growth of 0 means there was nothing to compare with, so the smallest row of a style
		// passes if it has samples and no error. The bound of 12.5 is repeated in the legend.
		const bool pass = r.error.empty() && !r.qk.empty() && (growth == 0 || growth <= 12.5);
		char growth_text[32] = "-";
		if (growth > 0)
			snprintf(growth_text, sizeof(growth_text), "%.2f", growth);
		printf("%-12u %-11s %9.3f %9.3f %11.2f %8s  %s%s%s\n", r.streams, r.style.c_str(), t,
				fastest(r.qk), t * 1e6 / r.streams, growth_text, verdict(pass),
				r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

// Only the speedup of -T0 over -T1 decides the verdict; the liblzma columns are there for
// comparison.
void print_mt_table(const std::vector<mt_row>& mt_rows, const report_context& ctx)
{
	if (mt_rows.empty())
		return;
	// The legend takes the input size and the number of runs from the first row, so all rows
	// should share them.
	const mt_row& first = mt_rows[0];
	printf("\nThreads: qk -T1 against qk -T0 (%u processors) on %.0f MiB of text at\n"
	       "preset %u, then decompression (-d -T1 / -d -T0) of what -T0 made; medians\n"
	       "of %d runs (speedup and -T0/lib: medians of each run's ratio). Target:\n"
	       "speedup >= 0.7 x N, N = min(processors, 8); the input\n"
	       "has %u blocks of liblzma's default size for the multithreaded encoder\n"
	       "(3 dictionaries = %.0f MiB). blocks = blocks in the -T0 output, from its\n"
	       "index (1: qk did not use the multithreaded encoder).\n"
	       "liblzma: lzma_stream_encoder_mt / lzma_stream_decoder_mt with %u threads in\n"
	       "this process, input in memory, output as in the throughput table.\n%s\n",
			ctx.procs, first.bytes / mib, ctx.mt_preset, static_cast<int>(first.t1.size()),
			ctx.mt_input_blocks, ctx.mt_block_bytes / mib, ctx.procs,
			ctx.mt_preset == 6 ? "" : "Quick mode uses this preset to fit in its minute; the target is for\n"
						  "preset 6, which the full run measures.\n");
	printf("%-26s %8s %8s %8s %7s %3s %7s %7s %8s  %s\n", "row", "-T1 s", "-T0 s", "speedup",
			"target", "N", "blocks", "lib s", "-T0/lib", "result");
	for (const mt_row& r : mt_rows) {
		const double t1 = median(r.t1);
		const double t0 = median(r.t0);
		const double b = median(r.base);
		const double speedup = median_ratio(r.t1, r.t0);
		// The factor is repeated in the legend. Eight threads need a speedup of 5.6, two need 1.4.
		// With n at least 1 the target is above 0, so a row without samples, whose speedup is 0,
		// fails.
		const double target = 0.7 * r.n;
		const bool pass = r.error.empty() && speedup >= target;
		printf("%-26s %8.3f %8.3f %8.2f %7.2f %3u %7u %7.3f %8.3f  %s%s%s\n", r.name.c_str(), t1,
				t0, speedup, target, r.n, r.blocks, b, median_ratio(r.base, r.t0), verdict(pass),
				r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

// Speed is reference time over subject time, so 0.5 means that the subject took twice as long. The
// output size is a second condition for rows that set a tolerance.
void print_versus_table(const std::vector<versus_row>& rows, const report_context& ctx)
{
	if (rows.empty())
		return;
	printf("\nThreads against qk itself (%u processors): each row times a subject and a\n"
	       "reference command on the same input, alternated, with every processor\n"
	       "allowed; speed = median over the runs of reference time / subject time.\n"
	       "  pipe rows: qk -dc -T0 reading a FIFO that this process fills, against\n"
	       "      qk -dc -T0 FILE; output to /dev/null; the file was made by liblzma's\n"
	       "      multithreaded encoder with 1 MiB blocks.\n"
	       "  -T1 rows: qk -P -TN -k FILE against qk -P -T1 -k FILE, N = min(processors,\n"
	       "      8), no --block-size (qk's own block size for N threads); size = -TN\n"
	       "      output / -T1 output - 1. The targets are for preset 6; quick mode\n"
	       "      uses preset 1 to fit in its minutes. In full mode, a first run\n"
	       "      below half the target ends the row.\n\n",
			ctx.procs);
	printf("%-36s %5s %8s %8s %6s %6s %7s %6s %4s  %s\n", "row", "MiB", "subj s", "ref s",
			"speed", "target", "size", "limit", "runs", "result");
	for (const versus_row& r : rows) {
		const double speed = median_ratio(r.reference_s, r.subject_s);
		// The test for samples matters when the target is 0, which the speed of 0 of an empty row
		// would meet.
		bool pass = r.error.empty() && !r.subject_s.empty() && speed >= r.target;
		char size_text[16] = "-";
		char limit_text[16] = "-";
		// Rows without a tolerance keep the dashes. 1030 bytes against 1000 is a growth of 0.03,
		// shown as +3.0%, and meets a tolerance of 0.05, shown as 5%.
		if (r.size_tolerance > 0) {
			const double growth = r.reference_size > 0
					? static_cast<double>(r.subject_size) / static_cast<double>(r.reference_size) - 1
					: 0;
			snprintf(size_text, sizeof(size_text), "%+.1f%%", growth * 100);
			snprintf(limit_text, sizeof(limit_text), "%.0f%%", r.size_tolerance * 100);
			// Without a reference size growth was set to 0 and would meet the limit, so the size
			// is tested again here.
			pass = pass && r.reference_size > 0 && growth <= r.size_tolerance;
		}
		// The runs column shows the shorter side, which is the number of pairs median_ratio can
		// look at.
		printf("%-36s %5.0f %8.3f %8.3f %6.3f %6.3f %7s %6s %4zu  %s%s%s\n", r.name.c_str(),
				r.bytes / mib, median(r.subject_s), median(r.reference_s), speed, r.target,
				size_text, limit_text, std::min(r.subject_s.size(), r.reference_s.size()),
				verdict(pass), r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

// Less is better here: the median must be strictly below the target, while the slowest run is only
// shown. Stops of 0.2, 0.3 and 1.4 s pass a target of 1.0 with a median of 0.300.
void print_stop_table(const std::vector<stop_row>& rows, const report_context& ctx)
{
	if (rows.empty())
		return;
	printf("\nStopping on SIGINT (%u processors): qk -T0 -N -k FILE on a large text file,\n"
	       "output to FILE.qk; SIGINT once FILE.qk is not empty or 1.5 s after the start,\n"
	       "whichever comes first; time from the signal to the exit (wait4 in the spawn\n"
	       "helper), median of the runs. Each run must end by SIGINT with FILE.qk removed\n"
	       "and FILE kept; a run still going a few seconds after the signal is killed\n"
	       "and ends the row.\n\n",
			ctx.procs);
	printf("%-36s %8s %8s %6s %6s  %s\n", "row", "median s", "max s", "target", "runs",
			"result");
	for (const stop_row& r : rows) {
		const double t = median(r.stop_s);
		const double worst = r.stop_s.empty() ? 0
						      : *std::max_element(r.stop_s.begin(), r.stop_s.end());
		const bool pass = r.error.empty() && !r.stop_s.empty() && t < r.target;
		// The dashes tell a row without runs from one that stopped in 0.000 s, since the median is
		// 0 for both.
		char median_text[16] = "-";
		char worst_text[16] = "-";
		if (!r.stop_s.empty()) {
			snprintf(median_text, sizeof(median_text), "%.3f", t);
			snprintf(worst_text, sizeof(worst_text), "%.3f", worst);
		}
		printf("%-36s %8s %8s %6.2f %6zu  %s%s%s\n", r.name.c_str(), median_text, worst_text,
				r.target, r.stop_s.size(), verdict(pass), r.error.empty() ? "" : ": ",
				r.error.c_str());
	}
}

void print_peak_table(const std::vector<peak_row>& rows, const report_context& ctx)
{
	if (rows.empty())
		return;
	printf("\nPeak memory of threaded decoding (%u processors): ru_maxrss from wait4,\n"
	       "largest of all runs, of qk -dc -T0 against liblzma's threaded decoder\n"
	       "(lzma_stream_decoder_mt, %u threads) decoding the same file in a process of\n"
	       "its own (qkbench started by the same spawn helper: the same floor under both\n"
	       "figures). Target: qk not above liblzma's process.\n\n",
			ctx.procs, ctx.procs);
	printf("%-36s %11s %11s %11s  %s\n", "row", "qk MiB", "liblzma MiB", "diff MiB", "result");
	for (const peak_row& r : rows) {
		// Both peaks must be present, because a qk figure left at 0 would otherwise win. Equal
		// figures pass; there is no slack.
		const bool pass = r.error.empty() && r.qk_kib > 0 && r.base_kib > 0
				&& r.qk_kib <= r.base_kib;
		printf("%-36s %11.1f %11.1f %11.1f  %s%s%s\n", r.name.c_str(), r.qk_kib / 1024.0,
				r.base_kib / 1024.0, (r.qk_kib - r.base_kib) / 1024.0, verdict(pass),
				r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

// Uses versus_row with -r as the subject and --files0 as the reference. Here bytes carries the
// number of files, and the size fields are ignored.
void print_tree_table(const std::vector<versus_row>& rows, const report_context& ctx)
{
	if (rows.empty())
		return;
	printf("\nTrees (%u processors, %s): qk -r DIR against qk --files0=LIST, LIST holding\n"
	       "the same files in the walk's order, alternated; speed = median over the runs\n"
	       "of --files0 time / -r time; target: -r within 1.1 x the time of --files0.\n"
	       "  test: qk -t on a tree of .qk files only; compress: qk -1 --no-sync in\n"
	       "      place, the tree written again before every run.\n\n",
			ctx.procs, ctx.fs.c_str());
	printf("%-36s %7s %8s %8s %6s %6s %4s  %s\n", "row", "files", "-r s", "list s", "speed",
			"target", "runs", "result");
	for (const versus_row& r : rows) {
		// The legend's limit of 1.1 times the reference time corresponds to a speed of 1 / 1.1,
		// about 0.91.
		const double speed = median_ratio(r.reference_s, r.subject_s);
		const bool pass = r.error.empty() && !r.subject_s.empty() && speed >= r.target;
		// The cast is needed for %llu, as uint64_t is a different type on some platforms.
		printf("%-36s %7llu %8.3f %8.3f %6.2f %6.2f %4zu  %s%s%s\n", r.name.c_str(),
				static_cast<unsigned long long>(r.bytes), median(r.subject_s),
				median(r.reference_s), speed, r.target,
				std::min(r.subject_s.size(), r.reference_s.size()), verdict(pass),
				r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

void print_fit_table(const std::vector<fit_row>& rows, const report_context& ctx)
{
	if (rows.empty())
		return;
	// The allowance is printed from memory_slack, so this legend follows a change of the constant.
	printf("\nThreads that fit (%u of %u processors usable): qk -T0 -vv -k FILE started\n"
	       "through taskset on two processors; threads = what its -vv line says; peak =\n"
	       "ru_maxrss from wait4; plan = lzma_stream_encoder_mt_memusage for two threads\n"
	       "with the blocks qk cuts; target: two threads, peak within plan + %.0f MiB.\n"
	       "The same run on every usable processor is shown beside it.\n\n",
			ctx.procs, ctx.online, static_cast<double>(memory_slack) / mib);
	printf("%-30s %7s %8s %8s %8s %9s %8s  %s\n", "row", "threads", "peak MiB", "plan MiB",
			"limit", "all thr.", "all MiB", "result");
	for (const fit_row& r : rows) {
		const double limit = static_cast<double>(r.plan_bytes + memory_slack);
		// The thread count must match exactly: a run with fewer threads could stay under the limit
		// without showing that the wanted number fits. A plan of 100 MiB allows a peak of 104 MiB.
		// The figures for all processors play no part.
		const bool pass = r.error.empty() && r.threads_seen == r.threads_wanted && r.qk_kib > 0
				&& static_cast<double>(r.qk_kib) * 1024 <= limit;
		printf("%-30s %7u %8.1f %8.1f %8.1f %9u %8.1f  %s%s%s\n", r.name.c_str(),
				r.threads_seen, r.qk_kib / 1024.0, static_cast<double>(r.plan_bytes) / mib,
				limit / mib, r.all_threads, r.all_kib / 1024.0, verdict(pass),
				r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

// Takes its argument by value because it sorts it, which leaves the caller's samples in run order
// for the pairing in median_ratio. An even count gives the mean of the middle two: 1, 2, 3, 4
// gives 2.5.
double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const size_t m = v.size() / 2;
	return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Divides run by run before taking the median, which differs from a ratio of medians: 2, 4, 9 over
// 1, 4, 3 gives 2, 1, 3 and so 2, whereas the medians 4 and 3 would give 1.33. Surplus values of
// the longer side are ignored, and pairs with a denominator of 0 are dropped.
double median_ratio(const std::vector<double>& num, const std::vector<double>& den)
{
	std::vector<double> ratios;
	for (size_t i = 0; i < num.size() && i < den.size(); ++i)
		if (den[i] > 0)
			ratios.push_back(num[i] / den[i]);
	return median(ratios);
}

std::string samples(const std::vector<double>& v)
{
	std::string text;
	char buf[32];
	for (double t : v) {
		snprintf(buf, sizeof(buf), " %.4f", t);
		text += buf;
	}
	return text;
}

double fastest(const std::vector<double>& v)
{
	return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Samples of 1.0, 1.1 and 1.2 give 0.2 / 1.1, about 0.18, which the throughput table shows as 18%.
// The samples must be positive, since their median is the divisor.
double spread_of(const std::vector<double>& v)
{
	if (v.size() < 2)
		return 0;
	const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
	return (*hi - *lo) / median(v);
}

} // namespace bench
