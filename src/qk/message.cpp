#include "qk/message.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/time.h>
#include <unistd.h>

#include "common/portkit.hpp"
#include "config.hpp"
#include "qk/status.hpp"
#include "qk/i18n.hpp"
#include "qk/signals.hpp"
#include "qk/util_text.hpp"

namespace {

verbosity_level verbosity = V_WARNING;

/// Standard error is a terminal: the progress line is drawn in place.
bool progress_automatic = false;

unsigned int files_total = 0;
unsigned int files_pos = 0;
const char* filename = nullptr;
bool first_filename_printed = false;
bool current_filename_printed = false;

volatile std::sig_atomic_t progress_needs_updating = 0;
bool progress_started = false;
/// A line drawn in place has not yet been completed by a newline.
bool progress_active = false;
lzma_stream* progress_strm = nullptr;
uint64_t start_time = 0;
uint64_t expected_in_size = 0;

void progress_signal_handler(int /*sig*/)
{
	progress_needs_updating = 1;
}

void print_filename()
{
	if (opt_robot)
		return;
	// A run on standard input alone has nothing worth a header.
	if (files_total == 1 && filename == stdin_filename)
		return;

	signals_block();
	FILE* file = opt_mode == MODE_LIST ? stdout : stderr;
	if (first_filename_printed)
		fputc('\n', file);
	first_filename_printed = true;
	current_filename_printed = true;
	if (files_total == 0)
		fprintf(file, "%s (%u)\n", filename, files_pos);
	else
		fprintf(file, "%s (%u/%u)\n", filename, files_pos, files_total);
	signals_unblock();
}

uint64_t my_time()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t progress_elapsed()
{
	return my_time() - start_time;
}

/// Input position, compressed and uncompressed amounts of the current file.
void progress_pos(uint64_t* in_pos, uint64_t* compressed, uint64_t* uncompressed)
{
	// With threads much of the data sits in liblzma's own buffers; only
	// liblzma can say how far it really is. Without a coder (a copy of
	// unrecognised data) the counters are kept by hand.
	uint64_t in = progress_strm->total_in;
	uint64_t out = progress_strm->total_out;
	if (progress_strm->internal != nullptr)
		lzma_get_progress(progress_strm, &in, &out);

	*in_pos = in;
	if (opt_mode == MODE_COMPRESS) {
		*compressed = out;
		*uncompressed = in;
	} else {
		*compressed = in;
		*uncompressed = out;
	}
}

void progress_flush(bool completed);

void vmessage(verbosity_level level, const char* fmt, va_list ap)
{
	if (level > verbosity)
		return;

	signals_block();
	progress_flush(false);
	fprintf(stderr, _("%s: "), portkit_progname);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	signals_unblock();
}

} // namespace

// The renderers of the progress fields take every input as a parameter so
// that they can be tested without a running file.

const char* message_progress_percentage(uint64_t in_pos, uint64_t expected)
{
	static char buf[16];
	if (expected == 0 || in_pos > expected)
		return "--- %";

	// 99.9 rather than 100: "100 %" is kept for a file that has really
	// been completed.
	snprintf(buf, sizeof(buf), "%.1f %%",
			static_cast<double>(in_pos) / static_cast<double>(expected) * 99.9);
	return buf;
}

const char* message_progress_sizes(uint64_t compressed, uint64_t uncompressed, bool final_form)
{
	static char buf[128];
	char* pos = buf;
	size_t left = sizeof(buf);
	const nicestr_unit unit_min = final_form ? NICESTR_B : NICESTR_MIB;

	my_snprintf(&pos, &left, "%s / %s",
			uint64_to_nicestr(compressed, unit_min, NICESTR_TIB, false, 0),
			uint64_to_nicestr(uncompressed, unit_min, NICESTR_TIB, false, 1));

	const double ratio = uncompressed == 0 ? 16.0
					       : static_cast<double>(compressed) / static_cast<double>(uncompressed);
	if (ratio > 9.999)
		my_snprintf(&pos, &left, " > %.3f", 9.999);
	else
		my_snprintf(&pos, &left, " = %.3f", ratio);

	return buf;
}

