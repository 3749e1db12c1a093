// SPDX-License-Identifier: MIT
#include "qk/coder.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "common/portkit.hpp"
#include "qk/block.hpp"
#include "qk/container.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/range.hpp"
#include "qk/salvage_output.hpp"
#include "qk/signals.hpp"
#include "qk/status.hpp"
#include "qk/util.hpp"

lzma_filter filters[LZMA_FILTERS_MAX + 1];
lzma_check check = LZMA_CHECK_NONE;

namespace {

enum coder_init_ret { CODER_INIT_NORMAL,
	CODER_INIT_PASSTHRU,
	CODER_INIT_SALVAGE,
	CODER_INIT_ERROR };

/// The largest block header the container allows.
constexpr size_t block_header_size_max = 1024;

/// How often a threaded coder hands control back at the latest, in
/// milliseconds, even while a block is still in work: often enough to see
/// an interrupt and to draw progress about once a second.
constexpr uint32_t mt_timeout = 300;

/// Bytes liblzma gets per call when compressing, so that even a slow preset
/// returns often enough to notice an interrupt or draw progress. Decoding
/// gets whole buffers: the output buffer bounds each call's work there.
constexpr size_t encoder_feed_size = IO_BLOCK_SIZE;

/// What the coder keeps for the whole run: the chain settings made once,
/// and the stream and buffers that every file reuses.
struct coder_state {
	lzma_stream strm = LZMA_STREAM_INIT;

	size_t filters_count = 0;
	uint32_t preset_number = LZMA_PRESET_DEFAULT;
	bool preset_extreme = false;
	bool check_default = true;
	lzma_options_lzma preset_lzma_options;

	/// Threads of the container encoder once fitted to memory; 1 without
	/// --threads, and then the single-threaded encoder is used unless
	/// blocks of a given size are asked for.
	uint32_t encoder_threads = 1;
	/// The threads fit a quarter of the physical memory rather than a
	/// limit of the user's: then each file of known size is fitted again
	/// from requested_threads with the blocks it gets.
	bool soft_bound = false;
	uint32_t requested_threads = 1;
	/// The thread count that the last notice of the soft bound named.
	uint32_t soft_notice_threads = 0;
	/// The debugging line on threads that was printed last, so that a run
	/// of many files says it again only when it changes.
	std::string threads_line;
	/// --block-size; 0 when not given.
	uint64_t block_size = 0;
	/// A compression limit of the user's is met for each file with the
	/// blocks it gets: the threads and the dictionary are fitted again from
	/// requested_threads and this dictionary size for every file.
	bool hard_bound = false;
	uint32_t requested_dict_size = 0;
	/// The thread count and dictionary size the last notices named.
	uint32_t hard_notice_threads = 0;
	uint32_t hard_notice_dict = 0;

	/// --flush-timeout in milliseconds; 0 when off.
	uint64_t flush_timeout = 0;

	/// --single-stream, --ignore-check and --salvage.
	bool single_stream = false;
	bool ignore_check = false;
	bool salvage = false;

	alignas(16) uint8_t in_buf[IO_BUFFER_SIZE];
	alignas(16) uint8_t out_buf[IO_BUFFER_SIZE];
};

/// What the coder keeps about the current file. coder_run starts each file
/// from a fresh record, so nothing of one file reaches the next.
struct coder_file_state {
	/// Input has reached the encoder since the last flush; the flush is
	/// due at flush_due (milliseconds of the monotonic clock).
	bool flush_owed = false;
	uint64_t flush_due = 0;

	/// The file is decoded by the threaded decoder.
	bool decoder_threaded = false;
	/// Check type of the file's first stream header.
	lzma_check stream_check = LZMA_CHECK_NONE;

	/// How much one read asks for: the whole buffer for regular files, one
	/// block for pipes and terminals, where waiting for a full large
	/// buffer would hold back the data and the progress display (a few
	/// blocks when threads decode, which need the data faster).
	size_t in_request = IO_BLOCK_SIZE;
	/// Decoding or testing from a pipe or a terminal: input is taken as
	/// it comes and output written before waiting for more.
	bool live_input = false;
	/// The last call of liblzma filled out_buf: it may hold more output.
	bool out_filled = false;
	/// Live input to threads: the last read found nothing within
	/// mt_timeout, so liblzma is asked for what its threads have decoded
	/// meanwhile; `drained` once it had nothing left.
	bool live_idle = false;
	bool drained = false;
	/// Bytes read into in_buf, after what strm holds, that liblzma has not
	/// been given yet.
	size_t in_pending = 0;
	/// The last bytes liblzma was given before those now in in_buf, so
	/// that the header of a refused block can still be read from a pipe.
	uint8_t history[block_header_size_max] = {};
	size_t history_size = 0;

	/// The threads the encoder of the file gets, and the memory it needs
	/// (named when it cannot be allocated).
	uint32_t encoder_threads = 1;
	uint64_t encoder_memusage = 0;

