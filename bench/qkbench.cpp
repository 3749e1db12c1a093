// SPDX-License-Identifier: MIT
/// qkbench: measures qk end to end against the same work done by liblzma in
/// one process, alternating the two, and prints medians, ratios against the
/// targets and peak memory.

#include <fcntl.h>
#include <lzma.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "baseline.hpp"
#include "batch.hpp"
#include "corpus.hpp"
#include "list_walk.hpp"
#include "report.hpp"
#include "spawn.hpp"

namespace {

using bench::list_row;
using bench::median;
using bench::median_ratio;
using bench::mt_row;
using bench::peak_row;
using bench::sink;
using bench::stop_row;
using bench::timing_row;
using bench::versus_row;

constexpr double mib = 1024.0 * 1024.0;

struct config {
	std::string qk;
	/// This program, for the baseline that runs in a process of its own.
	std::string self;
	bool quick = false;
	int runs = 0;
	std::string dir;
	bool keep = false;
	bool verbose = false;
	std::set<std::string> only;
	/// The processors this benchmark may run on, and those online.
	uint32_t procs = 1;
	uint32_t online = 1;
	/// Processor of the single-threaded rows, for qk and liblzma alike;
	/// -1: wherever the scheduler likes.
	int cpu = -2;
	/// Another build of qk, whose --no-sync batch runs are timed against
	/// this one's (--against).
	std::string against;
};

/// Input sizes of one mode, chosen for this kind of machine: about a second
/// for every qk run in quick mode.
struct sizes {
	size_t text_fast; ///< compression at preset 1
	size_t text_slow; ///< compression at presets 6 and 9
	size_t binary;    ///< compression with the branch filter
	size_t random;    ///< compression of incompressible data
	size_t dec_text;  ///< decompression inputs
	size_t dec_binary;
	size_t dec_random;
	uint64_t zeros;     ///< the sparse row
	uint32_t mt_preset; ///< preset of the thread rows
	int mt_runs;
	std::vector<uint32_t> list_streams;
};

const sizes quick_sizes = { 4u << 20, 1u << 20, 1u << 20, 1u << 20, 16u << 20, 8u << 20,
	256u << 20, uint64_t { 256 } << 20, 1, 3, { 1000, 10000, 100000 } };
const sizes full_sizes = { 16u << 20, 4u << 20, 4u << 20, 4u << 20, 64u << 20, 32u << 20,
	512u << 20, uint64_t { 1024 } << 20, 6, 3, { 1000, 10000, 100000 } };

/// Inputs of the thread-target rows, which compare qk with itself.
struct thread_sizes {
	size_t pipe_text;   ///< text of the file decoded from a pipe and by name
	size_t scaling_max; ///< largest input of scaling_targets measured
	uint32_t scaling_preset;
	int scaling_runs;
	size_t stop_text; ///< the input that SIGINT interrupts
	int stop_runs;
	double stop_patience; ///< seconds from SIGINT to the kill of a run
};

// Quick mode compresses at preset 1, like the other thread rows: one run
// at preset 6 of 16 MiB with one thread takes half a minute.
const thread_sizes quick_thread_sizes = { 16u << 20, 16u << 20, 1, 2, 256u << 20, 2, 3.0 };
const thread_sizes full_thread_sizes = { 64u << 20, 64u << 20, 6, 3, 256u << 20, 3, 5.0 };

/// Compression with N threads against one, N = min(processors, 8): the
/// speed to reach, per thread, and the largest growth of the output.
struct scaling_target {
	size_t bytes;
	double per_thread;
	double size_tolerance;
	/// At most; one run of 64 MiB with one thread at preset 6 takes one to
	/// two minutes.
	int runs;
};

constexpr scaling_target scaling_targets[] = {
	{ 64u << 20, 0.6, 0.03, 2 },
	{ 16u << 20, 0.3, 0.05, 3 },
};

/// Stored data decodes at memory speed, where qk's own buffering shows:
/// it may take at most 1.25 times liblzma's time.
constexpr double stored_target = 1 / 1.25;

/// Blocks of the decompression inputs, which liblzma's multithreaded
/// encoder makes in a few seconds; decoding speed hardly depends on it.
constexpr uint64_t fixture_block = 1 << 20;

config cfg;
/// Where qk and the baseline run now: cfg.cpu, or -1 in the thread rows.
int active_cpu = -1;
std::vector<timing_row> timing_rows;
std::vector<list_row> list_rows;
std::vector<bench::list_walk_row> list_walk_rows;
std::vector<mt_row> mt_rows;
std::vector<versus_row> versus_rows;
std::vector<stop_row> stop_rows;
std::vector<peak_row> peak_rows;
std::vector<versus_row> tree_rows;
std::vector<bench::fit_row> fit_rows;
std::vector<bench::batch_row> batch_rows;
std::vector<bench::batch_row> against_rows;
uint32_t mt_preset = 6;
uint32_t mt_input_blocks = 0;
double mt_block_bytes = 0;

[[noreturn]] void die(const std::string& text)
{
	fprintf(stderr, "qkbench: %s\n", text.c_str());
	exit(1);
}

/// A line on standard error about what is being done, with the time since
/// the start, so that a slow phase is easy to spot.
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void progress(const char* format, ...)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const double t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
	static const double start = t;
	fprintf(stderr, "[%6.1f s] ", t - start);
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

std::string path(const std::string& name)
{
	return cfg.dir + "/" + name;
}

void remove_file(const std::string& p)
{
	if (unlink(p.c_str()) != 0 && errno != ENOENT)
		die("cannot remove " + p + ": " + strerror(errno));
}

/// Inputs stay for a look with --keep; outputs always go.
void keep_or_remove(const std::string& p)
{
	if (!cfg.keep)
		remove_file(p);
}

void write_file(const std::string& p, const std::string& data)
{
	std::ofstream f(p, std::ios::binary | std::ios::trunc);
	f.write(data.data(), static_cast<std::streamsize>(data.size()));
	if (!f.flush())
		die("cannot write " + p);
}

bool read_file(const std::string& p, std::string* data)
{
	std::ifstream f(p, std::ios::binary);
	if (!f)
		return false;
	std::ostringstream s;
	s << f.rdbuf();
	*data = s.str();
	return true;
}

void pin(int cpu)
{
	active_cpu = cpu;
	bench::pin_to(cpu);
}

/// While it exists, this process may use every processor: for building
/// inputs with liblzma's threads.
struct unpinned {
	int saved = active_cpu;
	unpinned()
	{
		pin(-1);
	}
	~unpinned()
	{
		pin(saved);
	}
	unpinned(const unpinned&) = delete;
	unpinned& operator=(const unpinned&) = delete;
};

bool wanted(const std::string& section)
{
	return cfg.only.empty() || cfg.only.count(section) > 0;
}

/// The first line qk wrote to standard error, for the table.
std::string describe_failure(const bench::spawn_result& r, const std::string& err_path)
{
	std::string text;
	if (r.status == -1) {
		text = "could not be started";
	} else if (WIFSIGNALED(r.status)) {
		text = "killed by signal " + std::to_string(WTERMSIG(r.status));
	} else {
		text = "exit status " + std::to_string(WEXITSTATUS(r.status));
	}
	std::string err;
	if (read_file(err_path, &err) && !err.empty())
		text += ": " + err.substr(0, err.find('\n'));
	return text;
}

/// Processor time of this process so far, all threads.
double own_cpu_seconds()
{
	rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
			+ static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

/// Runs qk once: its time, or -1 with `error` set when it failed. Its
/// processor time goes to `cpu` when given.
double run_program(const std::string& program, const std::vector<std::string>& args,
		long* rss_kib, std::string* error, const std::string& out_path = "",
		double* cpu = nullptr)
{
	std::vector<std::string> argv = { program };
	argv.insert(argv.end(), args.begin(), args.end());
	const std::string err_path = path("qk-stderr.txt");
	const bench::spawn_result r = bench::spawn_run(argv, "", out_path, err_path, active_cpu);
	if (!r.ok()) {
		*error = describe_failure(r, err_path);
		return -1;
	}
	*rss_kib = std::max(*rss_kib, r.maxrss_kib);
	if (cpu != nullptr)
		*cpu = r.cpu_seconds;
	return r.seconds;
}

double run_qk(const std::vector<std::string>& args, long* rss_kib, std::string* error,
		const std::string& out_path = "", double* cpu = nullptr)
{
	return run_program(cfg.qk, args, rss_kib, error, out_path, cpu);
}

/// Alternates qk and the baseline, swapping which goes first on every
/// repetition so that neither always finds the caches warmed by the other.
/// `before` removes outputs; `verify` checks qk's result after its first run.
void measure(timing_row row, const std::vector<std::string>& args,
		const std::function<void()>& before, const std::function<double()>& baseline,
		const std::function<std::string()>& verify)
{
	for (int run = 0; run < cfg.runs; ++run) {
		for (int side = 0; side < 2; ++side) {
			const bool qk_side = (side == 0) == (run % 2 == 0);
			before();
			if (!qk_side) {
				const double cpu_before = own_cpu_seconds();
				row.base.push_back(baseline());
				row.base_cpu.push_back(own_cpu_seconds() - cpu_before);
				continue;
			}
			if (!row.error.empty())
				continue;
			double cpu = 0;
			const double t = run_qk(args, &row.qk_rss_kib, &row.error, "", &cpu);
			if (t < 0)
				continue;
			if (run == 0)
				row.error = verify();
			row.qk.push_back(t);
			row.qk_cpu.push_back(cpu);
		}
	}
	before();
	if (cfg.verbose)
		progress("    qk: %s\n    liblzma: %s\n", bench::samples(row.qk).c_str(),
				bench::samples(row.base).c_str());
	progress("  %-34s qk %8.3f s   liblzma %8.3f s%s\n", row.name.c_str(),
			median(row.qk), median(row.base), row.error.empty() ? "" : "   (failed)");
	timing_rows.push_back(row);
}

std::string compare_file(const std::string& p, const std::string& expected)
{
	std::string got;
	if (!read_file(p, &got))
		return "no output file " + p;
	if (got != expected)
		return "output of " + std::to_string(got.size()) + " bytes differs from the input";
	return "";
}

std::string check_qk_file(const std::string& p, const std::string& expected)
{
	std::string compressed;
	if (!read_file(p, &compressed))
		return "no output file " + p;
	std::string decoded(expected.size(), '\0');
	size_t in_pos = 0;
	size_t out_pos = 0;
	uint64_t memlimit = UINT64_MAX;
	const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr,
			reinterpret_cast<const uint8_t*>(compressed.data()), &in_pos, compressed.size(),
			reinterpret_cast<uint8_t*>(&decoded[0]), &out_pos, decoded.size());
	if (ret != LZMA_OK || out_pos != expected.size() || decoded != expected)
		return "output does not decode to the input";
	return "";
}

struct filter_chain {
	lzma_options_lzma lzma;
	lzma_filter f[3];