const char* message_progress_speed(uint64_t uncompressed, uint64_t elapsed)
{
	// Larger than any text it can hold, so that the compiler can see that
	// nothing is cut.
	static char buf[32];
	if (elapsed < 3000000)
		return "";

	static const char unit[][8] = { "KiB/s", "MiB/s", "GiB/s" };
	size_t unit_index = 0;
	double speed = static_cast<double>(uncompressed)
			/ (static_cast<double>(elapsed) * 1024.0 / 1000000.0);
	while (speed > 999.0) {
		speed /= 1024.0;
		if (++unit_index == sizeof(unit) / sizeof(unit[0]))
			return "";
	}

	snprintf(buf, sizeof(buf), "%.*f %s", speed > 9.9 ? 0 : 1, speed, unit[unit_index]);
	return buf;
}

const char* message_progress_time(uint64_t elapsed)
{
	static char buf[11];
	const uint64_t seconds64 = elapsed / 1000000;
	if (seconds64 == 0 || seconds64 > 35999999)
		return "";
	const unsigned int seconds = static_cast<unsigned int>(seconds64);

	if (seconds < 3600)
		snprintf(buf, sizeof(buf), "%u:%02u", seconds / 60, seconds % 60);
	else
		snprintf(buf, sizeof(buf), "%u:%02u:%02u",
				seconds / 3600, (seconds % 3600) / 60, seconds % 60);
	return buf;
}

const char* message_progress_remaining(uint64_t in_pos, uint64_t expected, uint64_t elapsed)
{
	static char buf[11];
	if (expected == 0 || in_pos > expected || in_pos < (UINT64_C(1) << 19) || elapsed < 8000000)
		return "";

	const double estimate = static_cast<double>(expected - in_pos)
			* (static_cast<double>(elapsed) / 1000000.0)
			/ static_cast<double>(in_pos);
	// The limit applies to the truncated estimate, so anything that
	// truncates to the last day shown is still shown.
	if (estimate >= 86313601.0)
		return "";
	uint32_t r = static_cast<uint32_t>(estimate);
	if (r < 1)
		r = 1;

	// Rounding is always upwards, so the estimate errs on the long side.
	if (r <= 10) {
		snprintf(buf, sizeof(buf), "%u s", r);
	} else if (r <= 50) {
		r = (r + 4) / 5 * 5;
		snprintf(buf, sizeof(buf), "%u s", r);
	} else if (r <= 590) {
		r = (r + 9) / 10 * 10;
		snprintf(buf, sizeof(buf), "%u min %u s", r / 60, r % 60);
	} else if (r <= 3540) {
		r = (r + 59) / 60;
		snprintf(buf, sizeof(buf), "%u min", r);
	} else if (r <= 35400) {
		r = (r + 599) / 600 * 10;
		snprintf(buf, sizeof(buf), "%u h %u min", r / 60, r % 60);
	} else if (r <= 82800) {
		r = (r + 3599) / 3600;
		snprintf(buf, sizeof(buf), "%u h", r);
	} else if (r <= 860400) {
		r = (r + 3599) / 3600;
		snprintf(buf, sizeof(buf), "%u d %u h", r / 24, r % 24);
	} else {
		r = (r + 86399) / 86400;
		snprintf(buf, sizeof(buf), "%u d", r);
	}
	return buf;
}

namespace {

void progress_flush(bool completed)
{
	if (!progress_started || verbosity < V_VERBOSE)
		return;

	uint64_t in_pos, compressed, uncompressed;
	progress_pos(&in_pos, &compressed, &uncompressed);

	if (!completed && !progress_active && (compressed == 0 || uncompressed == 0))
		return;

	progress_active = false;
	const uint64_t elapsed = progress_elapsed();

	signals_block();
	if (progress_automatic) {
		const char* cols[5] = {
			completed ? "100 %" : message_progress_percentage(in_pos, expected_in_size),
			message_progress_sizes(compressed, uncompressed, true),
			message_progress_speed(uncompressed, elapsed),
			message_progress_time(elapsed),
			completed ? "" : message_progress_remaining(in_pos, expected_in_size, elapsed),
		};
		fprintf(stderr, "\r %*s %*s   %*s %10s   %10s\n",
				portkit_mbstr_fw(cols[0], 6), cols[0],
				portkit_mbstr_fw(cols[1], 35), cols[1],
				portkit_mbstr_fw(cols[2], 9), cols[2],
				cols[3], cols[4]);
	} else {
		fprintf(stderr, "%s: ", filename);
		if (!completed) {
			const char* percentage = message_progress_percentage(in_pos, expected_in_size);
			if (percentage[0] != '-')
				fprintf(stderr, "%s, ", percentage);
		}
		fprintf(stderr, "%s", message_progress_sizes(compressed, uncompressed, true));
		const char* speed = message_progress_speed(uncompressed, elapsed);
		if (speed[0] != '\0')
			fprintf(stderr, ", %s", speed);
		const char* elapsed_str = message_progress_time(elapsed);
		if (elapsed_str[0] != '\0')
			fprintf(stderr, ", %s", elapsed_str);
		fputc('\n', stderr);
	}
	signals_unblock();
}

} // namespace

