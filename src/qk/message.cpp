// SPDX-License-Identifier: MIT
#include "qk/message.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/portkit.hpp"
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
/// The lines said since the file in hand was named, and whether it is
/// being tried once more (message_file_again), which says each only once.
std::vector<std::string> file_said;
bool file_again = false;

volatile std::sig_atomic_t progress_needs_updating = 0;
bool progress_started = false;
/// A line drawn in place has not yet been completed by a newline.
bool progress_active = false;
/// The columns of that line, for clearing it.
size_t progress_columns = 0;
/// message_progress_hold: the next end keeps its line back; a line kept
/// back (until message_progress_release), whether its file was completed,
/// its figures and when it ended.
bool progress_hold = false;
bool progress_held = false;
bool progress_held_completed = false;
progress_counts progress_held_counts = {};
uint64_t progress_held_time = 0;
progress_counts* progress_of = nullptr;
progress_refresh progress_refresher = nullptr;
uint64_t start_time = 0;
/// The sizes of the progress lines come with their ratio.
bool progress_ratio = true;

/// --robot: how often progress records come while a file is worked on.
constexpr long robot_interval_us = 500000;

/// --robot: the file in hand (between message_file_start and
/// message_file_end), its size and when it began; the figures it ended
/// with; the sums of the run.
bool robot_file_open = false;
/// message_filename has named a file whose start record is not yet
/// written: it waits for the input's size, unless a diagnostic comes first.
bool robot_start_pending = false;
uint64_t robot_file_size = 0;
uint64_t robot_file_time = 0;
progress_counts robot_final = {};
uint64_t robot_files = 0;
uint64_t robot_in = 0;
uint64_t robot_out = 0;
uint64_t run_start_time = 0;
/// The record being written, kept so that its memory is reused.
std::string robot_line;
/// The diagnostics that fit here are made on the stack.
constexpr size_t diagnostic_max = 4096;
/// A longer one, kept so that its memory is reused.
std::string diagnostic_long;

// Sets a flag and nothing more, because stdio is not async-signal-safe. The drawing happens later
// in message_progress_update.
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
	// An empty line separates this header from the previous one; the first header gets none.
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

/// Microseconds on a clock that no change of the system's time moves.
uint64_t my_time()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t progress_elapsed()
{
	return (progress_held ? progress_held_time : my_time()) - start_time;
}

/// Input position, compressed and uncompressed amounts of the current file.
void progress_pos(uint64_t* in_pos, uint64_t* compressed, uint64_t* uncompressed)
{
	if (progress_refresher != nullptr)
		progress_refresher(progress_of);
	const uint64_t in = progress_of->in;
	const uint64_t out = progress_of->out;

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
void robot_file_begin(uint64_t size);

/// Writes `size` bytes to standard error with one write (more only when
/// the first one is cut short), so that no line is ever split; a standard
/// error that is not blocking is waited for.
void line_write(const char* p, size_t left)
{
	signals_block();
	while (left > 0) {
		const ssize_t n = write(STDERR_FILENO, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd pfd = { STDERR_FILENO, POLLOUT, 0 };
			if (poll(&pfd, 1, -1) >= 0 || errno == EINTR)
				continue;
		}
		// A failing standard error is reported at the exit.
		if (n <= 0)
			break;
		p += n;
		left -= static_cast<size_t>(n);
	}
	signals_unblock();
}

/// Writes the record in robot_line.
void record_write()
{
	line_write(robot_line.data(), robot_line.size());
}

/// Milliseconds since the file in hand began.
uint64_t file_ms()
{
	return (my_time() - robot_file_time) / 1000;
}

/// The bytes read and written of the file in hand as its records give them.
robot_counts robot_figures(const progress_counts& c)
{
	if (c.io_known)
		return robot_counts { c.read, c.written, file_ms() };
	return robot_counts { c.in, c.out, file_ms() };
}

/// Asks for a progress record every `interval` microseconds; 0 stops.
void record_timer(long interval)
{
	struct itimerval it;
	it.it_interval.tv_sec = interval / 1000000;
	it.it_interval.tv_usec = interval % 1000000;
	it.it_value = it.it_interval;
	setitimer(ITIMER_REAL, &it, nullptr);
}

/// A progress record of the file in hand: before its coding starts, and
/// after it, the figures are those it has then.
void progress_record()
{
	if (!robot_file_open)
		return;
	progress_counts now = robot_final;
	if (progress_started) {
		if (progress_refresher != nullptr)
			progress_refresher(progress_of);
		now = *progress_of;
	}
	const robot_counts counts = robot_figures(now);
	uint64_t done = counts.in;
	uint64_t of = robot_file_size;
	if (now.units) {
		done = now.done;
		of = now.of;
	}
	robot_progress(&robot_line, filename, counts, done, of);
	record_write();
}

void vmessage(verbosity_level level, const char* fmt, va_list ap)
{
	if (level > verbosity)
		return;

	// The line is made whole first and written at once, so that no other
	// program's output sharing standard error comes into it. One longer
	// than the fixed buffer (a name can be very long) is made in memory of
	// its size rather than cut.
	char fixed[diagnostic_max];
	const int prefix = snprintf(fixed, sizeof(fixed), _("%s: "), portkit_progname);
	size_t length = prefix > 0 ? std::min(static_cast<size_t>(prefix), sizeof(fixed) - 1) : 0;
	va_list again;
	va_copy(again, ap);
	const int text = vsnprintf(fixed + length, sizeof(fixed) - length, fmt, ap);
	const char* line = fixed;
	if (text > 0 && static_cast<size_t>(text) >= sizeof(fixed) - length) {
		diagnostic_long.assign(fixed, length);
		diagnostic_long.resize(length + static_cast<size_t>(text) + 1);
		(void)vsnprintf(&diagnostic_long[length], static_cast<size_t>(text) + 1, fmt, again);
		diagnostic_long.resize(length + static_cast<size_t>(text));
		line = diagnostic_long.c_str();
	}
	va_end(again);
	if (text > 0)
		length += static_cast<size_t>(text);

	const std::string said(line, length);
	if (file_again && std::find(file_said.begin(), file_said.end(), said) != file_said.end())
		return;
	file_said.push_back(said);

	signals_block();
	// What is said about a file comes after its start record.
	if (robot_start_pending)
		robot_file_begin(robot_unknown);
	if (progress_held)
		message_progress_release(true);
	else
		progress_flush(false);
	// With --robot a name in the line must not start a line of its own.
	robot_line.clear();
	if (opt_robot)
		robot_escape(&robot_line, line);
	else
		robot_line.append(line, length);
	robot_line.push_back('\n');
	record_write();
	signals_unblock();
}

} // namespace