	/// --range: what the file keeps of its data.
	range_file range = {};
};

coder_state coder;
coder_file_state file;
lzma_stream& strm = coder.strm;

/// The threads that --threads asks for, within what liblzma supports; 1
/// without the option, so that a plain run writes what it always did.
uint32_t thread_count()
{
	if (!hardware_threadlimit_explicit())
		return 1;
	const uint32_t threads = hardware_threadlimit_get();
	return threads < CODER_THREADS_MAX ? threads : CODER_THREADS_MAX;
}

/// Container output goes through the threaded encoder: with several
/// threads, and with one when blocks of a given size are asked for, so that
/// its blocks carry their sizes as threaded decoders need.
bool uses_mt_encoder(uint32_t threads)
{
	return opt_mode == MODE_COMPRESS && opt_format == FORMAT_QK
			&& (threads > 1 || coder.block_size != 0);
}

/// Options of a threaded coder of `threads` threads, the rest zero.
lzma_mt mt_options(uint32_t threads)
{
	lzma_mt mt;
	memset(&mt, 0, sizeof(mt));
	mt.threads = threads;
	mt.timeout = mt_timeout;
	return mt;
}

/// Options of the threaded encoder for `threads` threads and blocks of
/// `block_size` bytes (0: liblzma's choice from the dictionary size).
lzma_mt mt_encoder_options(uint32_t threads, uint64_t block_size)
{
	lzma_mt mt = mt_options(threads);
	mt.block_size = block_size;
	mt.filters = filters;
	mt.check = check;
	return mt;
}

/// What the encoder needs with `threads` threads and blocks of `block_size`
/// (0: liblzma's default); UINT64_MAX when the chain is not supported.
uint64_t encoder_memusage(uint32_t threads, uint64_t block_size)
{
	if (!uses_mt_encoder(threads))
		return lzma_raw_encoder_memusage(filters);
	const lzma_mt mt = mt_encoder_options(threads, block_size);
	return lzma_stream_encoder_mt_memusage(&mt);
}

/// liblzma's own block size for the chain: three dictionaries, at least
/// 1 MiB.
uint64_t default_block_size()
{
	for (size_t i = 0; i < coder.filters_count; ++i)
		if (filters[i].id == LZMA_FILTER_LZMA2) {
			const auto* opt = static_cast<const lzma_options_lzma*>(filters[i].options);
			const uint64_t size = static_cast<uint64_t>(opt->dict_size) * 3;
			return size > (UINT64_C(1) << 20) ? size : UINT64_C(1) << 20;
		}
	return 0;
}

/// Smaller blocks than this cost more ratio than the extra threads gain.
constexpr uint64_t block_size_floor = UINT64_C(3) << 20;

/// The size of the input when it is a regular file, also one redirected to
/// standard input (there only what lies after the offset at which this
/// input started: a caller may have read part of the file before us);
/// UINT64_MAX when it has none.
uint64_t known_input_size(const io_pair* pair)
{
	struct stat st = pair->src_st;
	if (pair->src_name == stdin_filename && fstat(pair->src_fd, &st) != 0)
		return UINT64_MAX;
	if (!S_ISREG(st.st_mode))
		return UINT64_MAX;
	uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
	if (pair->src_name == stdin_filename) {
		const off_t pos = lseek(pair->src_fd, 0, SEEK_CUR);
		if (pos >= 0 && static_cast<uint64_t>(pos) >= pair->src_bytes_read) {
			const uint64_t start = static_cast<uint64_t>(pos) - pair->src_bytes_read;
			size = start < size ? size - start : 0;
		}
	}
	return size;
}

/// The block size for an input of `size` bytes (UINT64_MAX: unknown) coded
/// by `threads` threads: the one asked for, or, with threads and a known
/// size, one that gives every thread a block while staying between the
/// floor and liblzma's default. 0 leaves the choice to liblzma.
uint64_t file_block_size(uint32_t threads, uint64_t size)
{
	if (coder.block_size != 0) {
		// A block larger than the input gives the same one block as a
		// block of the input's size, but the threaded encoder would
		// allocate all of it for every thread.
		if (size == UINT64_MAX)
			return coder.block_size;
		const uint64_t whole = size > 0 ? size : 1;
		return coder.block_size < whole ? coder.block_size : whole;
	}

	const uint64_t default_size = default_block_size();
	if (threads < 2 || default_size == 0 || size == UINT64_MAX || size == 0)
		return 0;

	uint64_t block = (size + threads - 1) / threads;
	if (block < block_size_floor)
		block = block_size_floor;
	return block < default_size ? block : 0;
}

/// Keeps the last bytes of what liblzma took from in_buf before in_buf is
/// filled again.
void keep_history()
{
	const size_t used = static_cast<size_t>(strm.next_in - coder.in_buf);
	if (used >= block_header_size_max) {
		memcpy(file.history, strm.next_in - block_header_size_max, block_header_size_max);
		file.history_size = block_header_size_max;
		return;
	}

	size_t keep = block_header_size_max - used;
	if (keep > file.history_size)
		keep = file.history_size;
	memmove(file.history, file.history + file.history_size - keep, keep);
	memcpy(file.history + keep, coder.in_buf, used);
	file.history_size = keep + used;
}

/// The memory that the refused block needs. The threaded decoder stops just
/// after that block's header without telling its need, so the header that
/// ends where liblzma stopped is decoded again from the bytes kept.
uint64_t refused_memusage()
{
	const uint64_t fallback = lzma_memusage(&strm);
	if (!file.decoder_threaded)
		return fallback;

	uint8_t seen[block_header_size_max];
	const size_t used = static_cast<size_t>(strm.next_in - coder.in_buf);
	const size_t from_buf = used < block_header_size_max ? used : block_header_size_max;
	size_t from_history = block_header_size_max - from_buf;
	if (from_history > file.history_size)
		from_history = file.history_size;
	memcpy(seen, file.history + file.history_size - from_history, from_history);
	memcpy(seen + from_history, strm.next_in - from_buf, from_buf);
	const size_t seen_size = from_history + from_buf;

	// The header's first byte gives its size and a CRC32 closes it, so
	// only the real header ends exactly here and decodes.
	for (size_t size = 8; size <= seen_size; size += 4) {
		const uint8_t* header = seen + seen_size - size;
		if (container_block_header_size(header[0]) != size)
			continue;

		lzma_filter block_filters[LZMA_FILTERS_MAX + 1];
		lzma_block block;
		if (container_block_header_decode(header, static_cast<uint32_t>(size), 1,
				    file.stream_check, &block, block_filters)
				!= LZMA_OK)
			continue;

		const uint64_t need = lzma_raw_decoder_memusage(block_filters);
		container_filters_free(block_filters);
		return need != UINT64_MAX ? need : fallback;
	}

	return fallback;
}

/// Threads decode faster than single blocks trickle in; reading a pipe's
/// worth at a time keeps them fed at fewer system calls.
constexpr size_t pipe_request_threaded = 8 * IO_BLOCK_SIZE;

/// Container input may be decoded by threads in this run.
bool coder_threaded_decoding()
{
	return opt_mode != MODE_COMPRESS && opt_format != FORMAT_RAW && thread_count() > 1;
}

uint64_t clock_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<uint64_t>(now.tv_sec) * 1000
			+ static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

/// With a flush timeout, input is taken as it arrives: one read of what is
/// ready, waiting no longer than until an owed flush is due. Stores the
/// count in `*got`: 0 without end of input when that moment has come.
/// Returns false after an error or an abort.
[[nodiscard]] bool timed_read(io_pair* pair, size_t* got)
{
	while (true) {
		int wait = -1;
		if (file.flush_owed) {
			const uint64_t now = clock_ms();
			const uint64_t left = file.flush_due > now ? file.flush_due - now : 0;
			wait = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
		}

		if (!io_read_within(pair, coder.in_buf, file.in_request, wait, got))
			return false;
		const size_t n = *got;
		if (pair->src_eof)
			return true;
		if (n > 0) {
			if (!file.flush_owed) {
				file.flush_owed = true;
				const uint64_t now = clock_ms();
				file.flush_due = UINT64_MAX - now > coder.flush_timeout
						? now + coder.flush_timeout
						: UINT64_MAX;
			}
			return true;
		}
		// poll() cannot wait as long as the largest timeouts.
		if (clock_ms() >= file.flush_due)
			return true;
	}
}

/// The legacy header, the longest that format detection looks at.
constexpr size_t detect_size = 13;

/// Live input is taken as it comes, so that a block flushed at the other end
/// of a pipe is decoded when it arrives, not once a whole request has: waits
/// for one read (at the start of a file for enough to tell its format),
/// then takes what more is ready without waiting. Only a read of nothing
/// is the end of the input. Threads decode a block while the input pauses,
/// so their wait is cut short to collect what they made: a count of 0
/// without end of input then. Returns false after an error or an abort.
[[nodiscard]] bool live_read(io_pair* pair, size_t* got_total)
{
	const bool starting = pair->src_bytes_read == 0;
	const size_t at_least = starting ? detect_size : 1;
	const int first_wait = !starting && file.decoder_threaded && !file.drained
			? static_cast<int>(mt_timeout)
			: -1;
	*got_total = 0;
	size_t got = 0;
	while (got < file.in_request && !pair->src_eof) {
		size_t n;
		if (!io_read_within(pair, coder.in_buf + got, file.in_request - got,
				    got == 0 ? first_wait : got < at_least ? -1
									   : 0,
				    &n))
			return false;
		if (n == 0)
			break;
		got += n;
	}
	file.live_idle = got == 0 && !pair->src_eof;
	if (got > 0)
		file.drained = false;
	*got_total = got;
	return true;
}

/// Reads the next buffer of input and stores its size in `*got`: 0 without
/// end of input when a flush is due. Returns false after an error or an
/// abort.
[[nodiscard]] bool coder_read(io_pair* pair, size_t* got)
{
	if (opt_mode != MODE_COMPRESS)
		keep_history();

	bool ok;
	if (opt_mode == MODE_COMPRESS && coder.flush_timeout != 0)
		ok = timed_read(pair, got);
	else if (file.live_input)
		ok = live_read(pair, got);
	else
		ok = io_read(pair, coder.in_buf, file.in_request, got);
	strm.next_in = coder.in_buf;
	strm.avail_in = 0;
	file.in_pending = ok ? *got : 0;
	// A range decoded from the start learns from the input where the
	// blocks end, to verify the one that holds its end.
	if (ok && range_given())
		range_watch_input(&file.range, coder.in_buf, *got);
	return ok;
}

/// Gives liblzma the next piece of what was read.
void coder_feed()
{
	const size_t feed = opt_mode == MODE_COMPRESS ? encoder_feed_size : IO_BUFFER_SIZE;
	strm.avail_in = file.in_pending < feed ? file.in_pending : feed;
	file.in_pending -= strm.avail_in;
}

void report_memlimit_too_small(uint64_t memory_usage)
{
	message_error("%s", _("Memory usage limit is too low for the given filter setup."));
	message_mem_needed(V_ERROR, memory_usage, hardware_memlimit_get(opt_mode));
}

[[noreturn]] void memlimit_too_small(uint64_t memory_usage)
{
	report_memlimit_too_small(memory_usage);
	portkit_exit(E_ERROR, E_ERROR, false);
}

bool is_format_qk()
{
	return container_has_magic(coder.in_buf, strm.avail_in);
}

/// The legacy format has no magic bytes: recognise its 13-byte header by
/// values that its encoders actually write.
bool is_format_lzma()
{
	if (strm.avail_in < 13)
		return false;

	lzma_filter filter = { LZMA_FILTER_LZMA1, nullptr };
	if (lzma_properties_decode(&filter, nullptr, coder.in_buf, 5) != LZMA_OK)
		return false;

	const auto* opt = static_cast<const lzma_options_lzma*>(filter.options);
	const uint32_t dict_size = opt->dict_size;
	free(filter.options);

	// Either all ones, 2^n or 2^n + 2^(n-1).
	if (dict_size != UINT32_MAX) {
		uint32_t d = dict_size - 1;
		d |= d >> 2;
		d |= d >> 3;
		d |= d >> 4;
		d |= d >> 8;
		d |= d >> 16;
		++d;
		if (d != dict_size || dict_size == 0)
			return false;
	}

	uint64_t uncompressed_size = 0;
	for (size_t i = 0; i < 8; ++i)
		uncompressed_size |= static_cast<uint64_t>(coder.in_buf[5 + i]) << (i * 8);

	return uncompressed_size == UINT64_MAX || uncompressed_size <= (UINT64_C(1) << 38);
}

/// Without a limit of the user's, threads keep to a quarter of the memory
/// the process may use.
uint64_t soft_limit()
{
	return hardware_memory_usable() / 4;
}

/// The threads for an input of `size` bytes (UINT64_MAX: unknown). Under the
/// soft bound a known size gets the most threads, up to those asked for,
/// whose memory fits with the blocks this input will have, which are often
/// far smaller than the default that the run was fitted with.
uint32_t file_threads(uint64_t size)
{
	if (!coder.soft_bound || size == UINT64_MAX)
		return coder.encoder_threads;

	uint32_t threads = coder.requested_threads;
	while (threads > 1 && encoder_memusage(threads, file_block_size(threads, size)) > soft_limit())
		--threads;
	return threads;
}

/// Tells the verbose reader that the soft bound took threads away, once for
/// each count it leads to.
void show_soft_reduction(uint32_t threads)
{
	if (!coder.soft_bound || threads == coder.requested_threads
			|| threads == coder.soft_notice_threads)
		return;

	coder.soft_notice_threads = threads;
	const char* text = hardware_memory_limited_by_cgroup()
			? _("Reduced the number of threads from %s to %s to use at "
			    "most a quarter of the control group's memory limit (%s MiB)")
			: _("Reduced the number of threads from %s to %s to use at "
			    "most a quarter of the physical memory (%s MiB)");
	message(V_VERBOSE, text, uint64_to_str(coder.requested_threads, 0),
			uint64_to_str(threads, 1), uint64_to_str(round_up_to_mib(soft_limit()), 2));
}

/// Tells the debugging reader how many threads code the file and, when
/// that is fewer than asked for, why (`why`, already translated and
/// formatted). Said again only when it changes from one file to the next.
void show_threads(uint32_t used, const std::string& why)
{
	if (message_verbosity_get() < V_DEBUG)
		return;

	const uint32_t asked = thread_count();
	char line[512];
	if (used >= asked)
		snprintf(line, sizeof(line), ngettext("Using %s thread", "Using %s threads", used),
				uint64_to_str(used, 0));
	else
		snprintf(line, sizeof(line), _("Using %s of %s threads: %s"), uint64_to_str(used, 0),
				uint64_to_str(asked, 1), why.c_str());
	if (coder.threads_line == line)
		return;
	coder.threads_line = line;
	message(V_DEBUG, "%s", line);
}

/// A reason for fewer threads, with one number in it.
std::string threads_reason(const char* fmt, uint64_t number)
{
	char text[256];
	snprintf(text, sizeof(text), fmt, uint64_to_str(number, 0));
	return text;
}

/// Only the container format is coded by threads.
void show_one_thread_format()
{
	show_threads(1, _("only .qk files are coded by threads"));
}

/// The threads that encode a file of `size` bytes (UINT64_MAX: unknown)
/// with `threads` threads: no more than it makes blocks.
void show_encoder_threads(uint32_t threads, uint64_t size)
{
	if (message_verbosity_get() < V_DEBUG)
		return;

	if (threads < thread_count()) {
		const uint64_t limit = coder.soft_bound ? soft_limit()
							: hardware_memlimit_get(MODE_COMPRESS);
		const char* fmt = coder.soft_bound
				? _("a quarter of the usable memory (%s MiB) holds no more")
				: _("the memory usage limit (%s MiB) holds no more");
		show_threads(threads, threads_reason(fmt, round_up_to_mib(limit)));
		return;
	}

	uint64_t block = 0;
	if (uses_mt_encoder(threads)) {
		block = file_block_size(threads, size);
		if (block == 0)
			block = default_block_size();
	}
	if (threads > 1 && block != 0 && size != UINT64_MAX) {
		const uint64_t blocks = size == 0 ? 1 : (size - 1) / block + 1;
		if (blocks < threads) {
			show_threads(static_cast<uint32_t>(blocks),
					threads_reason(ngettext("the input makes only %s block",
								       "the input makes only %s blocks", blocks),
							blocks));
			return;
		}
	}
	show_threads(threads, "");
}

/// The options of the chain's LZMA filter, whose dictionary is shrunk to
/// meet a memory limit; null when the chain has none.
lzma_options_lzma* lzma_filter_options()
{
	for (size_t i = 0; i < coder.filters_count; ++i)
		if (filters[i].id == LZMA_FILTER_LZMA2 || filters[i].id == LZMA_FILTER_LZMA1)
			return static_cast<lzma_options_lzma*>(filters[i].options);
	return nullptr;
}

/// Fits the encoder for an input of `size` bytes (UINT64_MAX: unknown) to
/// the user's limit with the blocks this input gets: fewer threads first,
/// then a smaller dictionary, each change told once. Returns the threads, or
/// 0 after telling that nothing fits.
uint32_t hard_fit_threads(uint64_t size)
{
	const uint64_t limit = hardware_memlimit_get(MODE_COMPRESS);
	lzma_options_lzma* opt = lzma_filter_options();
	if (opt != nullptr)
		opt->dict_size = coder.requested_dict_size;

	uint32_t threads = coder.requested_threads;
	uint64_t usage = encoder_memusage(threads, file_block_size(threads, size));
	while (opt_auto_adjust && usage > limit && threads > 1) {
		--threads;
		usage = encoder_memusage(threads, file_block_size(threads, size));
	}
	if (threads != coder.requested_threads && threads != coder.hard_notice_threads) {
		coder.hard_notice_threads = threads;
		message(V_WARNING, _("Reduced the number of threads from %s to %s to not exceed "
				     "the memory usage limit of %s MiB"),
				uint64_to_str(coder.requested_threads, 0), uint64_to_str(threads, 1),
				uint64_to_str(round_up_to_mib(limit), 2));
	}
	if (usage <= limit)
		return threads;

	if (!opt_auto_adjust || opt == nullptr) {
		report_memlimit_too_small(usage);
		return 0;
	}

	opt->dict_size &= ~((UINT32_C(1) << 20) - 1);
	while (true) {
		if (opt->dict_size < (UINT32_C(1) << 20)) {
			report_memlimit_too_small(usage);
			return 0;
		}
		usage = encoder_memusage(threads, file_block_size(threads, size));
		if (usage <= limit)
			break;
		opt->dict_size -= UINT32_C(1) << 20;
	}

	if (opt->dict_size != coder.hard_notice_dict) {
		coder.hard_notice_dict = opt->dict_size;
		message(V_WARNING, _("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not "
				     "exceed the memory usage limit of %s MiB"),
				'2', uint64_to_str(coder.requested_dict_size >> 20, 0),
				uint64_to_str(opt->dict_size >> 20, 1),
				uint64_to_str(round_up_to_mib(limit), 2));
	}
	return threads;
}

/// Chooses the threads for the input of `pair` and fits them to memory.
/// Returns false after telling that the input cannot be coded within the
/// user's limit.
[[nodiscard]] bool encoder_fit(const io_pair* pair)
{
	if (opt_format != FORMAT_QK)
		return true;
	const uint64_t size = known_input_size(pair);
	if (coder.hard_bound) {
		file.encoder_threads = hard_fit_threads(size);
		if (file.encoder_threads == 0)
			return false;
	} else {
		file.encoder_threads = file_threads(size);
		show_soft_reduction(file.encoder_threads);
	}
	file.encoder_memusage = encoder_memusage(file.encoder_threads,
			file_block_size(file.encoder_threads, size));
	return true;
}

[[nodiscard]] lzma_ret encoder_init(const io_pair* pair)
{
	switch (opt_format) {
	case FORMAT_QK: {
		const uint64_t size = known_input_size(pair);
		const uint32_t threads = file.encoder_threads;
		show_encoder_threads(threads, size);
		if (uses_mt_encoder(threads)) {
			const lzma_mt mt = mt_encoder_options(threads, file_block_size(threads, size));
			return lzma_stream_encoder_mt(&strm, &mt);
		}
		return lzma_stream_encoder(&strm, filters, check);
	}
	case FORMAT_LZMA:
		show_one_thread_format();
		return lzma_alone_encoder(&strm,
				static_cast<const lzma_options_lzma*>(filters[0].options));
	case FORMAT_RAW:
		show_one_thread_format();
		return lzma_raw_encoder(&strm, filters);
	case FORMAT_AUTO:
		break;
	}
	return LZMA_PROG_ERROR;
}

/// The format of the bytes now in in_buf, as far as --format lets it be
/// recognised; FORMAT_AUTO when it is not.
file_format detect_format()
{
	switch (opt_format) {
	case FORMAT_AUTO:
		return is_format_qk() ? FORMAT_QK : is_format_lzma() ? FORMAT_LZMA
								     : FORMAT_AUTO;
	case FORMAT_QK:
		return is_format_qk() ? FORMAT_QK : FORMAT_AUTO;
	case FORMAT_LZMA:
		return is_format_lzma() ? FORMAT_LZMA : FORMAT_AUTO;
	case FORMAT_RAW:
		break;
	}
	return FORMAT_RAW;
}

[[nodiscard]] lzma_ret container_decoder_init(uint64_t limit)
{
	// Without checking there is nothing to warn about an unknown check.
	uint32_t flags = coder.ignore_check ? LZMA_IGNORE_CHECK : LZMA_TELL_UNSUPPORTED_CHECK;
	// A single stream ends the decoding; what follows is left unread.
	if (!coder.single_stream)
		flags |= LZMA_CONCATENATED;
	const uint32_t threads = thread_count();
	file.decoder_threaded = threads > 1;
	show_threads(threads, "");
	if (!file.decoder_threaded)
		return lzma_stream_decoder(&strm, limit, flags);

	lzma_stream_flags stream_flags;
	file.stream_check = lzma_stream_header_decode(&stream_flags, coder.in_buf) == LZMA_OK
			? stream_flags.check
			: LZMA_CHECK_NONE;

	lzma_mt mt = mt_options(threads);
	mt.flags = flags;
	// Above the soft limit liblzma falls back to one thread; the hard
	// limit is the user's.
	mt.memlimit_stop = limit;
	mt.memlimit_threading = limit != UINT64_MAX ? limit : soft_limit();
	return lzma_stream_decoder_mt(&strm, &mt);
}

/// Sets up the decoder for `detected`; LZMA_FORMAT_ERROR for data that is
/// not recognised (and not to be copied).
[[nodiscard]] lzma_ret decoder_init(file_format detected)
{
	const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
	switch (detected) {
	case FORMAT_QK:
		return container_decoder_init(limit);
	case FORMAT_LZMA:
		show_one_thread_format();
		return lzma_alone_decoder(&strm, limit);
	case FORMAT_RAW:
		show_one_thread_format();
		return lzma_raw_decoder(&strm, filters);
	case FORMAT_AUTO:
		break;
	}
	return LZMA_FORMAT_ERROR;
}

/// A copy has no coder; the previous file's must not feed the progress
/// figures. What was read stays where it is.
void end_coder_for_copy()
{
	const uint8_t* next_in = strm.next_in;
	const size_t avail_in = strm.avail_in;
	lzma_end(&strm);
	strm = LZMA_STREAM_INIT;
	strm.next_in = next_in;
	strm.avail_in = avail_in;
}

/// Room for the next output: the whole buffer, or with a range no more
/// than it still wants, so that the buffer fills where the range ends.
size_t out_room()
{
	if (!range_given())
		return IO_BUFFER_SIZE;
	const uint64_t left = range_left(&file.range);
	return left < IO_BUFFER_SIZE ? static_cast<size_t>(left) : IO_BUFFER_SIZE;
}

/// With a range, its end has been put out and verified: nothing more is to
/// be read.
bool range_done()
{
	return range_given() && range_left(&file.range) == 0;
}

/// Writes what liblzma has put into out_buf (nothing when testing; with a
/// range, the part of it inside the range) and makes the buffer free again.
/// Returns false on error.
[[nodiscard]] bool write_output(io_pair* pair)
{
	const size_t size = static_cast<size_t>(strm.next_out - coder.out_buf);
	if (range_given()) {
		if (!range_take(pair, &file.range, coder.out_buf, size, strm.total_in))
			return false;
	} else if (opt_mode != MODE_TEST && !io_write(pair, coder.out_buf, size)) {
		return false;
	}
	strm.next_out = coder.out_buf;
	strm.avail_out = out_room();
	return true;
}

/// Writes the output made so far, so that the reader of live input sees it
/// without waiting for a full buffer. Output that may get holes waits: its
/// writes must start at whole blocks. Returns false on error.
[[nodiscard]] bool show_output(io_pair* pair)
{
	if (strm.next_out == coder.out_buf || pair->dest_try_sparse)
		return true;
	return write_output(pair);
}

/// Refills liblzma's input once it has taken all it was given, and picks
/// the action: LZMA_FULL_FLUSH when a flush is due, LZMA_FINISH once all
/// input is in liblzma's hands. A flush in progress takes no input. Returns
/// false after an error (reported) or an abort.
[[nodiscard]] bool next_input(io_pair* pair, lzma_action* action)
{
	if (strm.avail_in != 0 || *action == LZMA_FULL_FLUSH)
		return true;

	if (file.in_pending == 0 && !pair->src_eof) {
		if (file.live_input) {
			// Before waiting for input, everything that liblzma can
			// give goes out.
			if (file.out_filled)
				return true;
			if (!show_output(pair))
				return false;
		}
		size_t n;
		if (!coder_read(pair, &n))
			return false;
		if (n == 0 && !pair->src_eof && opt_mode == MODE_COMPRESS)
			*action = LZMA_FULL_FLUSH;
	}
	coder_feed();
	// All input must be in liblzma's hands once LZMA_FINISH is used.
	if (pair->src_eof && file.in_pending == 0)
		*action = LZMA_FINISH;
	return true;
}

/// A flushed block is complete: out with it, so that a reader at the other
/// end can decode everything read so far. Returns false on error.
[[nodiscard]] bool flush_done(io_pair* pair)
{
	if (!write_output(pair))
		return false;
	file.flush_owed = false;
	return true;
}

enum stream_end_kind { STREAM_END_OK,
	STREAM_END_TRAILING,
	STREAM_END_READ_FAILED };

/// liblzma has reached the end of the data. Only the real end of the input
/// is a success; anything after the end of the data is corruption, except
/// with --single-stream, where it is not ours to judge and stays in the
/// source, which must therefore stay too.
[[nodiscard]] stream_end_kind stream_end_ok(io_pair* pair)
{
	// What follows the first stream matters only to a source that would be
	// removed; anywhere else, waiting for it could wait for ever on a pipe
	// whose writer goes on.
	if (coder.single_stream && (opt_keep_original || pair->src_fd == STDIN_FILENO))
		return STREAM_END_OK;
	if (strm.avail_in == 0 && file.in_pending == 0 && !pair->src_eof) {
		size_t n;
		if (!io_read(pair, coder.in_buf, 1, &n))
			return STREAM_END_READ_FAILED;
		strm.next_in = coder.in_buf;
		strm.avail_in = n;
	}
	if (strm.avail_in == 0 && file.in_pending == 0)
		return STREAM_END_OK;
	if (coder.single_stream) {
		pair->src_has_more = true;
		return STREAM_END_OK;
	}
	return STREAM_END_TRAILING;
}

/// A missing or unsupported check is worth a warning; everything else
/// liblzma reports ends the file.
bool coder_stops(lzma_ret ret)
{
	return ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;
}

/// Reports what liblzma returned for the file: an error, or a warning when
/// the coding goes on; a refused memory limit with the memory needed.
void report_coder_error(const io_pair* pair, lzma_ret ret)
{
	if (coder_stops(ret))
		message_error("%s: %s", pair->src_name, message_strm(ret));
	else
		message_warning("%s: %s", pair->src_name, message_strm(ret));

	if (ret == LZMA_MEMLIMIT_ERROR)
		message_mem_needed(V_ERROR, refused_memusage(), hardware_memlimit_get(opt_mode));
	// What could not be allocated is the encoder's plan for this file
	// (above all a huge block for every thread): say how much that is.
	if (ret == LZMA_MEM_ERROR && opt_mode == MODE_COMPRESS && file.encoder_memusage != 0)
		message_mem_needed(V_ERROR, file.encoder_memusage, hardware_memlimit_get(opt_mode));
}

// ---- Salvage ---------------------------------------------------------------

/// A block up to a quarter of the physical memory, within an explicit
/// decompression limit, is held until verified; a larger one goes out as it
/// decodes.
size_t salvage_hold_max()
{
	const uint64_t quarter = hardware_physmem() / 4;
	const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
	return block_hold_max(quarter < limit ? quarter : limit);
}

/// A .qk file that --salvage reads through its blocks.
bool salvage_applies(const io_pair* pair, file_format detected)
{
	return coder.salvage && opt_mode != MODE_COMPRESS
			&& salvage_output_applies(pair, known_input_size(pair), detected, opt_format);
}

bool salvage_write(void* context, const uint8_t* data, size_t size)
{
	return io_write(static_cast<io_pair*>(context), data, size);
}

/// Recovers what a damaged .qk file holds; true when the output is to be
/// kept (damaged or not), false after an interrupt or a write error.
[[nodiscard]] bool coder_salvage(io_pair* pair)
{
	// The decoder that detected the format is not needed: its memory goes
	// back before the blocks are decoded.
	lzma_end(&strm);
	strm = LZMA_STREAM_INIT;
	const list_source src = block_source_fd(pair->src_name, pair->src_fd, known_input_size(pair));
	const salvage_options options { hardware_memlimit_get(MODE_DECOMPRESS), coder.ignore_check,
		salvage_hold_max(), thread_count() };
	const salvage_output_target target { opt_mode == MODE_TEST ? nullptr : salvage_write, pair,
		coder.out_buf, IO_BUFFER_SIZE };
	return salvage_output_run(pair->src_name, &src, &options, &target);
}

[[nodiscard]] coder_init_ret coder_init(const io_pair* pair)
{
	lzma_ret ret = LZMA_PROG_ERROR;

	if (opt_mode == MODE_COMPRESS) {
		if (!encoder_fit(pair))
			return CODER_INIT_ERROR;
		ret = encoder_init(pair);
	} else {
		const file_format detected = detect_format();
		if (salvage_applies(pair, detected))
			return CODER_INIT_SALVAGE;
		if (detected == FORMAT_AUTO && opt_mode == MODE_DECOMPRESS && opt_stdout
				&& opt_force) {
			end_coder_for_copy();
			return CODER_INIT_PASSTHRU;
		}

		ret = decoder_init(detected);

		// With no room for output the decoder only parses the headers in
		// what was read, so that header errors (above all a memory limit
		// too low) are found before a destination file exists.
		if (ret == LZMA_OK && detected != FORMAT_RAW) {
			strm.next_out = nullptr;
			strm.avail_out = 0;
			ret = lzma_code(&strm, LZMA_RUN);
		}
	}

	// A single stream that produces no output can end in the probe.
	if (ret == LZMA_OK || ret == LZMA_STREAM_END)
		return CODER_INIT_NORMAL;

	report_coder_error(pair, ret);
	return coder_stops(ret) ? CODER_INIT_ERROR : CODER_INIT_NORMAL;
}

[[nodiscard]] bool coder_normal(io_pair* pair)
{
	lzma_action action = pair->src_eof && file.in_pending == 0 ? LZMA_FINISH : LZMA_RUN;

	strm.next_out = coder.out_buf;
	strm.avail_out = out_room();

	while (!user_abort) {
		if (range_done())
			return true;
		if (!next_input(pair, &action))
			return false;

		lzma_ret ret = lzma_code(&strm, action);
		// One thread verifies each block before it takes the next one's
		// bytes; threads read ahead.
		if (range_given() && !coder_threaded_decoding())
			range_input_taken(&file.range, strm.total_in);

		file.out_filled = strm.avail_out == 0;
		if (file.out_filled && !write_output(pair))
			return false;
		if (range_done())
			return true;

		if (ret == LZMA_OK) {
			message_progress_update();
			io_batch_tick();
			continue;
		}

		// Asked without input, the threads had nothing more: wait for
		// input now.
		if (ret == LZMA_BUF_ERROR && file.live_idle) {
			file.drained = true;
			continue;
		}

		if (ret == LZMA_STREAM_END && action == LZMA_FULL_FLUSH) {
			if (!flush_done(pair))
				return false;
			action = LZMA_RUN;
			continue;
		}

		const bool stop = coder_stops(ret);
		if (stop && !write_output(pair))
			return false;
		// The block that holds the range's end verified before the fault.
		if (stop && range_done())
			return true;

		if (ret == LZMA_STREAM_END) {
			const stream_end_kind end = stream_end_ok(pair);
			if (end == STREAM_END_READ_FAILED)
				return false;
			if (end == STREAM_END_OK)
				return true;
			ret = LZMA_DATA_ERROR;
		}

		report_coder_error(pair, ret);
		if (stop)
			return coder.salvage
					&& salvage_output_keep_decoded(pair->src_name, ret, strm.total_out,
							strm.total_in);

		message_progress_update();
	}

	return false;
}

[[nodiscard]] bool coder_passthru(io_pair* pair)
{
	// Nothing was given to a coder: everything read is still in in_buf.
	size_t size = strm.avail_in + file.in_pending;
	if (size == 0)
		return true;

	while (!user_abort) {
		if (range_given()) {
			if (!range_take(pair, &file.range, coder.in_buf, size, strm.total_in + size))
				return false;
			if (range_done())
				return true;
		} else if (!io_write(pair, coder.in_buf, size)) {
			return false;
		}

		strm.total_in += size;
		strm.total_out = strm.total_in;
		message_progress_update();

		if (!coder_read(pair, &size))
			return false;
		if (size == 0)
			return true;
	}

	return false;
}

/// The preset's chain unless filters were given, and the terminator.
void settings_default_chain()
{
	if (coder.filters_count == 0) {
		if (opt_format == FORMAT_RAW) {
			message(V_WARNING, "%s", _("Using a preset in raw mode is discouraged."));
			message(V_WARNING, "%s",
					_("The exact options of the presets may vary between software versions."));
		}

		if (coder.preset_extreme)
			coder.preset_number |= LZMA_PRESET_EXTREME;

		if (lzma_lzma_preset(&coder.preset_lzma_options, coder.preset_number))
			message_bug();

		filters[0].id = opt_format == FORMAT_LZMA ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
		filters[0].options = &coder.preset_lzma_options;
		coder.filters_count = 1;
	}

	filters[coder.filters_count].id = LZMA_VLI_UNKNOWN;
	filters[coder.filters_count].options = nullptr;
}

/// Refuses chains the format cannot hold; picks the default check.
void settings_check_format()
{
	if (opt_format == FORMAT_LZMA) {
		if (coder.filters_count != 1 || filters[0].id != LZMA_FILTER_LZMA1)
			message_fatal("%s", _("The .lzma format supports only the LZMA1 filter"));
	} else if (opt_format == FORMAT_QK) {
		for (size_t i = 0; i < coder.filters_count; ++i)
			if (filters[i].id == LZMA_FILTER_LZMA1)
				message_fatal("%s", _("LZMA1 cannot be used with the .qk format"));
	}

	// Only .qk blocks can be finished early and still leave a valid file;
	// a timeout that could not be kept would leave a reader waiting.
	if (opt_mode == MODE_COMPRESS && coder.flush_timeout != 0 && opt_format != FORMAT_QK)
		message_fatal("%s", _("--flush-timeout works only when compressing to the .qk format"));

	message_filters_show(V_DEBUG, filters);

	if (coder.check_default)
		check = lzma_check_is_supported(LZMA_CHECK_CRC64) ? LZMA_CHECK_CRC64 : LZMA_CHECK_CRC32;
}

/// Lowers the encoder's threads until its memory fits `limit`; returns the
/// memory it then needs.
uint64_t lower_threads(uint64_t memory_usage, uint64_t limit)
{
	while (memory_usage > limit && coder.encoder_threads > 1) {
		--coder.encoder_threads;
		memory_usage = encoder_memusage(coder.encoder_threads, coder.block_size);
		if (memory_usage == UINT64_MAX)
			message_bug();
	}
	return memory_usage;
}

/// The memory the chain needs with the threads asked for; ends the program
/// when liblzma cannot tell, which means the chain is not supported.
uint64_t settings_memusage()
{
	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_QK)
		coder.encoder_threads = thread_count();