	filter_chain(uint32_t preset, bool x86)
	{
		if (lzma_lzma_preset(&lzma, preset))
			die("bad preset");
		size_t i = 0;
		if (x86)
			f[i++] = { LZMA_FILTER_X86, nullptr };
		f[i++] = { LZMA_FILTER_LZMA2, &lzma };
		f[i] = { LZMA_VLI_UNKNOWN, nullptr };
	}
	filter_chain(const filter_chain&) = delete;
	filter_chain& operator=(const filter_chain&) = delete;
};

void bench_compress(const std::string& tag, const std::string& data, uint32_t preset, bool x86)
{
	progress("compress %s at preset %u: %.1f MiB\n", tag.c_str(), preset, data.size() / mib);
	const std::string in = path("c-" + tag);
	const std::string qk_out = in + ".qk";
	const std::string base_out = path("base-c-" + tag + ".qk");
	write_file(in, data);
	const filter_chain chain(preset, x86);

	timing_row row;
	row.name = "compress " + tag + (x86 ? " --x86 --lzma2=preset=" : " -") + std::to_string(preset);
	row.bytes = data.size();
	row.target = 0.98;
	row.lib_mem = lzma_raw_encoder_memusage(chain.f);
	std::vector<std::string> args;
	if (x86)
		args = { "--x86", "--lzma2=preset=" + std::to_string(preset) };
	else
		args = { "-" + std::to_string(preset) };
	args.insert(args.end(), { "-k", in });

	std::string base_buf;
	measure(
			row, args,
			[&] { remove_file(qk_out); remove_file(base_out); },
			[&] { return bench::base_compress(data, chain.f, 1, base_out, &base_buf); },
			[&] { return check_qk_file(qk_out, data); });
	keep_or_remove(in);
}

/// `preset` < 0: the input is made of uncompressed chunks (encode_stored).
void bench_decompress(const std::string& tag, const std::string& data, int preset, bool x86)
{
	const filter_chain chain(preset < 0 ? 0 : static_cast<uint32_t>(preset), x86);
	std::string compressed;
	{
		const unpinned all_processors;
		compressed = preset < 0 ? bench::encode_stored(data)
					: bench::encode(data, chain.f, cfg.procs, fixture_block);
	}
	const std::string level = preset < 0 ? " stored" : " -" + std::to_string(preset);
	progress("decompress %s%s: %.1f MiB\n", tag.c_str(), level.c_str(), data.size() / mib);
	const std::string qk_in = path("d-" + tag + ".qk");
	const std::string qk_out = path("d-" + tag);
	const std::string base_out = path("base-d-" + tag);
	write_file(qk_in, compressed);
	bench::decode_info info;

	timing_row row;
	row.name = "decompress " + tag + level + " to a file";
	row.bytes = data.size();
	row.target = preset < 0 ? stored_target : 0.95;
	measure(
			row, { "-d", "-k", qk_in },
			[&] { remove_file(qk_out); remove_file(base_out); },
			[&] { return bench::base_decompress(qk_in, sink::file, base_out, 1, &info); },
			[&] { return compare_file(qk_out, data); });
	timing_rows.back().lib_mem = info.memusage;

	if (preset < 0) {
		row.name = "decompress " + tag + level + " to /dev/null";
		measure(
				row, { "-dc", qk_in }, [] {},
				[&] { return bench::base_decompress(qk_in, sink::discard, "", 1, &info); },
				[] { return std::string(); });
		timing_rows.back().lib_mem = info.memusage;
	}

	row.name = "test " + tag + level;
	measure(
			row, { "-t", qk_in }, [] {},
			[&] { return bench::base_decompress(qk_in, sink::discard, "", 1, &info); },
			[] { return std::string(); });
	timing_rows.back().lib_mem = info.memusage;
	keep_or_remove(qk_in);
}

std::string check_sparse(const std::string& p, uint64_t size)
{
	struct stat st;
	if (stat(p.c_str(), &st) != 0)
		return "no output file " + p;
	if (static_cast<uint64_t>(st.st_size) != size)
		return "output has " + std::to_string(st.st_size) + " bytes";
	// Really sparse: less than 1/16 of the length is allocated.
	if (static_cast<uint64_t>(st.st_blocks) * 512 > size / 16)
		return "output not sparse: " + std::to_string(st.st_blocks * 512) + " bytes allocated";
	return "";
}

void bench_sparse(uint64_t size)
{
	progress("decompress %.0f MiB of zeros\n", static_cast<double>(size) / mib);
	const filter_chain chain(6, false);
	std::string compressed;
	{
		const unpinned all_processors;
		compressed = bench::encode_zeros(size, chain.f, cfg.procs);
	}
	const std::string qk_in = path("zeros.qk");
	const std::string qk_out = path("zeros");
	const std::string base_out = path("base-zeros");
	write_file(qk_in, compressed);
	bench::decode_info info;

	timing_row row;
	row.name = "decompress zeros to a sparse file";
	row.bytes = size;
	row.target = 0.90;
	std::string base_error;
	measure(
			row, { "-d", "-k", qk_in },
			[&] { remove_file(qk_out); remove_file(base_out); },
			[&] {
				const double t = bench::base_decompress(qk_in, sink::sparse_file, base_out, 1,
						&info);
				if (base_error.empty())
					base_error = check_sparse(base_out, size);
				return t;
			},
			[&] { return check_sparse(qk_out, size); });
	if (!base_error.empty())
		die("the sparse baseline is broken: " + base_error);
	timing_rows.back().lib_mem = info.memusage;
	keep_or_remove(qk_in);
}

/// The file of the list rows: `n` streams, every second one empty, the
/// others holding one byte.
std::string list_file_of(uint32_t n)
{
	std::string streams[2];
	const uint8_t one = 'x';
	for (size_t with_byte = 0; with_byte < 2; ++with_byte) {
		uint8_t buf[256];
		size_t size = 0;
		if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, &one, with_byte, buf, &size,
				    sizeof(buf))
				!= LZMA_OK)
			die("cannot encode a stream");
		streams[with_byte].assign(reinterpret_cast<const char*>(buf), size);
	}
	std::string file;
	file.reserve(static_cast<size_t>(n) * (streams[0].size() + streams[1].size()) / 2);
	for (uint32_t i = 0; i < n; ++i)
		file += streams[i % 2];
	return file;
}

/// Checks the robot lines of a list of one file against what was built.
std::string check_robot_list(const std::string& out_path, uint32_t streams, uint64_t file_size)
{
	std::string out;
	if (!read_file(out_path, &out))
		return "no output";
	// Every second stream holds one byte; the others are empty.
	const uint32_t blocks = streams / 2;
	const std::string want = "file\t" + std::to_string(streams) + "\t" + std::to_string(blocks)
			+ "\t" + std::to_string(file_size) + "\t" + std::to_string(blocks) + "\t";
	if (out.find("\n" + want) == std::string::npos && out.rfind(want, 0) != 0)
		return "no line beginning \"file\\t" + std::to_string(streams) + "\\t"
				+ std::to_string(blocks) + "\\t...\"";
	return "";
}