void message_init()
{
	progress_automatic = isatty(STDERR_FILENO) != 0;

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = &progress_signal_handler;
	sigemptyset(&sa.sa_mask);
	// No SA_RESTART: a slow read or write must return so that its loop
	// can look at the abort flag.
	sa.sa_flags = 0;

	for (int sig : signals_progress)
		if (sigaction(sig, &sa, nullptr) != 0)
			message_signal_handler();
}

void message_verbosity_increase()
{
	if (verbosity < V_DEBUG)
		verbosity = static_cast<verbosity_level>(verbosity + 1);
}

void message_verbosity_decrease()
{
	if (verbosity > V_SILENT)
		verbosity = static_cast<verbosity_level>(verbosity - 1);
}

verbosity_level message_verbosity_get()
{
	return verbosity;
}

void message_set_files(unsigned int files)
{
	files_total = files;
}

void message_filename(const char* name)
{
	++files_pos;
	filename = name;

	if (verbosity >= V_VERBOSE && (progress_automatic || opt_mode == MODE_LIST))
		print_filename();
	else
		current_filename_printed = false;
}

void message(verbosity_level level, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(level, fmt, ap);
	va_end(ap);
}

void message_warning(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_WARNING, fmt, ap);
	va_end(ap);
	set_exit_status(E_WARNING);
}

void message_error(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_ERROR, fmt, ap);
	va_end(ap);
	set_exit_status(E_ERROR);
}

void message_fatal(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_ERROR, fmt, ap);
	va_end(ap);
	portkit_exit(E_ERROR, E_ERROR, false);
}

void message_bug()
{
	message_fatal("%s", _("Internal error (bug)"));
}

void message_signal_handler()
{
	message_fatal("%s", _("Cannot establish signal handlers"));
}

const char* message_strm(lzma_ret code)
{
	switch (code) {
	case LZMA_NO_CHECK:
		return _("No integrity check; not verifying file integrity");
	case LZMA_UNSUPPORTED_CHECK:
		return _("Unsupported type of integrity check; not verifying file integrity");
	case LZMA_MEM_ERROR:
		return strerror(ENOMEM);
	case LZMA_MEMLIMIT_ERROR:
		return _("Memory usage limit reached");
	case LZMA_FORMAT_ERROR:
		return _("File format not recognized");
	case LZMA_OPTIONS_ERROR:
		return _("Unsupported options");
	case LZMA_DATA_ERROR:
		return _("Compressed data is corrupt");
	case LZMA_BUF_ERROR:
		return _("Unexpected end of input");
	default:
		return _("Internal error (bug)");
	}
}

void message_mem_needed(verbosity_level level, uint64_t memusage, uint64_t memlimit)
{
	if (level > verbosity)
		return;

	memusage = round_up_to_mib(memusage);

	if (memlimit == UINT64_MAX) {
		message(level, _("%s MiB of memory is required. The limiter is disabled."),
				uint64_to_str(memusage, 0));
		return;
	}

	char limit_text[128];
	if (memlimit < (UINT64_C(1) << 20))
		snprintf(limit_text, sizeof(limit_text), "%s B", uint64_to_str(memlimit, 1));
	else
		snprintf(limit_text, sizeof(limit_text), "%s MiB",
				uint64_to_str(round_up_to_mib(memlimit), 1));

	message(level, _("%s MiB of memory is required. The limit is %s."),
			uint64_to_str(memusage, 0), limit_text);
}