	const uint64_t memory_usage = opt_mode == MODE_COMPRESS
			? encoder_memusage(coder.encoder_threads, coder.block_size)
			: lzma_raw_decoder_memusage(filters);
	if (memory_usage == UINT64_MAX)
		message_fatal("%s", _("Unsupported filter chain or filter options"));
	return memory_usage;
}

/// Many threads of a high preset can plan more memory than the machine has;
/// without a limit of the user's, a quarter of it is the bound. This fits
/// inputs of unknown size, with liblzma's default blocks; each file tells
/// its reader when it is started. Returns the memory then needed.
uint64_t settings_fit_threads_soft(uint64_t memory_usage)
{
	if (coder.encoder_threads < 2 || hardware_memlimit_explicit(MODE_COMPRESS))
		return memory_usage;

	coder.soft_bound = true;
	coder.requested_threads = coder.encoder_threads;
	return lower_threads(memory_usage, soft_limit());
}

/// With a limit of the user's, the threaded encoder is fitted for each file
/// with the blocks that file gets, which may be far smaller than those of
/// --block-size or liblzma's default; only input of unknown size gets
/// those. Returns true when fitting is left to each file.
bool settings_fit_per_file()
{
	if (!hardware_memlimit_explicit(MODE_COMPRESS) || !uses_mt_encoder(coder.encoder_threads))
		return false;
	coder.hard_bound = true;
	coder.requested_threads = coder.encoder_threads;
	const lzma_options_lzma* opt = lzma_filter_options();
	coder.requested_dict_size = opt != nullptr ? opt->dict_size : 0;
	return true;
}