void bench_list(const std::vector<uint32_t>& counts)
{
	for (uint32_t n : counts) {
		const std::string file = list_file_of(n);
		const std::string p = path("streams-" + std::to_string(n) + ".qk");
		write_file(p, file);

		for (const char* style : { "-l", "--robot -l" }) {
			list_row row;
			row.streams = n;
			row.style = style;
			std::vector<std::string> args;
			if (style[1] == '-')
				args.push_back("--robot");
			args.push_back("-l");
			args.push_back(p);
			const std::string out_path = path("list-out.txt");
			for (int run = 0; run < cfg.runs && row.error.empty(); ++run) {
				long rss = 0;
				const double t = run_qk(args, &rss, &row.error, out_path);
				if (t < 0)
					break;
				if (run == 0 && args[0] == "--robot")
					row.error = check_robot_list(out_path, n, file.size());
				row.qk.push_back(t);
			}
			remove_file(out_path);
			progress("  list %6u streams %-11s qk %8.3f s%s\n", n, style,
					median(row.qk), row.error.empty() ? "" : "   (failed)");
			list_rows.push_back(row);
		}
		keep_or_remove(p);
	}
}

/// qk -l and -lvv against liblzma's walk of the same indexes in memory,
/// alternating the two as in the timing rows.
void bench_list_walk(const std::vector<uint32_t>& counts)
{
	for (uint32_t n : counts) {
		const std::string file = list_file_of(n);
		const std::string p = path("walk-" + std::to_string(n) + ".qk");
		write_file(p, file);
		const std::string out_path = path("list-out.txt");

		for (const bool details : { false, true }) {
			bench::list_walk_row row;
			row.streams = n;
			row.style = details ? "-lvv" : "-l";
			const std::vector<std::string> args = { row.style, p };
			for (int run = 0; run < cfg.runs && row.error.empty(); ++run) {
				for (int side = 0; side < 2; ++side) {
					if ((side == 0) == (run % 2 == 0)) {
						long rss = 0;
						const double t = run_qk(args, &rss, &row.error, out_path);
						if (t >= 0)
							row.qk.push_back(t);
						continue;
					}
					bench::walk_figures figures;
					const double t = bench::walk_indexes(file, details, &figures);
					if (t < 0 || figures.streams != n || figures.blocks != n / 2)
						die("the list walk does not see the file that was built");
					row.walk.push_back(t);
				}
			}
			remove_file(out_path);
			progress("  list %6u streams %-5s qk %8.4f s   walk %8.4f s%s\n", n,
					row.style.c_str(), median(row.qk), median(row.walk),
					row.error.empty() ? "" : "   (failed)");
			list_walk_rows.push_back(row);
		}
		keep_or_remove(p);
	}
}

/// Blocks of a file of one stream, from its index; 0 when it cannot be read.
uint32_t count_blocks(const std::string& file)
{
	if (file.size() < 2 * LZMA_STREAM_HEADER_SIZE)
		return 0;
	const auto* end = reinterpret_cast<const uint8_t*>(file.data() + file.size());
	lzma_stream_flags flags;
	if (lzma_stream_footer_decode(&flags, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK
			|| flags.backward_size > file.size() - 2 * LZMA_STREAM_HEADER_SIZE)
		return 0;
	const uint8_t* index = end - LZMA_STREAM_HEADER_SIZE - flags.backward_size;
	lzma_index* idx = nullptr;
	uint64_t memlimit = UINT64_MAX;
	size_t pos = 0;
	if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, index, &pos, flags.backward_size)
			!= LZMA_OK)
		return 0;
	const uint32_t blocks = static_cast<uint32_t>(lzma_index_block_count(idx));
	lzma_index_end(idx, nullptr);
	return blocks;
}

void bench_mt(uint32_t preset, int runs)
{
	const unpinned all_processors;
	const filter_chain chain(preset, false);
	// One block for each thread of -T0, which runs one per processor. With
	// fewer blocks, processors stay idle while the last block, whose input
	// comes after all the others, decodes alone, and the speedup measures
	// the shape of the input more than qk. At least two; at most 16, which
	// bounds the single-threaded runs (half a minute per block at preset 6
	// on the machine this was written on).
	const uint32_t mt_blocks = std::max(uint32_t { 2 }, std::min(cfg.procs, uint32_t { 16 }));
	// liblzma's default block of the multithreaded encoder: three
	// dictionaries.
	const uint64_t block = 3 * static_cast<uint64_t>(chain.lzma.dict_size);
	const std::string data = bench::corpus_text(static_cast<size_t>(block * mt_blocks), 7);
	const std::string level = "-" + std::to_string(preset);
	mt_preset = preset;
	mt_input_blocks = mt_blocks;
	mt_block_bytes = static_cast<double>(block);
	progress("threads: %.0f MiB of text at preset %u\n", data.size() / mib, preset);
	const std::string in = path("mt-text");
	const std::string qk_out = in + ".qk";
	const std::string base_out = path("base-mt-text.qk");
	write_file(in, data);

	const uint32_t n = std::min(cfg.procs, uint32_t { 8 });
	mt_row crow;
	crow.name = "compress text " + level;
	crow.bytes = data.size();
	crow.n = n;
	lzma_mt mt;
	memset(&mt, 0, sizeof(mt));
	mt.threads = cfg.procs;
	mt.filters = chain.f;
	mt.check = LZMA_CHECK_CRC64;
	crow.lib_mem = lzma_stream_encoder_mt_memusage(&mt);
	std::string base_buf;
	std::string t0_file;
	for (int run = 0; run < runs && crow.error.empty(); ++run) {
		long rss = 0;
		for (int side = 0; side < 3; ++side) {
			remove_file(qk_out);
			remove_file(base_out);
			const int which = (side + run) % 3;
			if (which == 2) {
				crow.base.push_back(bench::base_compress(data, chain.f, cfg.procs, base_out,
						&base_buf));
				continue;
			}
			const double t = run_qk({ level, which == 0 ? "-T1" : "-T0", "-k", in },
					which == 0 ? &rss : &crow.t0_rss_kib, &crow.error);
			if (t < 0)
				break;
			if (which == 1 && t0_file.empty()) {
				crow.error = check_qk_file(qk_out, data);
				read_file(qk_out, &t0_file);
				crow.blocks = count_blocks(t0_file);
			}
			(which == 0 ? crow.t1 : crow.t0).push_back(t);
		}
	}
	remove_file(qk_out);
	remove_file(base_out);
	keep_or_remove(in);
	progress("  %-34s qk -T1 %7.3f s   -T0 %7.3f s   liblzma %7.3f s%s\n",
			crow.name.c_str(), median(crow.t1), median(crow.t0), median(crow.base),
			crow.error.empty() ? "" : "   (failed)");
	mt_rows.push_back(crow);

	// Decompress what -T0 made, or liblzma's own output when qk failed.
	const std::string& compressed = t0_file.empty() ? base_buf : t0_file;
	const std::string dec_in = path("mt-dec.qk");
	const std::string dec_out = path("mt-dec");
	const std::string dec_base = path("base-mt-dec");
	write_file(dec_in, compressed);
	mt_row drow;
	drow.name = "decompress what -T0 made";
	drow.bytes = data.size();
	drow.n = n;
	drow.blocks = count_blocks(compressed);
	bench::decode_info info;
	for (int run = 0; run < runs && drow.error.empty(); ++run) {
		long rss = 0;
		for (int side = 0; side < 3; ++side) {
			remove_file(dec_out);
			remove_file(dec_base);
			const int which = (side + run) % 3;
			if (which == 2) {
				drow.base.push_back(bench::base_decompress(dec_in, sink::file, dec_base,
						cfg.procs, &info));
				continue;
			}
			const double t = run_qk({ "-d", which == 0 ? "-T1" : "-T0", "-k", dec_in },
					which == 0 ? &rss : &drow.t0_rss_kib, &drow.error);
			if (t < 0)
				break;
			if (run == 0)
				drow.error = compare_file(dec_out, data);
			(which == 0 ? drow.t1 : drow.t0).push_back(t);
		}
	}
	drow.lib_mem = info.memusage;
	remove_file(dec_out);
	remove_file(dec_base);
	keep_or_remove(dec_in);
	progress("  %-34s qk -T1 %7.3f s   -T0 %7.3f s   liblzma %7.3f s%s\n",
			drow.name.c_str(), median(drow.t1), median(drow.t0), median(drow.base),
			drow.error.empty() ? "" : "   (failed)");
	mt_rows.push_back(drow);
}

/// Records run `run` of a versus row, which took `t` seconds (< 0: it
/// failed, with the row's error set) and wrote `out` from `data`: the
/// output's size, its check on the subject's first run, and the time.
/// Returns false when the row is to stop.
bool record_versus_run(versus_row* row, bool subject, int run, double t, const std::string& out,
		const std::string& data)
{
	if (t < 0)
		return false;
	struct stat st;
	if (stat(out.c_str(), &st) != 0) {
		row->error = "no output file " + out;
		return false;
	}
	(subject ? row->subject_size : row->reference_size) = static_cast<uint64_t>(st.st_size);
	if (subject && run == 0)
		row->error = check_qk_file(out, data);
	(subject ? row->subject_s : row->reference_s).push_back(t);
	return true;
}