void message_try_help()
{
	message(V_WARNING, _("Try `%s --help' for more information."), portkit_progname);
}

void message_progress_start(lzma_stream* strm, uint64_t in_size)
{
	progress_strm = strm;
	start_time = my_time();
	expected_in_size = in_size;
	progress_started = true;

	if (verbosity >= V_VERBOSE && progress_automatic) {
		// A request left over from the previous file is dropped so that
		// the first line comes a second into this one.
		alarm(0);
		progress_needs_updating = 0;
		alarm(1);
	}
}

void message_progress_update()
{
	if (!progress_needs_updating)
		return;

	const uint64_t elapsed = progress_elapsed();
	uint64_t in_pos, compressed, uncompressed;
	progress_pos(&in_pos, &compressed, &uncompressed);

	signals_block();
	if (!current_filename_printed)
		print_filename();

	const char* cols[5] = {
		message_progress_percentage(in_pos, expected_in_size),
		message_progress_sizes(compressed, uncompressed, false),
		message_progress_speed(uncompressed, elapsed),
		message_progress_time(elapsed),
		message_progress_remaining(in_pos, expected_in_size, elapsed),
	};
	fprintf(stderr, "\r %*s %*s   %*s %10s   %10s\r",
			portkit_mbstr_fw(cols[0], 6), cols[0],
			portkit_mbstr_fw(cols[1], 35), cols[1],
			portkit_mbstr_fw(cols[2], 9), cols[2],
			cols[3], cols[4]);

	progress_needs_updating = 0;

	if (verbosity >= V_VERBOSE && progress_automatic) {
		progress_active = true;
		alarm(1);
	} else {
		// A line asked for by SIGUSR1 stands on its own.
		fputc('\n', stderr);
	}
	signals_unblock();
}

void message_progress_end(bool success)
{
	progress_flush(success);
	progress_started = false;
}

namespace {

const char* uint32_to_optstr(uint32_t num)
{
	static char buf[16];
	if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
		snprintf(buf, sizeof(buf), "%uMiB", num >> 20);
	else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
		snprintf(buf, sizeof(buf), "%uKiB", num >> 10);
	else
		snprintf(buf, sizeof(buf), "%u", num);
	return buf;
}

const char* mode_name(lzma_mode mode)
{
	switch (mode) {
	case LZMA_MODE_FAST:
		return "fast";
	case LZMA_MODE_NORMAL:
		return "normal";
	}
	return "UNKNOWN";
}

const char* mf_name(lzma_match_finder mf)
{
	switch (mf) {
	case LZMA_MF_HC3:
		return "hc3";
	case LZMA_MF_HC4:
		return "hc4";
	case LZMA_MF_BT2:
		return "bt2";
	case LZMA_MF_BT3:
		return "bt3";
	case LZMA_MF_BT4:
		return "bt4";
	}
	return "UNKNOWN";
}

// Indexed by the filter ID minus LZMA_FILTER_X86: liblzma numbers the branch
// converters consecutively.
constexpr const char* bcj_names[] = { "x86", "powerpc", "ia64", "arm", "armthumb", "sparc",
	"arm64" };
static_assert(LZMA_FILTER_ARM64 - LZMA_FILTER_X86 + 1 == std::size(bcj_names));

} // namespace

const char* message_uint32_to_optstr(uint32_t num)
{
	return uint32_to_optstr(num);
}