/// For the debugging reader: what coding and decoding will need.
void settings_show_memory(uint64_t memory_usage)
{
	message_mem_needed(V_DEBUG, memory_usage, hardware_memlimit_get(opt_mode));

	if (opt_mode == MODE_COMPRESS) {
		const uint64_t decmem = lzma_raw_decoder_memusage(filters);
		if (decmem != UINT64_MAX)
			message(V_DEBUG, _("Decompression will need %s MiB of memory."),
					uint64_to_str(round_up_to_mib(decmem), 0));
	}
}

/// Fewer threads cost nothing in compression ratio, so they go before the
/// dictionary does when the memory limit is exceeded. Returns the memory
/// then needed.
uint64_t settings_fit_threads(uint64_t memory_usage)
{
	const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
	if (memory_usage <= memory_limit || coder.encoder_threads < 2 || !opt_auto_adjust)
		return memory_usage;

	const uint32_t orig_threads = coder.encoder_threads;
	memory_usage = lower_threads(memory_usage, memory_limit);
	message(V_WARNING, _("Reduced the number of threads from %s to %s to not exceed "
			     "the memory usage limit of %s MiB"),
			uint64_to_str(orig_threads, 0), uint64_to_str(coder.encoder_threads, 1),
			uint64_to_str(round_up_to_mib(memory_limit), 2));
	return memory_usage;
}