/// Threads on small inputs, N = the processors usable: qk -6 -TN on 4 MiB
/// of incompressible data against liblzma's threaded encoder at several
/// block sizes, each run taking the fastest of them, and qk's output no
/// larger than that of the fastest block size; and qk -6 -TN on 8 MiB of
/// text against the same with the 3 MiB blocks that qk cut for it before
/// its blocks followed the input's size down to the floor.
///
/// liblzma codes in a process of its own for each run (this program again,
/// `--liblzma-encode`), as qk does: a second encoder in the same process
/// finds the previous one's memory already mapped, and with six encoders
/// of 90 MiB that saves more than the coding of 4 MiB takes. That warm
/// figure is printed beside the row.
void bench_blocks()
{
	const unpinned all_processors;
	const uint32_t n = cfg.procs;
	const std::string threads = "-T" + std::to_string(n);
	const filter_chain chain(6, false);

	const std::string data = bench::corpus_random(4u << 20, 31);
	const std::string in = path("blocks-random");
	const std::string qk_out = in + ".qk";
	const std::string base_out = path("base-blocks-random.qk");
	write_file(in, data);
	progress("threads: compress 4 MiB of random data at preset 6, qk %s and liblzma's\n"
		 "  threaded encoder at its fastest block size\n",
			threads.c_str());
	constexpr uint64_t kib = 1024;
	const std::vector<uint64_t> block_sizes = { 128 * kib, 256 * kib, 512 * kib, 1024 * kib,
		2048 * kib, 0 };
	std::vector<double> fastest(block_sizes.size(), 1e30);
	std::vector<uint64_t> out_size(block_sizes.size(), 0);
	timing_row row;
	row.name = "4 MiB random -6 " + threads + " vs best blocks";
	row.bytes = data.size();
	row.target = 1 / 1.1;
	uint64_t qk_size = 0;
	std::string base_error;
	// Processor time of each run's fastest process: measure() counts only
	// this process's own.
	std::vector<double> base_cpu;
	measure(
			row, { "-6", threads, "-k", in },
			[&] { remove_file(qk_out); remove_file(base_out); },
			[&] {
				double best = 1e30;
				double best_cpu = 0;
				for (size_t i = 0; i < block_sizes.size() && base_error.empty(); ++i) {
					remove_file(base_out);
					const bench::spawn_result r = bench::spawn_run({ cfg.self, "--liblzma-encode",
												       in, base_out, std::to_string(n),
												       std::to_string(block_sizes[i]) },
							"", "", path("qk-stderr.txt"), active_cpu);
					struct stat st;
					if (!r.ok() || stat(base_out.c_str(), &st) != 0) {
						base_error = "liblzma's process: " + describe_failure(r, path("qk-stderr.txt"));
						break;
					}
					fastest[i] = std::min(fastest[i], r.seconds);
					out_size[i] = static_cast<uint64_t>(st.st_size);
					if (r.seconds < best) {
						best = r.seconds;
						best_cpu = r.cpu_seconds;
					}
				}
				base_cpu.push_back(best_cpu);
				return best;
			},
			[&] {
				struct stat st;
				if (stat(qk_out.c_str(), &st) == 0)
					qk_size = static_cast<uint64_t>(st.st_size);
				return check_qk_file(qk_out, data);
			});
	if (!base_error.empty())
		die(base_error);
	timing_rows.back().base_cpu = base_cpu;
	const size_t best = static_cast<size_t>(
			std::min_element(fastest.begin(), fastest.end()) - fastest.begin());
	double warm = 1e30;
	std::string warm_buf;
	for (int run = 0; run < cfg.runs; ++run)
		for (const uint64_t block : block_sizes)
			warm = std::min(warm, bench::base_compress(data, chain.f, n, base_out, &warm_buf, block));
	remove_file(base_out);
	progress("  liblzma's fastest blocks: %llu KiB (0: its default), %llu bytes; qk %llu bytes;\n"
		 "  liblzma's fastest in this process, its memory mapped by the run before: %.3f s\n",
			static_cast<unsigned long long>(block_sizes[best] / kib),
			static_cast<unsigned long long>(out_size[best]),
			static_cast<unsigned long long>(qk_size), warm);
	if (timing_rows.back().error.empty() && qk_size > out_size[best])
		timing_rows.back().error = "qk's output (" + std::to_string(qk_size)
				+ " bytes) is larger than liblzma's at its fastest block size ("
				+ std::to_string(out_size[best]) + ")";
	keep_or_remove(in);

	const std::string text = bench::corpus_text(8u << 20, 32);
	const std::string text_in = path("blocks-text");
	write_file(text_in, text);
	progress("threads: compress 8 MiB of text at preset 6, %s, qk's blocks and 3 MiB blocks\n",
			threads.c_str());
	versus_row vrow;
	vrow.name = "8 MiB text -6 " + threads + " vs 3 MiB blocks";
	vrow.subject = threads;
	vrow.reference = "3MiB";
	vrow.bytes = text.size();
	vrow.target = 1.0;
	vrow.size_tolerance = 0.05;
	const std::string text_out = text_in + ".qk";
	for (int run = 0; run < cfg.runs && vrow.error.empty(); ++run) {
		for (int side = 0; side < 2 && vrow.error.empty(); ++side) {
			const bool subject = (side == 0) == (run % 2 == 0);
			remove_file(text_out);
			std::vector<std::string> args = { "-6", threads, "-k", text_in };
			if (!subject)
				args.insert(args.begin(), "--block-size=3MiB");
			long rss = 0;
			const double t = run_qk(args, &rss, &vrow.error);
			if (!record_versus_run(&vrow, subject, run, t, text_out, text))
				break;
		}
	}
	remove_file(text_out);
	progress("  %-34s %s %8.3f s   3 MiB blocks %8.3f s%s\n", vrow.name.c_str(), threads.c_str(),
			median(vrow.subject_s), median(vrow.reference_s), vrow.error.empty() ? "" : "   (failed)");
	versus_rows.push_back(vrow);
	keep_or_remove(text_in);
}

/// Runs qk with standard input from a FIFO that this process fills with
/// `input`, as a pipe from another program would: its time, or -1 with
/// `error` set when it failed.
double run_qk_fed(const std::vector<std::string>& args, const std::string& input, long* rss_kib,
		std::string* error, const std::string& out_path = "")
{
	const std::string fifo = path("feed.fifo");
	remove_file(fifo);
	if (mkfifo(fifo.c_str(), 0600) != 0)
		die("cannot create " + fifo + ": " + strerror(errno));
	std::vector<std::string> argv = { cfg.qk };
	argv.insert(argv.end(), args.begin(), args.end());
	// The writing end opens first, so that the child's open of its
	// standard input, which the spawn waits for, finds a writer; the
	// reading end held for that moment goes before the writing, so that a
	// qk that stops reading gives EPIPE instead of a full pipe.
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	const int fd = reader < 0 ? -1 : open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		die("cannot open " + fifo + ": " + strerror(errno));
	const std::string err_path = path("qk-stderr.txt");
	const pid_t pid = bench::spawn_start(argv, fifo, out_path, err_path, active_cpu);
	close(reader);
	bench::spawn_result r;
	if (pid >= 0) {
		const char* p = input.data();
		size_t left = input.size();
		while (left > 0) {
			const ssize_t n = write(fd, p, left);
			if (n < 0 && errno == EINTR)
				continue;
			// EPIPE: qk stopped reading; its status tells why.
			if (n <= 0)
				break;
			p += n;
			left -= static_cast<size_t>(n);
		}
		close(fd);
		bool killed = false;
		r = bench::spawn_wait(pid, 1e6, &killed);
	} else {
		close(fd);
	}
	remove_file(fifo);
	if (!r.ok()) {
		*error = describe_failure(r, err_path);
		return -1;
	}
	*rss_kib = std::max(*rss_kib, r.maxrss_kib);
	return r.seconds;
}