// The renderers of the progress fields take every input as a parameter so
// that they can be tested without a running file.

const char* message_progress_percentage(uint64_t in_pos, uint64_t expected)
{
	static char buf[16];
	// Input can pass the expected size, for instance when the file grows while it is read; no
	// percentage is given then.
	if (expected == 0 || in_pos > expected)
		return "--- %";

	// 99.9 rather than 100: "100 %" is kept for a file that has really
	// been completed.
	snprintf(buf, sizeof(buf), "%.1f %%",
			static_cast<double>(in_pos) / static_cast<double>(expected) * 99.9);
	return buf;
}

const char* message_progress_sizes(uint64_t compressed, uint64_t uncompressed, bool final_form,
		bool ratio_shown)
{
	static char buf[128];
	char* pos = buf;
	size_t left = sizeof(buf);
	const nicestr_unit unit_min = final_form ? NICESTR_B : NICESTR_MIB;

	my_snprintf(&pos, &left, "%s / %s",
			uint64_to_nicestr(compressed, unit_min, NICESTR_TIB, false, 0),
			uint64_to_nicestr(uncompressed, unit_min, NICESTR_TIB, false, 1));

	if (!ratio_shown)
		return buf;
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
	// Microseconds times 1024 / 1000000 gives a divisor that yields KiB/s. For example, 10485760
	// bytes in 4000000 microseconds is 10485760 / 4096 = 2560 KiB/s, which the loop turns into
	// "2.5 MiB/s".
	double speed = static_cast<double>(uncompressed)
			/ (static_cast<double>(elapsed) * 1024.0 / 1000000.0);
	while (speed > 999.0) {
		speed /= 1024.0;
		// Beyond GiB/s no unit is left; returning here keeps the index inside the table.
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
	// 35999999 seconds is "9999:59:59", ten characters that fill the buffer together with the
	// terminating NUL.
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
	// Waits for 512 KiB of input and eight seconds, since a projection from less would jump about.
	// The size test also rules out a division by zero below.
	if (expected == 0 || in_pos > expected || in_pos < (UINT64_C(1) << 19) || elapsed < 8000000)
		return "";

	// Assumes the rest proceeds at the average speed so far: with 30 of 120 MiB read in 10
	// seconds, 90 * 10 / 30 gives 30 seconds.
	const double estimate = static_cast<double>(expected - in_pos)
			* (static_cast<double>(elapsed) / 1000000.0)
			/ static_cast<double>(in_pos);
	// The limit applies to the truncated estimate, so anything that
	// truncates to the last day shown is still shown.
	if (estimate >= 86313601.0)
		return "";
	uint32_t r = static_cast<uint32_t>(estimate);
	// An estimate below one second truncates to zero and is shown as "1 s".
	if (r < 1)
		r = 1;

	// Rounding is always upwards, so the estimate errs on the long side.
	if (r <= 10) {
		snprintf(buf, sizeof(buf), "%u s", r);
	} else if (r <= 50) {
		// Rounds up to a multiple of 5 seconds: 11 becomes 15. The upper bound of each branch is
		// itself a multiple of its step, so rounding never passes it.
		r = (r + 4) / 5 * 5;
		snprintf(buf, sizeof(buf), "%u s", r);
	} else if (r <= 590) {
		r = (r + 9) / 10 * 10;
		snprintf(buf, sizeof(buf), "%u min %u s", r / 60, r % 60);
	} else if (r <= 3540) {
		r = (r + 59) / 60;
		snprintf(buf, sizeof(buf), "%u min", r);
	} else if (r <= 35400) {
		// From here r changes its unit, to tens of minutes counted in minutes: 4000 seconds gives
		// 4599 / 600 = 7, then 70, shown as "1 h 10 min".
		r = (r + 599) / 600 * 10;
		snprintf(buf, sizeof(buf), "%u h %u min", r / 60, r % 60);
	} else if (r <= 82800) {
		r = (r + 3599) / 3600;
		snprintf(buf, sizeof(buf), "%u h", r);
	} else if (r <= 860400) {
		// Now r counts hours: 860400 seconds is 239 hours, shown as "9 d 23 h".
		r = (r + 3599) / 3600;
		snprintf(buf, sizeof(buf), "%u d %u h", r / 24, r % 24);
	} else {
		// The largest value that gets here, 86313600, is exactly 999 days.
		r = (r + 86399) / 86400;
		snprintf(buf, sizeof(buf), "%u d", r);
	}
	return buf;
}

namespace {

void progress_flush(bool completed)
{
	if (!progress_started || verbosity < V_VERBOSE || opt_robot)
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
			completed ? "100 %" : message_progress_percentage(in_pos, progress_of->total),
			message_progress_sizes(compressed, uncompressed, true, progress_ratio),
			message_progress_speed(uncompressed, elapsed),
			message_progress_time(elapsed),
			completed ? "" : message_progress_remaining(in_pos, progress_of->total, elapsed),
		};
		fprintf(stderr, "\r %*s %*s   %*s %10s   %10s\n",
				portkit_mbstr_fw(cols[0], 6), cols[0],
				portkit_mbstr_fw(cols[1], 35), cols[1],
				portkit_mbstr_fw(cols[2], 9), cols[2],
				cols[3], cols[4]);
	} else {
		fprintf(stderr, "%s: ", filename);
		if (!completed) {
			const char* percentage = message_progress_percentage(in_pos, progress_of->total);
			if (percentage[0] != '-')
				fprintf(stderr, "%s, ", percentage);
		}
		fprintf(stderr, "%s", message_progress_sizes(compressed, uncompressed, true, progress_ratio));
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
	run_start_time = my_time();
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
	file_said.clear();
	file_again = false;
	status_file_start();
	robot_start_pending = opt_robot && opt_mode != MODE_LIST;

	if (verbosity >= V_VERBOSE && (progress_automatic || opt_mode == MODE_LIST))
		print_filename();
	else
		current_filename_printed = false;
}

void message_file_again()
{
	file_again = true;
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
	// Recorded even when the verbosity suppressed the text, so a quiet run still reports the
	// warning in its status.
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
	// LZMA_OK and LZMA_STREAM_END land here too, so pass only codes that stand for a problem.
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
	// Rounding up would show a small limit such as 4096 bytes as 1 MiB, so limits below 1 MiB are
	// given in bytes.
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

void message_progress_start(progress_counts* counts, progress_refresh refresh)
{
	progress_of = counts;
	progress_refresher = refresh;
	start_time = my_time();
	progress_started = true;
	progress_ratio = true;

	if (verbosity >= V_VERBOSE && progress_automatic && !opt_robot) {
		// A request left over from the previous file is dropped so that
		// the first line comes a second into this one.
		alarm(0);
		progress_needs_updating = 0;
		alarm(1);
	}
}

void message_progress_without_ratio()
{
	progress_ratio = false;
}

void message_progress_update()
{
	if (!progress_needs_updating)
		return;
	if (opt_robot) {
		progress_needs_updating = 0;
		progress_record();
		return;
	}

	const uint64_t elapsed = progress_elapsed();
	uint64_t in_pos, compressed, uncompressed;
	progress_pos(&in_pos, &compressed, &uncompressed);

	signals_block();
	if (!current_filename_printed)
		print_filename();

	const char* cols[5] = {
		message_progress_percentage(in_pos, progress_of->total),
		message_progress_sizes(compressed, uncompressed, false, progress_ratio),
		message_progress_speed(uncompressed, elapsed),
		message_progress_time(elapsed),
		message_progress_remaining(in_pos, progress_of->total, elapsed),
	};
	// Made first, so that its columns are known for clearing it.
	char line[512];
	snprintf(line, sizeof(line), " %*s %*s   %*s %10s   %10s",
			portkit_mbstr_fw(cols[0], 6), cols[0],
			portkit_mbstr_fw(cols[1], 35), cols[1],
			portkit_mbstr_fw(cols[2], 9), cols[2],
			cols[3], cols[4]);
	fprintf(stderr, "\r%s\r", line);
	const size_t width = portkit_mbstr_width(line, nullptr);
	progress_columns = width == SIZE_MAX ? strlen(line) : width;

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
	// A worker that ended its own progress has nothing left to read.
	if (!progress_started || progress_held)
		return;
	if (progress_hold) {
		// The caller's counts end with its file: the line keeps a copy.
		progress_hold = false;
		if (progress_refresher != nullptr)
			progress_refresher(progress_of);
		progress_held_counts = *progress_of;
		progress_of = &progress_held_counts;
		progress_refresher = nullptr;
		progress_held_time = my_time();
		progress_held_completed = success;
		progress_held = true;
		robot_final = progress_held_counts;
		return;
	}
	progress_flush(success);
	if (progress_refresher != nullptr)
		progress_refresher(progress_of);
	robot_final = *progress_of;
	progress_started = false;
}

void message_progress_hold()
{
	progress_hold = true;
}

void message_progress_release(bool draw)
{
	progress_hold = false;
	if (!progress_held)
		return;
	if (draw) {
		progress_flush(progress_held_completed);
	} else if (progress_active) {
		progress_active = false;
		fprintf(stderr, "\r%*s\r", static_cast<int>(progress_columns), "");
	}
	progress_held = false;
	progress_started = false;
}

void message_progress_waiting()
{
	if (opt_robot)
		message_progress_update();
}

void message_file_start(uint64_t size)
{
	if (robot_start_pending)
		robot_file_begin(size);
}

namespace {

void robot_file_begin(uint64_t size)
{
	robot_start_pending = false;
	robot_file_open = true;
	robot_file_size = size;
	robot_file_time = my_time();
	robot_final = {};
	robot_start(&robot_line, filename, opt_mode, size);
	record_write();

	// A request left over from before the file is dropped.
	progress_needs_updating = 0;
	record_timer(robot_interval_us);
}

} // namespace

void message_file_io(uint64_t read, uint64_t written)
{
	robot_final.io_known = true;
	robot_final.read = read;
	// Testing writes nothing: what it decoded counts.
	robot_final.written = opt_mode == MODE_TEST ? robot_final.out : written;
}

void message_file_end(bool coded)
{
	if (!robot_file_open)
		return;
	robot_file_open = false;
	record_timer(0);

	const exit_status_type recorded = status_file_get();
	robot_result result = robot_result::ok;
	int status = status_final_of(recorded);
	if (user_abort) {
		result = robot_result::interrupted;
		status = 128 + signals_caught();
	} else if (recorded == E_ERROR) {
		result = robot_result::error;
	} else if (!coded) {
		result = robot_result::skipped;
	} else if (recorded == E_WARNING) {
		result = robot_result::warning;
	}
	const robot_counts counts = robot_figures(robot_final);
	++robot_files;
	robot_in += counts.in;
	robot_out += counts.out;
	robot_end(&robot_line, filename, counts, result, status);
	record_write();
}

void message_robot_range(uint64_t begin, uint64_t end, bool by_index, uint64_t blocks)
{
	if (!robot_file_open)
		return;
	robot_range(&robot_line, filename, begin, end, by_index ? "index" : "start", blocks);
	record_write();
}

void message_robot_damage(const robot_damage& damage)
{
	if (!robot_file_open)
		return;
	robot_damage_line(&robot_line, filename, damage);
	record_write();
}

void message_run_end()
{
	if (!opt_robot || opt_mode == MODE_LIST)
		return;
	const robot_counts counts { robot_in, robot_out, (my_time() - run_start_time) / 1000 };
	const int status = user_abort ? 128 + signals_caught() : exit_status_final();
	robot_totals(&robot_line, robot_files, counts, status);
	record_write();
}