/// Shrinks the dictionary in whole MiB until the chain fits the limit.
void settings_fit_dictionary(uint64_t memory_usage)
{
	const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
	if (memory_usage <= memory_limit)
		return;

	if (!opt_auto_adjust || opt_format == FORMAT_RAW)
		memlimit_too_small(memory_usage);

	size_t i = 0;
	while (filters[i].id != LZMA_FILTER_LZMA2 && filters[i].id != LZMA_FILTER_LZMA1) {
		if (filters[i].id == LZMA_VLI_UNKNOWN)
			memlimit_too_small(memory_usage);
		++i;
	}

	auto* opt = static_cast<lzma_options_lzma*>(filters[i].options);
	const uint32_t orig_dict_size = opt->dict_size;
	opt->dict_size &= ~((UINT32_C(1) << 20) - 1);
	while (true) {
		if (opt->dict_size < (UINT32_C(1) << 20))
			memlimit_too_small(memory_usage);

		memory_usage = encoder_memusage(coder.encoder_threads, coder.block_size);
		if (memory_usage == UINT64_MAX)
			message_bug();
		if (memory_usage <= memory_limit)
			break;

		opt->dict_size -= UINT32_C(1) << 20;
	}

	message(V_WARNING, _("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not "
			     "exceed the memory usage limit of %s MiB"),
			filters[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
			uint64_to_str(orig_dict_size >> 20, 0),
			uint64_to_str(opt->dict_size >> 20, 1),
			uint64_to_str(round_up_to_mib(memory_limit), 2));
}

} // namespace