/// Decoding a multi-block file from a pipe with -T0 against the same file
/// named on the command line, and the peak memory of both against
/// liblzma's threaded decoder in a process of its own.
void bench_pipe(const thread_sizes& ts)
{
	const unpinned all_processors;
	const filter_chain chain(6, false);
	const std::string data = bench::corpus_text(ts.pipe_text, 11);
	const std::string compressed = bench::encode(data, chain.f, cfg.procs, fixture_block);
	progress("threads: decompress %.0f MiB of text (%u blocks) from a pipe and from the file\n",
			data.size() / mib, count_blocks(compressed));
	const std::string in = path("pipe-text.qk");
	const std::string check_out = path("pipe-text");
	write_file(in, compressed);

	versus_row row;
	row.name = "decompress -T0 from a pipe";
	row.subject = "pipe";
	row.reference = "file";
	row.bytes = data.size();
	row.target = 0.9;
	peak_row file_peak;
	file_peak.name = "decompress -T0 FILE";
	peak_row pipe_peak;
	pipe_peak.name = "decompress -T0 from a pipe";

	// Once untimed with the output kept, to see that both decode right.
	if (run_qk({ "-dc", "-T0", in }, &file_peak.qk_kib, &file_peak.error, check_out) >= 0)
		file_peak.error = compare_file(check_out, data);
	if (run_qk_fed({ "-dc", "-T0" }, compressed, &pipe_peak.qk_kib, &pipe_peak.error,
			    check_out)
			>= 0)
		pipe_peak.error = compare_file(check_out, data);
	remove_file(check_out);
	row.error = !pipe_peak.error.empty() ? pipe_peak.error : file_peak.error;

	for (int run = 0; run < cfg.runs && row.error.empty(); ++run) {
		for (int side = 0; side < 2; ++side) {
			if ((side == 0) == (run % 2 == 0)) {
				const double t = run_qk_fed({ "-dc", "-T0" }, compressed, &pipe_peak.qk_kib,
						&row.error);
				if (t >= 0)
					row.subject_s.push_back(t);
			} else {
				const double t = run_qk({ "-dc", "-T0", in }, &file_peak.qk_kib, &row.error);
				if (t >= 0)
					row.reference_s.push_back(t);
			}
		}
	}
	progress("  %-34s pipe %8.3f s   file %8.3f s%s\n", row.name.c_str(), median(row.subject_s),
			median(row.reference_s), row.error.empty() ? "" : "   (failed)");
	versus_rows.push_back(row);

	// liblzma's process: this program again, started by the same helper.
	long base_kib = 0;
	std::string base_error;
	for (int run = 0; run < cfg.runs && base_error.empty(); ++run) {
		const bench::spawn_result r = bench::spawn_run({ cfg.self, "--liblzma-decode", in,
									       std::to_string(cfg.procs) },
				"", "", path("qk-stderr.txt"), active_cpu);
		if (!r.ok())
			base_error = "liblzma's process: " + describe_failure(r, path("qk-stderr.txt"));
		base_kib = std::max(base_kib, r.maxrss_kib);
	}
	if (!base_error.empty())
		die(base_error);
	for (peak_row* p : { &file_peak, &pipe_peak }) {
		p->base_kib = base_kib;
		peak_rows.push_back(*p);
	}
	keep_or_remove(in);
}

/// The baseline of bench_pipe's memory rows, run as `qkbench
/// --liblzma-decode FILE THREADS`: liblzma's threaded decoder alone in a
/// process, its output discarded.
int liblzma_decode_main(const char* file, const char* threads)
{
	bench::decode_info info;
	bench::base_decompress(file, sink::discard, "", static_cast<uint32_t>(atoi(threads)), &info);
	return 0;
}

/// The baseline of bench_blocks, run as `qkbench --liblzma-encode IN OUT
/// THREADS BLOCK`: IN read whole, then liblzma's threaded encoder at preset
/// 6 with blocks of BLOCK bytes (0: its default) alone in a process.
int liblzma_encode_main(const char* in, const char* out, const char* threads, const char* block)
{
	std::string data;
	if (!read_file(in, &data))
		die(std::string("cannot read ") + in);
	const filter_chain chain(6, false);
	std::string buf;
	bench::base_compress(data, chain.f, static_cast<uint32_t>(atoi(threads)), out, &buf,
			strtoull(block, nullptr, 10));
	return 0;
}

/// The files of the batch rows: many small ones, replaced in place.
constexpr size_t batch_files = 1000;
constexpr size_t batch_file_bytes = 4096;

/// Rewrites every file of `names` with what it holds, so that its data is
/// in the page cache and not yet written back, as a file written just
/// before the run is.
void refresh_files(const std::vector<std::string>& names)
{
	for (const std::string& name : names) {
		std::string data;
		if (!read_file(name, &data))
			die("cannot read " + name);
		write_file(name, data);
	}
}

/// qk -1 on 1,000 files of 4 KiB in place, then qk -d on the outputs: the
/// durable default against --no-sync, alternated, one command line each;
/// once with every input on disk (flushed before the run) and once with
/// the inputs written just before it, still to be written back. With
/// --against, the same --no-sync runs of another build against this one.
void bench_batch()
{
	const std::string text = bench::corpus_text(batch_files * batch_file_bytes, 14);
	const std::string dir = path("batch");
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
		die("cannot create " + dir + ": " + strerror(errno));
	std::vector<std::string> plain;
	std::vector<std::string> names;
	std::vector<std::string> packed;
	for (size_t i = 0; i < batch_files; ++i) {
		plain.push_back(text.substr(i * batch_file_bytes, batch_file_bytes));
		char name[32];
		snprintf(name, sizeof(name), "/f%04zu", i);
		names.push_back(dir + name);
		packed.push_back(names.back() + ".qk");
	}
	progress("batches: %zu files of %zu bytes in place at preset 1\n", batch_files, batch_file_bytes);

	// Rows by freshness of the inputs (on disk, fresh), then direction.
	bench::batch_row rows[2][2];
	for (int fresh = 0; fresh < 2; ++fresh) {
		rows[fresh][0].name = fresh ? "compress -1, fresh" : "compress -1, on disk";
		rows[fresh][1].name = fresh ? "decompress, fresh" : "decompress, on disk";
		for (bench::batch_row& r : rows[fresh])
			r.target = 1.15;
	}
	bench::batch_row against[2];
	against[0].name = "compress -1 --no-sync";
	against[1].name = "decompress --no-sync";
	for (bench::batch_row& r : against)
		r.target = 1.0;

	// One timed run in place over `files`, by `program` (into `durable`
	// or `no_sync` of the row); false when it failed.
	const auto timed = [](const std::string& program, bench::batch_row* row, const char* option,
					   bool durable, bool first_side, const std::vector<std::string>& files) {
		std::vector<std::string> args = { option };
		if (!durable)
			args.push_back("--no-sync");
		args.insert(args.end(), files.begin(), files.end());
		long rss = 0;
		const double t = run_program(program, args, &rss, &row->error);
		if (t < 0)
			return false;
		(first_side ? row->durable : row->no_sync).push_back(t);
		return true;
	};
	// Compresses and decompresses the files once; the inputs of each run
	// on disk or fresh. False when a run failed.
	const auto round = [&](const std::string& program, bench::batch_row* pair, bool durable,
					   bool first_side, bool fresh, bool check) {
		for (size_t i = 0; i < batch_files; ++i)
			write_file(names[i], plain[i]);
		if (!fresh)
			sync();
		if (!timed(program, &pair[0], "-1", durable, first_side, names))
			return false;
		// What one run left unwritten is not the next one's.
		sync();
		if (check)
			pair[0].error = check_qk_file(packed.back(), plain.back());
		if (fresh)
			refresh_files(packed);
		if (!timed(program, &pair[1], "-d", durable, first_side, packed))
			return false;
		sync();
		if (check)
			pair[1].error = compare_file(names.front(), plain.front());
		return pair[0].error.empty() && pair[1].error.empty();
	};
	bool ok = true;
	for (int run = 0; run < cfg.runs && ok; ++run)
		for (int fresh = 0; fresh < 2 && ok; ++fresh)
			for (int side = 0; side < 2 && ok; ++side) {
				const bool durable = (side == 0) == (run % 2 == 0);
				ok = round(cfg.qk, rows[fresh], durable, durable, fresh == 1, run == 0);
			}
	for (int run = 0; run < cfg.runs && ok && !cfg.against.empty(); ++run)
		for (int side = 0; side < 2 && ok; ++side) {
			const bool ours = (side == 0) == (run % 2 == 0);
			ok = round(ours ? cfg.qk : cfg.against, against, false, ours, false, run == 0);
		}
	for (const auto& pair : rows)
		for (const bench::batch_row& r : pair) {
			progress("  %-34s durable %8.3f s   --no-sync %8.3f s%s\n", r.name.c_str(),
					median(r.durable), median(r.no_sync), r.error.empty() ? "" : "   (failed)");
			batch_rows.push_back(r);
		}
	if (!cfg.against.empty())
		for (const bench::batch_row& r : against) {
			progress("  %-34s this %8.3f s   other %8.3f s%s\n", r.name.c_str(),
					median(r.durable), median(r.no_sync), r.error.empty() ? "" : "   (failed)");
			against_rows.push_back(r);
		}
	for (size_t i = 0; i < batch_files; ++i) {
		remove_file(names[i]);
		remove_file(packed[i]);
	}
	rmdir(dir.c_str());
}

/// Compression with N threads against -T1 on text, N = min(processors, 8),
/// with the block size that qk chooses itself.
void bench_scaling(const thread_sizes& ts)
{
	const unpinned all_processors;
	const uint32_t n = std::min(cfg.procs, uint32_t { 8 });
	const std::string threads = "-T" + std::to_string(n);
	const std::string level = "-" + std::to_string(ts.scaling_preset);
	size_t largest = 0;
	for (const scaling_target& t : scaling_targets)
		if (t.bytes <= ts.scaling_max)
			largest = std::max(largest, t.bytes);
	const std::string text = bench::corpus_text(largest, 12);
	const std::string in = path("scaling-text");
	const std::string out = in + ".qk";

	for (const scaling_target& target : scaling_targets) {
		if (target.bytes > ts.scaling_max)
			continue;
		const std::string data = text.substr(0, target.bytes);
		progress("threads: compress %.0f MiB of text at preset %u, %s and -T1\n",
				data.size() / mib, ts.scaling_preset, threads.c_str());
		write_file(in, data);
		versus_row row;
		row.name = "compress text " + level + " " + threads + " vs -T1";
		row.subject = threads;
		row.reference = "-T1";
		row.bytes = data.size();
		row.target = target.per_thread * n;
		row.size_tolerance = target.size_tolerance;
		const int runs = std::min(ts.scaling_runs, target.runs);
		for (int run = 0; run < runs && row.error.empty(); ++run) {
			// In full mode, a first run below half the target fails the
			// row whatever follows; its one-thread runs take minutes.
			if (run == 1 && !cfg.quick
					&& median_ratio(row.reference_s, row.subject_s) < row.target / 2)
				break;
			for (int side = 0; side < 2 && row.error.empty(); ++side) {
				const bool subject = (side == 0) == (run % 2 == 0);
				remove_file(out);
				long rss = 0;
				const double t = run_qk({ level, subject ? threads : "-T1", "-k", in }, &rss,
						&row.error);
				if (!record_versus_run(&row, subject, run, t, out, data))
					break;
			}
		}
		remove_file(out);
		progress("  %-34s %s %8.3f s   -T1 %8.3f s%s\n", row.name.c_str(), threads.c_str(),
				median(row.subject_s), median(row.reference_s),
				row.error.empty() ? "" : "   (failed)");
		versus_rows.push_back(row);
	}
	keep_or_remove(in);
}