void message_filters_to_str(char buf[512], const lzma_filter* chain, bool show_all)
{
	char* pos = buf;
	size_t left = 512;
	buf[0] = '\0';

	for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i) {
		my_snprintf(&pos, &left, "%s", i == 0 ? "--" : " --");

		switch (chain[i].id) {
		case LZMA_FILTER_LZMA1:
		case LZMA_FILTER_LZMA2: {
			const auto* opt = static_cast<const lzma_options_lzma*>(chain[i].options);
			my_snprintf(&pos, &left, "lzma%c=dict=%s",
					chain[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
					uint32_to_optstr(opt->dict_size));
			if (show_all)
				my_snprintf(&pos, &left,
						",lc=%u,lp=%u,pb=%u,mode=%s,nice=%u,mf=%s,depth=%u",
						opt->lc, opt->lp, opt->pb, mode_name(opt->mode),
						opt->nice_len, mf_name(opt->mf), opt->depth);
			break;
		}

		case LZMA_FILTER_X86:
		case LZMA_FILTER_POWERPC:
		case LZMA_FILTER_IA64:
		case LZMA_FILTER_ARM:
		case LZMA_FILTER_ARMTHUMB:
		case LZMA_FILTER_SPARC:
		case LZMA_FILTER_ARM64: {
			my_snprintf(&pos, &left, "%s", bcj_names[chain[i].id - LZMA_FILTER_X86]);
			const auto* opt = static_cast<const lzma_options_bcj*>(chain[i].options);
			if (opt != nullptr && opt->start_offset != 0)
				my_snprintf(&pos, &left, "=start=%u", opt->start_offset);
			break;
		}

		case LZMA_FILTER_DELTA: {
			const auto* opt = static_cast<const lzma_options_delta*>(chain[i].options);
			my_snprintf(&pos, &left, "delta=dist=%u", opt->dist);
			break;
		}

		default:
			my_snprintf(&pos, &left, "UNKNOWN");
			break;
		}
	}
}

void message_filters_show(verbosity_level level, const lzma_filter* chain)
{
	if (level > verbosity)
		return;

	char buf[512];
	message_filters_to_str(buf, chain, true);
	fprintf(stderr, _("%s: Filter chain: %s\n"), portkit_progname, buf);
}

void message_version()
{
	if (opt_robot) {
		printf("QK_VERSION=%u\nLIBLZMA_VERSION=%u\n", QK_VERSION_NUMBER, lzma_version_number());
	} else {
		printf("qk (" QK_PACKAGE_NAME ") " QK_PACKAGE_VERSION "\n");
		printf("liblzma %s\n", lzma_version_string());
	}
	portkit_exit(E_SUCCESS, E_ERROR, verbosity != V_SILENT);
}