void coder_set_check(lzma_check new_check)
{
	check = new_check;
	coder.check_default = false;
}

void coder_set_preset(uint32_t level)
{
	coder.preset_number = level;

	while (coder.filters_count > 0) {
		--coder.filters_count;
		free(filters[coder.filters_count].options);
		filters[coder.filters_count].options = nullptr;
	}
}

void coder_set_extreme()
{
	coder.preset_extreme = true;
}

void coder_set_block_size(uint64_t size)
{
	coder.block_size = size;
}

void coder_set_flush_timeout(uint64_t ms)
{
	coder.flush_timeout = ms;
}

void coder_set_single_stream()
{
	coder.single_stream = true;
}

void coder_set_ignore_check()
{
	coder.ignore_check = true;
}

void coder_set_salvage()
{
	coder.salvage = true;
}

void coder_add_filter(lzma_vli id, void* options)
{
	if (coder.filters_count == LZMA_FILTERS_MAX)
		message_fatal("%s", _("Maximum number of filters is four"));

	filters[coder.filters_count].id = id;
	filters[coder.filters_count].options = options;
	++coder.filters_count;
}

void coder_set_compression_settings()
{
	settings_default_chain();
	settings_check_format();
	const uint64_t memory_usage = settings_fit_threads_soft(settings_memusage());
	settings_show_memory(memory_usage);
	if (settings_fit_per_file())
		return;
	settings_fit_dictionary(settings_fit_threads(memory_usage));
}