/// Time from SIGINT to the exit of qk -T0 at presets 6 and 9.
void bench_sigint(const thread_sizes& ts)
{
	const unpinned all_processors;
	const std::string data = bench::corpus_text(ts.stop_text, 13);
	const std::string in = path("stop-text");
	const std::string out = in + ".qk";
	const std::string err_path = path("qk-stderr.txt");
	write_file(in, data);

	for (const char* level : { "-6", "-9" }) {
		progress("threads: SIGINT to qk -T0 %s on %.0f MiB of text\n", level, data.size() / mib);
		stop_row row;
		row.name = std::string("SIGINT to exit, -T0 ") + level;
		for (int run = 0; run < ts.stop_runs && row.error.empty(); ++run) {
			remove_file(out);
			const double start = bench::monotonic_seconds();
			const pid_t pid = bench::spawn_start({ cfg.qk, "-T0", level, "-k", in }, "", "",
					err_path, active_cpu);
			if (pid < 0) {
				row.error = "could not be started";
				break;
			}
			struct stat st;
			while (bench::monotonic_seconds() - start < 1.5
					&& !(stat(out.c_str(), &st) == 0 && st.st_size > 0))
				usleep(10000);
			const double sent = bench::monotonic_seconds();
			kill(pid, SIGINT);
			bool killed = false;
			const bench::spawn_result r = bench::spawn_wait(pid, ts.stop_patience, &killed);
			char text[64];
			if (killed) {
				snprintf(text, sizeof(text), "still running %.0f s after SIGINT (killed)",
						ts.stop_patience);
				row.error = text;
			} else if (r.status != -1 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
				row.error = "finished before the signal: the input is too small";
			} else if (r.status == -1 || !WIFSIGNALED(r.status) || WTERMSIG(r.status) != SIGINT) {
				row.error = describe_failure(r, err_path);
			} else if (stat(out.c_str(), &st) == 0) {
				row.error = "the output was left behind";
			} else if (stat(in.c_str(), &st) != 0
					|| static_cast<uint64_t>(st.st_size) != data.size()) {
				row.error = "the input is gone or changed";
			} else {
				row.stop_s.push_back(r.end - sent);
			}
		}
		remove_file(out);
		progress("  %-34s %8.3f s%s\n", row.name.c_str(), median(row.stop_s),
				row.error.empty() ? "" : "   (failed)");
		stop_rows.push_back(row);
	}
	keep_or_remove(in);
}

/// Runs qk twice per run, alternating which goes first: `subject` against
/// `reference`, both writing to /dev/null.
void measure_versus(versus_row row, const std::vector<std::string>& subject,
		const std::vector<std::string>& reference)
{
	for (int run = 0; run < cfg.runs && row.error.empty(); ++run) {
		for (int side = 0; side < 2; ++side) {
			const bool first = (side == 0) == (run % 2 == 0);
			long rss = 0;
			const double t = run_qk(first ? subject : reference, &rss, &row.error);
			if (t >= 0)
				(first ? row.subject_s : row.reference_s).push_back(t);
		}
	}
	progress("  %-40s %s %8.3f s   %s %8.3f s%s\n", row.name.c_str(), row.subject.c_str(),
			median(row.subject_s), row.reference.c_str(), median(row.reference_s),
			row.error.empty() ? "" : "   (failed)");
	versus_rows.push_back(row);
}

/// Checks once, untimed, that qk with `args` writes exactly `want`.
std::string check_output(const std::vector<std::string>& args, const std::string& want)
{
	const std::string out = path("range-out");
	long rss = 0;
	std::string error;
	if (run_qk(args, &rss, &error, out) >= 0)
		error = compare_file(out, want);
	remove_file(out);
	return error;
}

/// Byte ranges through the index: files of 4 MiB blocks at preset 1 (1 GiB
/// and its first 256 MiB), 1 MiB across the block boundary in the middle of
/// the smaller file against liblzma decoding the covering blocks, the same
/// range from both files, 64 MiB with -T0 against -T0 decompression of a
/// 64 MiB file of the same blocks, and the whole file through --range=0-
/// against plain decompression.
void bench_range()
{
	constexpr uint64_t block = 4 << 20;
	constexpr size_t large = size_t { 1 } << 30;
	constexpr size_t small = 256u << 20;
	const filter_chain chain(1, false);
	progress("range: building 1 GiB of text and its files of 4 MiB blocks\n");
	const std::string text = bench::corpus_text(large, 21);
	const std::string big_in = path("range-1g.qk");
	const std::string small_in = path("range-256m.qk");
	const std::string part_in = path("range-64m.qk");
	// The range of 64 MiB starts at a block boundary, so that its blocks
	// are those of the 64 MiB file.
	constexpr uint64_t part_begin = 128u << 20;
	constexpr size_t part_size = 64u << 20;
	{
		const unpinned all_processors;
		write_file(big_in, bench::encode(text, chain.f, cfg.procs, block));
		write_file(small_in, bench::encode(text.substr(0, small), chain.f, cfg.procs, block));
		write_file(part_in,
				bench::encode(text.substr(part_begin, part_size), chain.f, cfg.procs, block));
	}

	const uint64_t begin = small / 2 - (512u << 10);
	const uint64_t end = begin + (1u << 20);
	const std::string one_mib = "--range=" + std::to_string(begin) + ",1MiB";
	const std::string want = text.substr(begin, end - begin);
	std::string base_out;
	bench::base_decode_range(big_in, begin, end, &base_out);
	if (base_out != want)
		die("the range baseline decodes the wrong bytes");

	for (const char* threads : { "-T1", "-T0" }) {
		timing_row row;
		row.name = std::string("range 1 MiB of 1 GiB ") + threads;
		row.bytes = end - begin;
		// At most twice liblzma's time.
		row.target = 0.5;
		row.error = check_output({ "-dc", threads, one_mib, big_in }, want);
		// The threads want every processor; one thread runs pinned, as
		// liblzma does.
		std::optional<unpinned> all_processors;
		if (std::string(threads) == "-T0")
			all_processors.emplace();
		measure(
				row, { "-dc", threads, one_mib, big_in }, [] {},
				[&] { return bench::base_decode_range(big_in, begin, end); },
				[] { return std::string(); });
	}

	const unpinned all_processors;
	versus_row same;
	same.name = "range 1 MiB, 1 GiB file vs 256 MiB -T1";
	same.subject = "1GiB";
	same.reference = "256MiB";
	same.bytes = end - begin;
	same.target = 1 / 1.1;
	same.error = check_output({ "-dc", one_mib, small_in }, want);
	measure_versus(same, { "-dc", "-T1", one_mib, big_in }, { "-dc", "-T1", one_mib, small_in });

	versus_row part;
	part.name = "range 64 MiB -T0 vs decompress 64 MiB -T0";
	part.subject = "range";
	part.reference = "file";
	part.bytes = part_size;
	part.target = 1 / 1.2;
	const std::string part_range = "--range=" + std::to_string(part_begin) + "," + std::to_string(part_size);
	part.error = check_output({ "-dc", "-T0", part_range, big_in },
			text.substr(part_begin, part_size));
	measure_versus(part, { "-dc", "-T0", part_range, big_in }, { "-dc", "-T0", part_in });

	for (const char* threads : { "-T1", "-T0" }) {
		versus_row whole;
		whole.name = std::string("--range=0- vs decompress 256 MiB ") + threads;
		whole.subject = "range";
		whole.reference = "plain";
		whole.bytes = small;
		whole.target = 1 / 1.05;
		whole.error = check_output({ "-dc", threads, "--range=0-", small_in }, text.substr(0, small));
		measure_versus(whole, { "-dc", threads, "--range=0-", small_in },
				{ "-dc", threads, small_in });
	}
	keep_or_remove(big_in);
	keep_or_remove(small_in);
	keep_or_remove(part_in);
}

/// The trees of bench_tree: 1,000 directories of 10 small files each.
constexpr int tree_dirs = 1000;
constexpr int tree_files_per_dir = 10;