void message_help(bool long_help)
{
	printf(_("Usage: %s [OPTION]... [FILE]...\n"
		 "Compress or decompress FILEs in the .qk format.\n\n"),
			portkit_progname);

	if (long_help) {
		puts(_("Mandatory arguments to long options are mandatory for short options too.\n"));
		puts(_(" Operation mode:\n"));
	}

	puts(_("  -z, --compress      force compression\n"
	       "  -d, --decompress    force decompression\n"
	       "  -t, --test          test compressed file integrity\n"
	       "  -l, --list          list information about .qk files"));

	if (long_help)
		puts(_("\n Operation modifiers:\n"));

	puts(_("  -k, --keep          keep (don't delete) input files\n"
	       "  -f, --force         force overwrite of output file and (de)compress links\n"
	       "  -c, --stdout        write to standard output and don't delete input files"));

	if (long_help) {
		puts(_("      --single-stream decompress only the first stream of each input and\n"
		       "                      ignore whatever follows it, without a warning\n"
		       "      --ignore-check  do not verify the integrity check when decompressing"));
		puts(_("      --range=RANGE   decompress or test only the bytes BEGIN-END, BEGIN,SIZE\n"
		       "                      or BEGIN- of the uncompressed data, to standard output"));
		puts(_("      --no-sparse     do not create sparse files when decompressing\n"
		       "  -S, --suffix=.SUF   use the suffix `.SUF' on compressed files\n"
		       "      --files[=FILE]  read filenames to process from FILE; if FILE is\n"
		       "                      omitted, filenames are read from the standard input;\n"
		       "                      filenames must be terminated with the newline character\n"
		       "      --files0[=FILE] like --files but use the null character as terminator"));
		puts(_("      --no-sync       do not flush the output file and its directory to storage\n"
		       "                      before removing the input file (faster, less safe)"));

		puts(_("\n Basic file format and compression options:\n"));
		puts(_("  -F, --format=FMT    file format to encode or decode; possible values are\n"
		       "                      `auto' (default), `qk', `lzma', and `raw'\n"
		       "  -C, --check=CHECK   integrity check type: `none' (use with caution),\n"
		       "                      `crc32', `crc64' (default), or `sha256'"));
	}

	puts(_("  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
	       "                      decompressor memory usage into account before using 7-9!"));

	puts(_("  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
	       "                      does not affect decompressor memory requirements"));

	if (long_help) {
		puts(_("      --memlimit-compress=LIMIT\n"
		       "      --memlimit-decompress=LIMIT\n"
		       "  -M, --memlimit=LIMIT\n"
		       "                      set memory usage limit for compression, decompression,\n"
		       "                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults"));

		puts(_("      --no-adjust     if compression settings exceed the memory usage limit,\n"
		       "                      give an error instead of adjusting the settings downwards"));

		puts(_("  -T, --threads=NUM   use at most NUM threads for .qk files; the default is 1;\n"
		       "                      0 means one thread per processor"));

		puts(_("      --block-size=SIZE\n"
		       "                      start a new .qk block after every SIZE bytes of input;\n"
		       "                      with threads, this is the work each thread takes on"));

		puts(_("      --flush-timeout=MS\n"
		       "                      when compressing to .qk, make everything read so far\n"
		       "                      decodable once input has waited MS milliseconds and\n"
		       "                      no more is ready; 0 (the default) turns this off"));

		puts(_("\n Custom filter chain for compression (alternative for using presets):"));

		puts(_("\n"
		       "  --lzma1[=OPTS]      LZMA1 or LZMA2; OPTS is a comma-separated list of zero or\n"
		       "  --lzma2[=OPTS]      more of the following options (valid values; default):\n"
		       "                        preset=PRE reset options to a preset (0-9[e])\n"
		       "                        dict=NUM   dictionary size (4KiB - 1536MiB; 8MiB)\n"
		       "                        lc=NUM     number of literal context bits (0-4; 3)\n"
		       "                        lp=NUM     number of literal position bits (0-4; 0)\n"
		       "                        pb=NUM     number of position bits (0-4; 2)\n"
		       "                        mode=MODE  compression mode (fast, normal; normal)\n"
		       "                        nice=NUM   nice length of a match (2-273; 64)\n"
		       "                        mf=NAME    match finder (hc3, hc4, bt2, bt3, bt4; bt4)\n"
		       "                        depth=NUM  maximum search depth; 0=automatic (default)"));

		puts(_("\n"
		       "  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)\n"
		       "  --powerpc[=OPTS]    PowerPC BCJ filter (big endian only)\n"
		       "  --ia64[=OPTS]       IA-64 (Itanium) BCJ filter\n"
		       "  --arm[=OPTS]        ARM BCJ filter (little endian only)\n"
		       "  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)\n"
		       "  --arm64[=OPTS]      ARM64 BCJ filter\n"
		       "  --sparc[=OPTS]      SPARC BCJ filter\n"
		       "                      Valid OPTS for all BCJ filters:\n"
		       "                        start=NUM  start offset for conversions (default=0)"));

		puts(_("\n  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n"
		       "                        dist=NUM   distance between bytes being subtracted\n"
		       "                                   from each other (1-256; 1)"));

		puts(_("\n Other options:\n"));
	}

	puts(_("  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
	       "  -v, --verbose       be verbose; specify twice for even more verbose"));

	if (long_help) {
		puts(_("  -Q, --no-warn       make warnings not affect the exit status"));
		puts(_("      --robot         use machine-parsable messages (useful for scripts)"));
		puts("");
		puts(_("      --info-memory   display the total amount of RAM and the currently active\n"
		       "                      memory usage limits, and exit"));
		puts(_("  -h, --help          display the short help (lists only the basic options)\n"
		       "  -H, --long-help     display this long help and exit"));
	} else {
		puts(_("  -h, --help          display this short help and exit\n"
		       "  -H, --long-help     display the long help (lists also the advanced options)"));
	}

	puts(_("  -V, --version       display the version number and exit"));

	puts(_("\nWith no FILE, or when FILE is -, read standard input.\n"));

	printf(_("Report bugs to <%s> (in English or Finnish).\n"), QK_BUGREPORT);
	printf(_("%s home page: <%s>\n"), QK_PACKAGE_NAME, QK_HOMEPAGE);

	portkit_exit(E_SUCCESS, E_ERROR, verbosity != V_SILENT);
}