void coder_run(const char* filename)
{
	message_filename(filename);

	// Standard output takes any kind of file but a directory, and -f
	// lets links of every kind and files with special bits through.
	const io_src_rules rules = { !opt_stdout, opt_stdout || opt_force, opt_force };
	io_pair* pair = io_open_src(filename, rules);
	if (pair == nullptr)
		return;

	file = coder_file_state {};
	if (range_given()) {
		range_file_start(&file.range);
		const range_settings settings { coder.single_stream, coder.ignore_check,
			thread_count() };
		const range_outcome outcome = range_by_index(pair, &file.range, &settings);
		if (outcome != RANGE_FALLBACK) {
			io_close(pair, outcome == RANGE_DONE);
			return;
		}
	}

	bool success = false;
	pair->src_keep = coder.salvage && opt_mode != MODE_COMPRESS;

	file.in_request = S_ISREG(pair->src_st.st_mode) ? IO_BUFFER_SIZE
			: coder_threaded_decoding()     ? pipe_request_threaded
							: IO_BLOCK_SIZE;
	file.live_input = opt_mode != MODE_COMPRESS && known_input_size(pair) == UINT64_MAX;
	strm.next_in = coder.in_buf;
	size_t first_read;
	if (coder_read(pair, &first_read)) {
		coder_feed();
		const coder_init_ret init_ret = coder_init(pair);

		if (init_ret != CODER_INIT_ERROR && !user_abort
				&& (opt_mode == MODE_TEST || io_open_dest(pair))) {
			const uint64_t in_size = pair->src_st.st_size > 0
					? static_cast<uint64_t>(pair->src_st.st_size)
					: 0;
			message_progress_start(range_given() ? &file.range.progress : &strm, in_size);
			if (range_given()) {
				// A range reads more than it writes: no ratio.
				message_progress_without_ratio();
				if (init_ret == CODER_INIT_PASSTHRU)
					range_copy_only(&file.range);
			}

			success = init_ret == CODER_INIT_PASSTHRU        ? coder_passthru(pair)
					: init_ret == CODER_INIT_SALVAGE ? coder_salvage(pair)
									 : coder_normal(pair);
			// What verified goes out, also when the decoding failed.
			if (range_given())
				success = range_finish(pair, &file.range, success);

			message_progress_end(success);
		}
	}

	io_close(pair, success);
}