/// The names of the tree under `root`, in the walk's order (the names are
/// zero-padded, so the bytewise order is the numeric one).
std::vector<std::string> tree_names(const std::string& root)
{
	std::vector<std::string> names;
	char name[64];
	for (int d = 0; d < tree_dirs; ++d)
		for (int f = 0; f < tree_files_per_dir; ++f) {
			snprintf(name, sizeof(name), "/d%04d/f%02d", d, f);
			names.push_back(root + name);
		}
	return names;
}

/// Writes the files of the tree, 1 to 4 KiB of text each.
void write_tree(const std::string& root, const std::vector<std::string>& names,
		const std::string& text)
{
	mkdir(root.c_str(), 0755);
	for (size_t i = 0; i < names.size(); ++i) {
		if (i % tree_files_per_dir == 0) {
			const std::string dir = names[i].substr(0, names[i].rfind('/'));
			mkdir(dir.c_str(), 0755);
		}
		const size_t size = 1024 + (i * 617) % 3072;
		write_file(names[i], text.substr((i * 4099) % (text.size() - size), size));
	}
}

void write_list(const std::string& p, const std::vector<std::string>& names, const char* suffix)
{
	std::string list;
	for (const std::string& n : names)
		list += n + suffix + '\0';
	write_file(p, list);
}

/// qk -r on a tree against qk --files0 with the same names: in test mode,
/// where the walk's share is largest, and compressing in place.
void bench_tree()
{
	const std::string root = path("tree");
	const std::vector<std::string> names = tree_names(root);
	const std::string text = bench::corpus_text(1 << 20, 14);
	const std::string list = path("tree-list");
	progress("trees: %zu files in %d directories\n", names.size(), tree_dirs);

	struct tree_case {
		const char* name;
		std::vector<std::string> args;
		const char* listed; // suffix of the listed names
		bool rebuild;       // the tree is written again before each run
	};
	const tree_case cases[] = {
		{ "test -r vs --files0", { "-t" }, ".qk", false },
		{ "compress -1 --no-sync -r vs --files0", { "-1", "--no-sync" }, "", true },
	};

	// The test row's tree holds .qk files only.
	write_tree(root, names, text);
	std::string error;
	long rss = 0;
	if (run_qk({ "-1", "-r", "--no-sync", root }, &rss, &error) < 0)
		die("cannot compress the tree: " + error);

	for (const tree_case& c : cases) {
		write_list(list, names, c.listed);
		versus_row row;
		row.name = c.name;
		row.subject = "-r";
		row.reference = "--files0";
		row.bytes = names.size();
		row.target = 1 / 1.1;
		auto prepare = [&] {
			if (!c.rebuild)
				return;
			for (const std::string& n : names)
				remove_file(n + ".qk");
			write_tree(root, names, text);
		};
		if (c.rebuild)
			for (const std::string& n : names)
				remove_file(n + ".qk");
		for (int run = 0; run < cfg.runs && row.error.empty(); ++run) {
			for (int side = 0; side < 2 && row.error.empty(); ++side) {
				const bool subject = (side == 0) == (run % 2 == 0);
				prepare();
				std::vector<std::string> args = c.args;
				args.push_back(subject ? "-r" : "--files0=" + list);
				if (subject)
					args.push_back(root);
				long kib = 0;
				const double t = run_qk(args, &kib, &row.error);
				if (t >= 0)
					(subject ? row.subject_s : row.reference_s).push_back(t);
			}
		}
		if (row.error.empty()) {
			struct stat st;
			const std::string probe = names.back() + ".qk";
			if (stat(probe.c_str(), &st) != 0)
				row.error = "no output " + probe;
		}
		progress("  %-34s -r %8.3f s   --files0 %8.3f s%s\n", row.name.c_str(),
				median(row.subject_s), median(row.reference_s),
				row.error.empty() ? "" : "   (failed)");
		tree_rows.push_back(row);
	}

	for (const std::string& n : names)
		remove_file(n + ".qk");
	for (int d = 0; d < tree_dirs; ++d) {
		const std::string dir = names[static_cast<size_t>(d) * tree_files_per_dir];
		rmdir(dir.substr(0, dir.rfind('/')).c_str());
	}
	rmdir(root.c_str());
	keep_or_remove(list);
}

/// The thread count of qk's -vv line "Using N threads" or "Using N of M
/// threads: ..."; 0 when there is none.
uint32_t threads_said(const std::string& err_path)
{
	std::string err;
	if (!read_file(err_path, &err))
		return 0;
	const size_t at = err.find(": Using ");
	return at == std::string::npos ? 0 : static_cast<uint32_t>(atoi(err.c_str() + at + 8));
}

/// taskset -c A,B qk -T0: two threads, and the memory of two.
void bench_fit(const thread_sizes& ts)
{
	const unpinned all_processors;
	bench::fit_row row;
	row.name = "taskset (2 cpus) qk -T0 -6";
	row.threads_wanted = 2;
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof(set), &set) == 0)
		for (int c = 0; c < CPU_SETSIZE; ++c)
			if (CPU_ISSET(c, &set))
				cpus.push_back(c);
	if (cpus.size() < 2 || access("/usr/bin/taskset", X_OK) != 0) {
		row.error = cpus.size() < 2 ? "fewer than two processors" : "no /usr/bin/taskset";
		fit_rows.push_back(row);
		return;
	}

	const std::string data = bench::corpus_text(ts.pipe_text, 15);
	const std::string in = path("fit-text");
	const std::string out = in + ".qk";
	const std::string err_path = path("qk-stderr.txt");
	write_file(in, data);
	progress("threads that fit: qk -T0 -6 on %.0f MiB under taskset -c %d,%d\n",
			data.size() / mib, cpus[0], cpus[1]);

	const std::string mask = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
	for (bool restricted : { true, false }) {
		std::vector<std::string> argv;
		if (restricted)
			argv = { "/usr/bin/taskset", "-c", mask };
		argv.insert(argv.end(), { cfg.qk, "-T0", "-6", "-vv", "-k", in });
		remove_file(out);
		const bench::spawn_result r = bench::spawn_run(argv, "", "", err_path, -1);
		if (!r.ok()) {
			row.error = describe_failure(r, err_path);
			break;
		}
		if (restricted) {
			row.threads_seen = threads_said(err_path);
			row.qk_kib = r.maxrss_kib;
			if (row.error.empty())
				row.error = check_qk_file(out, data);
		} else {
			row.all_threads = threads_said(err_path);
			row.all_kib = r.maxrss_kib;
		}
	}
	remove_file(out);

	// qk cuts the file into one block per thread, no smaller than 3 MiB
	// and no larger than liblzma's default.
	lzma_mt mt = {};
	mt.threads = 2;
	mt.preset = 6;
	mt.check = LZMA_CHECK_CRC64;
	const uint64_t half = (data.size() + 1) / 2;
	const uint64_t default_block = uint64_t { 24 } << 20;
	mt.block_size = half < default_block ? std::max(half, uint64_t { 3 } << 20) : 0;
	row.plan_bytes = lzma_stream_encoder_mt_memusage(&mt);
	progress("  %-34s %u threads, %.1f MiB (all processors: %u threads, %.1f MiB)\n",
			row.name.c_str(), row.threads_seen, row.qk_kib / 1024.0, row.all_threads,
			row.all_kib / 1024.0);
	fit_rows.push_back(row);
	keep_or_remove(in);
}

/// The name of the file system that holds `p`, as far as it is known here.
std::string file_system_of(const std::string& p)
{
	struct statfs fs;
	if (statfs(p.c_str(), &fs) != 0)
		return "unknown file system";
	switch (static_cast<unsigned long>(fs.f_type)) {
	case 0xEF53:
		return "ext4";
	case 0x58465342:
		return "xfs";
	case 0x01021994:
		return "tmpfs";
	case 0x9123683E:
		return "btrfs";
	case 0x794C7630:
		return "overlayfs";
	default: {
		char text[48];
		snprintf(text, sizeof(text), "file system 0x%lx", static_cast<unsigned long>(fs.f_type));
		return text;
	}
	}
}

/// Start-up cost of one qk process: compressing an empty file.
double startup_seconds()
{
	const std::string p = path("empty");
	write_file(p, "");
	std::vector<double> t;
	std::string error;
	for (int i = 0; i < 5 && error.empty(); ++i) {
		remove_file(p + ".qk");
		long rss = 0;
		const double s = run_qk({ "-k", p }, &rss, &error);
		if (s >= 0)
			t.push_back(s);
	}
	remove_file(p + ".qk");
	remove_file(p);
	return median(t);
}

/// --robot's records cost nothing measurable: a -T0 decode of a large file
/// with them against the same without, within half a percent.
void bench_robot()
{
	const size_t size = cfg.quick ? 256u << 20 : size_t { 1 } << 30;
	const filter_chain chain(1, false);
	progress("robot: decompress -T0 %.0f MiB of text with and without --robot\n", size / mib);
	const std::string text = bench::corpus_text(size, 23);
	const std::string in = path("robot-text.qk");
	const unpinned all_processors;
	write_file(in, bench::encode(text, chain.f, cfg.procs, 4 << 20));

	versus_row row;
	row.name = "decompress -T0 --robot";
	row.subject = "robot";
	row.reference = "plain";
	row.bytes = text.size();
	row.target = 0.995;
	row.error = check_output({ "--robot", "-dc", "-T0", in }, text);
	measure_versus(row, { "--robot", "-dc", "-T0", in }, { "-dc", "-T0", in });
	keep_or_remove(in);
}

void usage()
{
	printf("Usage: qkbench --qk PATH [--quick] [--runs N] [--dir DIR] [--keep]\n"
	       "               [--only SECTION,...] [--cpu N] [--verbose]\n"
	       "               [--against PATH]\n"
	       "Sections: compress, decompress, sparse, list, mt, blocks, pipe, scaling,\n"
	       "sigint, tree, fit, batch, range, robot.\n"
	       "--quick: smaller inputs and 3 runs (about a minute); default 9 runs\n"
	       "(the thread rows: at most 3).\n"
	       "--dir: where the work files go (default: a new directory under $TMPDIR\n"
	       "or /tmp, removed at the end unless --keep).\n"
	       "--cpu N: run qk and liblzma on processor N in the single-threaded rows\n"
	       "(default: the one qkbench started on; -1: do not pin). Both sides on\n"
	       "one processor see the same caches and clock.\n"
	       "--verbose: every single time on standard error.\n"
	       "--against PATH: the batch rows also time another build of qk with\n"
	       "--no-sync against this one (this / other at most 1).\n"
	       "(qkbench --liblzma-decode FILE THREADS is the baseline of the memory rows\n"
	       "of threaded decoding, and qkbench --liblzma-encode IN OUT THREADS BLOCK\n"
	       "that of the blocks rows, both started by qkbench itself.)\n");
}

void parse_args(int argc, char** argv)
{
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				die("option " + a + " needs a value");
			return argv[++i];
		};
		if (a == "--qk") {
			cfg.qk = value();
		} else if (a == "--quick") {
			cfg.quick = true;
		} else if (a == "--runs") {
			cfg.runs = atoi(value().c_str());
			if (cfg.runs < 1)
				die("--runs needs a positive number");
		} else if (a == "--dir") {
			cfg.dir = value();
		} else if (a == "--keep") {
			cfg.keep = true;
		} else if (a == "--cpu") {
			cfg.cpu = atoi(value().c_str());
		} else if (a == "--against") {
			cfg.against = value();
		} else if (a == "--verbose") {
			cfg.verbose = true;
		} else if (a == "--only") {
			std::stringstream s(value());
			std::string item;
			while (std::getline(s, item, ','))
				cfg.only.insert(item);
		} else if (a == "--help" || a == "-h") {
			usage();
			exit(0);
		} else {
			usage();
			die("unknown argument " + a);
		}
	}
	if (cfg.qk.empty()) {
		usage();
		die("--qk PATH is required");
	}
	char* real = realpath(cfg.qk.c_str(), nullptr);
	if (real == nullptr || access(real, X_OK) != 0)
		die("not an executable: " + cfg.qk);
	cfg.qk = real;
	free(real);
	real = realpath("/proc/self/exe", nullptr);
	if (real == nullptr)
		die("cannot find this program: " + std::string(strerror(errno)));
	cfg.self = real;
	free(real);
	if (cfg.runs == 0)
		cfg.runs = cfg.quick ? 3 : 9;
	// Under taskset or in a container, the processors this process may use
	// are what the threads get, not those of the host.
	const long online = sysconf(_SC_NPROCESSORS_ONLN);
	cfg.online = online > 0 ? static_cast<uint32_t>(online) : 1;
	cpu_set_t allowed;
	cfg.procs = cfg.online;
	if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
		cfg.procs = static_cast<uint32_t>(CPU_COUNT(&allowed));
	if (cfg.cpu == -2)
		cfg.cpu = sched_getcpu();
	if (cfg.cpu < -1)
		cfg.cpu = -1;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc == 4 && strcmp(argv[1], "--liblzma-decode") == 0)
		return liblzma_decode_main(argv[2], argv[3]);
	if (argc == 6 && strcmp(argv[1], "--liblzma-encode") == 0)
		return liblzma_encode_main(argv[2], argv[3], argv[4], argv[5]);
	// Before anything large exists: see spawn.hpp.
	bench::spawn_helper_start();
	// A qk that stops reading its pipe must not end the benchmark.
	signal(SIGPIPE, SIG_IGN);
	parse_args(argc, argv);
	pin(cfg.cpu);

	const sizes& sz = cfg.quick ? quick_sizes : full_sizes;

	bool made_dir = false;
	if (cfg.dir.empty()) {
		const char* tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")
				+ "/qkbench-XXXXXX";
		if (mkdtemp(&tmpl[0]) == nullptr)
			die("cannot create a work directory: " + std::string(strerror(errno)));
		cfg.dir = tmpl;
		made_dir = true;
	} else if (mkdir(cfg.dir.c_str(), 0755) != 0 && errno != EEXIST) {
		die("cannot create " + cfg.dir + ": " + strerror(errno));
	}

	const std::string fs = file_system_of(cfg.dir);
	printf("qkbench: %s mode, %d runs, %u processors usable (%u online), liblzma %s\n"
	       "qk: %s\nwork files: %s (%s)\n",
			cfg.quick ? "quick" : "full", cfg.runs, cfg.procs, cfg.online,
			lzma_version_string(), cfg.qk.c_str(), cfg.dir.c_str(), fs.c_str());
	if (cfg.cpu >= 0)
		printf("single-threaded rows: qk and liblzma both pinned to processor %d\n", cfg.cpu);
	fflush(stdout);

	const double startup = startup_seconds();
	progress("qk start-up (compress an empty file): %.2f ms\n", startup * 1e3);

	if (wanted("compress") || wanted("decompress")) {
		progress("building the corpus\n");
		const std::string text = bench::corpus_text(std::max({ sz.text_fast, sz.text_slow,
									    sz.dec_text }),
				1);
		const std::string binary = bench::corpus_binary(std::max(sz.binary, sz.dec_binary), 2);
		const std::string random = bench::corpus_random(std::max(sz.random, sz.dec_random), 3);
		if (wanted("compress")) {
			bench_compress("text", text.substr(0, sz.text_fast), 1, false);
			bench_compress("text", text.substr(0, sz.text_slow), 6, false);
			bench_compress("text", text.substr(0, sz.text_slow), 9, false);
			bench_compress("binary", binary.substr(0, sz.binary), 6, true);
			bench_compress("random", random.substr(0, sz.random), 6, false);
		}
		if (wanted("decompress")) {
			bench_decompress("text", text.substr(0, sz.dec_text), 6, false);
			bench_decompress("binary", binary.substr(0, sz.dec_binary), 6, true);
			// The encoder stores random data as uncompressed chunks
			// at any preset; building them directly takes no time.
			bench_decompress("random", random.substr(0, sz.dec_random), -1, false);
		}
	}
	if (wanted("sparse"))
		bench_sparse(sz.zeros);
	if (wanted("list")) {
		bench_list(sz.list_streams);
		bench_list_walk({ 20000, 100000 });
	}
	if (wanted("mt"))
		bench_mt(sz.mt_preset, std::min(cfg.runs, sz.mt_runs));
	if (wanted("blocks"))
		bench_blocks();
	const thread_sizes& ts = cfg.quick ? quick_thread_sizes : full_thread_sizes;
	if (wanted("pipe"))
		bench_pipe(ts);
	if (wanted("scaling"))
		bench_scaling(ts);
	if (wanted("sigint"))
		bench_sigint(ts);
	if (wanted("tree"))
		bench_tree();
	if (wanted("fit"))
		bench_fit(ts);
	if (wanted("range"))
		bench_range();
	if (wanted("batch"))
		bench_batch();
	if (wanted("robot"))
		bench_robot();

	printf("\nqk start-up (qk -k on an empty file, median of 5): %.2f ms\n", startup * 1e3);
	bench::report_context ctx;
	ctx.runs = cfg.runs;
	ctx.procs = cfg.procs;
	ctx.online = cfg.online;
	ctx.fs = fs;
	ctx.helper_kib = bench::spawn_helper_maxrss_kib();
	ctx.mt_preset = mt_preset;
	ctx.mt_input_blocks = mt_input_blocks;
	ctx.mt_block_bytes = mt_block_bytes;
	bench::print_timing_table(timing_rows, ctx);
	bench::print_memory_table(timing_rows, mt_rows, ctx);
	bench::print_list_table(list_rows, ctx);
	bench::print_list_walk_table(list_walk_rows, cfg.runs, cfg.procs);
	bench::print_mt_table(mt_rows, ctx);
	bench::print_versus_table(versus_rows, ctx);
	bench::print_stop_table(stop_rows, ctx);
	bench::print_peak_table(peak_rows, ctx);
	bench::print_tree_table(tree_rows, ctx);
	bench::print_fit_table(fit_rows, ctx);
	bench::print_batch_table(batch_rows, cfg.runs, cfg.procs, batch_files, batch_file_bytes,
			file_system_of(cfg.dir));
	bench::print_against_table(against_rows, cfg.against, cfg.runs, cfg.procs, batch_files,
			batch_file_bytes, file_system_of(cfg.dir));

	keep_or_remove(path("qk-stderr.txt"));
	if (made_dir && !cfg.keep)
		rmdir(cfg.dir.c_str());
	return 0;
}
