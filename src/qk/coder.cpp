// SPDX-License-Identifier: MIT
// The coding of the file in hand from any data_source into any data_sink
// (coder_code): format detection, the encoder's or decoder's set-up
// through chain, the coding loop, and the hand-off to range and salvage.
// coder_file.cpp sets the source and the sink up over a file (coder_run).
#include "qk/coder.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/portkit.hpp"
#include "qk/block.hpp"
#include "qk/coder_internal.hpp"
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

uint64_t coder_detail::clock_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<uint64_t>(now.tv_sec) * 1000
			+ static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

using coder_detail::clock_ms;

namespace {

enum coder_init_ret { CODER_INIT_NORMAL,
	CODER_INIT_PASSTHRU,
	CODER_INIT_SALVAGE,
	CODER_INIT_ERROR };

/// The largest block header the container allows.
constexpr size_t block_header_size_max = 1024;

/// Bytes liblzma gets per call when compressing, so that even a slow preset
/// returns often enough to notice an interrupt or draw progress. Decoding
/// gets whole buffers: the output buffer bounds each call's work there.
constexpr size_t encoder_feed_size = IO_BLOCK_SIZE;

/// What the coder keeps for the whole run: the settings of the coding loop,
/// and the stream and buffers that every file reuses.
struct coder_state {
	lzma_stream strm = LZMA_STREAM_INIT;

	alignas(16) uint8_t in_buf[IO_BUFFER_SIZE];
	alignas(16) uint8_t out_buf[IO_BUFFER_SIZE];
};

/// What the coder keeps about the current file. coder_code starts each file
/// from a fresh record, so nothing of one file reaches the next.
struct coder_file_state {
	/// The run's settings that coder_code was handed.
	const run_settings* settings = nullptr;
	/// Where the file's bytes come from and where its output goes.
	data_source* src = nullptr;
	data_sink* out = nullptr;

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
	/// CHAIN_MT_TIMEOUT, so liblzma is asked for what its threads have decoded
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

	/// The input as a source that can be read at any place, once
	/// salvage_applies has found that it is one and is salvaged.
	list_source whole = {};
	/// Compressing: the chain fitted for this input (its memory is named
	/// when the encoder cannot be allocated).
	chain_fit fit = {};

	/// --range: what the file keeps of its data.
	range_file range = {};
	/// The stream's figures, for the progress indicator.
	progress_counts counts = {};
};

coder_state coder;
coder_file_state file;
lzma_stream& strm = coder.strm;

/// --range was given.
bool with_range()
{
	return file.settings->range.given;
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
	return opt_mode != MODE_COMPRESS && opt_format != FORMAT_RAW && file.settings->threads > 1;
}

[[nodiscard]] bool source_read(uint8_t* buf, size_t size, size_t* got)
{
	return file.src->read(file.src, buf, size, got);
}

[[nodiscard]] bool source_read_within(uint8_t* buf, size_t size, int wait_ms, size_t* got)
{
	return file.src->read_within(file.src, buf, size, wait_ms, got);
}

/// With a flush timeout, input is taken as it arrives: one read of what is
/// ready, waiting no longer than until an owed flush is due. Stores the
/// count in `*got`: 0 without end of input when that moment has come.
/// Returns false after an error or an abort.
[[nodiscard]] bool timed_read(size_t* got)
{
	while (true) {
		int wait = -1;
		if (file.flush_owed) {
			const uint64_t now = clock_ms();
			const uint64_t left = file.flush_due > now ? file.flush_due - now : 0;
			wait = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
		}

		if (!source_read_within(coder.in_buf, file.in_request, wait, got))
			return false;
		const size_t n = *got;
		if (file.src->eof)
			return true;
		if (n > 0) {
			if (!file.flush_owed) {
				file.flush_owed = true;
				const uint64_t now = clock_ms();
				file.flush_due = UINT64_MAX - now > file.settings->flush_timeout
						? now + file.settings->flush_timeout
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
[[nodiscard]] bool live_read(size_t* got_total)
{
	const bool starting = file.src->bytes_read == 0;
	const size_t at_least = starting ? detect_size : 1;
	const int first_wait = !starting && file.decoder_threaded && !file.drained
			? static_cast<int>(CHAIN_MT_TIMEOUT)
			: -1;
	*got_total = 0;
	size_t got = 0;
	while (got < file.in_request && !file.src->eof) {
		size_t n;
		if (!source_read_within(coder.in_buf + got, file.in_request - got,
				    got == 0 ? first_wait : got < at_least ? -1
									   : 0,
				    &n))
			return false;
		if (n == 0)
			break;
		got += n;
	}
	file.live_idle = got == 0 && !file.src->eof;
	if (got > 0)
		file.drained = false;
	*got_total = got;
	return true;
}

/// Reads the next buffer of input and stores its size in `*got`: 0 without
/// end of input when a flush is due. Returns false after an error or an
/// abort.
[[nodiscard]] bool coder_read(size_t* got)
{
	if (opt_mode != MODE_COMPRESS)
		keep_history();

	bool ok;
	if (opt_mode == MODE_COMPRESS && file.settings->flush_timeout != 0)
		ok = timed_read(got);
	else if (file.live_input)
		ok = live_read(got);
	else
		ok = source_read(coder.in_buf, file.in_request, got);
	strm.next_in = coder.in_buf;
	strm.avail_in = 0;
	file.in_pending = ok ? *got : 0;
	// A range decoded from the start learns from the input where the
	// blocks end, to verify the one that holds its end.
	if (ok && with_range())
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
	uint32_t flags = file.settings->ignore_check ? LZMA_IGNORE_CHECK : LZMA_TELL_UNSUPPORTED_CHECK;
	// A single stream ends the decoding; what follows is left unread.
	if (!file.settings->single_stream)
		flags |= LZMA_CONCATENATED;
	const uint32_t threads = file.settings->threads;
	file.decoder_threaded = threads > 1;
	chain_show_threads(*file.settings, threads, "");
	if (!file.decoder_threaded)
		return lzma_stream_decoder(&strm, limit, flags);

	lzma_stream_flags stream_flags;
	file.stream_check = lzma_stream_header_decode(&stream_flags, coder.in_buf) == LZMA_OK
			? stream_flags.check
			: LZMA_CHECK_NONE;

	lzma_mt mt = chain_mt_options(threads);
	mt.flags = flags;
	// Above the soft limit liblzma falls back to one thread; the hard
	// limit is the user's.
	mt.memlimit_stop = limit;
	mt.memlimit_threading = limit != UINT64_MAX ? limit : chain_soft_limit();
	// A range holds a block's part until it verifies.
	const uint64_t held = range_hold_memory(&file.range);
	mt.memlimit_threading = mt.memlimit_threading > held ? mt.memlimit_threading - held : 1;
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
		chain_show_one_thread_format(*file.settings);
		return lzma_alone_decoder(&strm, limit);
	case FORMAT_RAW:
		chain_show_one_thread_format(*file.settings);
		return lzma_raw_decoder(&strm, filters);
	case FORMAT_AUTO:
		break;
	}
	return LZMA_FORMAT_ERROR;
}

/// The progress figures of the stream. With threads much of the data sits
/// in liblzma's own buffers; only liblzma can say how far it really is.
/// Without a coder (a copy of unrecognised data) the stream's counters are
/// kept by hand.
void stream_counts(progress_counts* counts)
{
	counts->in = strm.total_in;
	counts->out = strm.total_out;
	if (strm.internal != nullptr)
		lzma_get_progress(&strm, &counts->in, &counts->out);
	// --robot counts what the source and the destination have seen;
	// testing writes nothing and counts what it decodes.
	if (file.src != nullptr) {
		counts->io_known = true;
		counts->read = file.src->bytes_read;
		counts->written = opt_mode == MODE_TEST ? counts->out : file.out->written;
	}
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
	if (!with_range())
		return IO_BUFFER_SIZE;
	const uint64_t left = range_left(&file.range);
	return left < IO_BUFFER_SIZE ? static_cast<size_t>(left) : IO_BUFFER_SIZE;
}

/// With a range, its end has been put out and verified: nothing more is to
/// be read.
bool range_done()
{
	return with_range() && range_left(&file.range) == 0;
}

/// Writes what liblzma has put into out_buf (nothing when testing; with a
/// range, the part of it inside the range) and makes the buffer free again.
/// Returns false on error.
[[nodiscard]] bool write_output()
{
	const size_t size = static_cast<size_t>(strm.next_out - coder.out_buf);
	if (with_range()) {
		if (!range_take(file.out, &file.range, coder.out_buf, size, strm.total_in))
			return false;
	} else if (opt_mode != MODE_TEST && !file.out->write(file.out, coder.out_buf, size)) {
		return false;
	}
	strm.next_out = coder.out_buf;
	strm.avail_out = out_room();
	return true;
}

/// Writes the output made so far, so that the reader of live input sees it
/// without waiting for a full buffer. Output that may get holes waits: its
/// writes must start at whole blocks. Returns false on error.
[[nodiscard]] bool show_output()
{
	if (strm.next_out == coder.out_buf || file.out->whole_blocks)
		return true;
	return write_output();
}

/// Refills liblzma's input once it has taken all it was given, and picks
/// the action: LZMA_FULL_FLUSH when a flush is due, LZMA_FINISH once all
/// input is in liblzma's hands. A flush in progress takes no input. Returns
/// false after an error (reported) or an abort.
[[nodiscard]] bool next_input(lzma_action* action)
{
	if (strm.avail_in != 0 || *action == LZMA_FULL_FLUSH)
		return true;

	if (file.in_pending == 0 && !file.src->eof) {
		if (file.live_input) {
			// Before waiting for input, everything that liblzma can
			// give goes out.
			if (file.out_filled)
				return true;
			if (!show_output())
				return false;
		}
		size_t n;
		if (!coder_read(&n))
			return false;
		if (n == 0 && !file.src->eof && opt_mode == MODE_COMPRESS)
			*action = LZMA_FULL_FLUSH;
	}
	coder_feed();
	// All input must be in liblzma's hands once LZMA_FINISH is used.
	if (file.src->eof && file.in_pending == 0)
		*action = LZMA_FINISH;
	return true;
}

/// A flushed block is complete: out with it, so that a reader at the other
/// end can decode everything read so far. Returns false on error.
[[nodiscard]] bool flush_done()
{
	if (!write_output())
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
[[nodiscard]] stream_end_kind stream_end_ok()
{
	// What follows the first stream matters only to a source that would be
	// removed; anywhere else, waiting for it could wait for ever on a pipe
	// whose writer goes on.
	if (file.settings->single_stream && file.src->stays)
		return STREAM_END_OK;
	if (strm.avail_in == 0 && file.in_pending == 0 && !file.src->eof) {
		size_t n;
		if (!source_read(coder.in_buf, 1, &n))
			return STREAM_END_READ_FAILED;
		strm.next_in = coder.in_buf;
		strm.avail_in = n;
	}
	if (strm.avail_in == 0 && file.in_pending == 0)
		return STREAM_END_OK;
	if (file.settings->single_stream) {
		file.src->has_more = true;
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
void report_coder_error(lzma_ret ret)
{
	if (coder_stops(ret))
		message_error("%s: %s", file.src->name, message_strm(ret));
	else
		message_warning("%s: %s", file.src->name, message_strm(ret));

	if (ret == LZMA_MEMLIMIT_ERROR)
		message_mem_needed(V_ERROR, refused_memusage(), hardware_memlimit_get(opt_mode));
	// What could not be allocated is the encoder's plan for this file
	// (above all a huge block for every thread): say how much that is.
	if (ret == LZMA_MEM_ERROR && opt_mode == MODE_COMPRESS && file.fit.memusage != 0)
		message_mem_needed(V_ERROR, file.fit.memusage, hardware_memlimit_get(opt_mode));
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

/// A .qk file that --salvage reads through its blocks, which are then read
/// through file.whole.
bool salvage_applies(file_format detected)
{
	if (!file.settings->salvage || opt_mode == MODE_COMPRESS)
		return false;
	const bool whole = file.src->whole != nullptr && file.src->whole(file.src, &file.whole);
	return salvage_output_applies(whole ? &file.whole : nullptr, detected, opt_format);
}

/// Recovers what a damaged .qk file holds; true when the output is to be
/// kept (damaged or not), false after an interrupt or a write error.
[[nodiscard]] bool coder_salvage()
{
	// The decoder that detected the format is not needed: its memory goes
	// back before the blocks are decoded.
	lzma_end(&strm);
	strm = LZMA_STREAM_INIT;
	const salvage_options options { hardware_memlimit_get(MODE_DECOMPRESS),
		file.settings->ignore_check, salvage_hold_max(), file.settings->threads };
	const salvage_output_target target { opt_mode == MODE_TEST ? nullptr : file.out, coder.out_buf,
		IO_BUFFER_SIZE };
	return salvage_output_run(file.src->name, &file.whole, &options, &target, opt_robot);
}

[[nodiscard]] coder_init_ret coder_init()
{
	lzma_ret ret = LZMA_PROG_ERROR;

	if (opt_mode == MODE_COMPRESS) {
		if (!chain_fit_file(*file.settings, file.src->size, &file.fit))
			return CODER_INIT_ERROR;
		ret = chain_encoder_init(*file.settings, &strm, &file.fit);
	} else {
		const file_format detected = detect_format();
		if (salvage_applies(detected))
			return CODER_INIT_SALVAGE;
		if (detected == FORMAT_AUTO && opt_mode == MODE_DECOMPRESS && opt_stdout
				&& opt_force) {
			end_coder_for_copy();
			return CODER_INIT_PASSTHRU;
		}

		ret = decoder_init(detected);

		// With no room for output the decoder only parses the headers in
		// what was read, so that header errors (above all a memory limit
		// too low) are found before a destination file exists. An empty
		// range needs nothing of the data, as through an index.
		if (ret == LZMA_OK && detected != FORMAT_RAW && !range_done()) {
			strm.next_out = nullptr;
			strm.avail_out = 0;
			ret = lzma_code(&strm, LZMA_RUN);
		}
	}

	// A single stream that produces no output can end in the probe.
	if (ret == LZMA_OK || ret == LZMA_STREAM_END)
		return CODER_INIT_NORMAL;

	report_coder_error(ret);
	return coder_stops(ret) ? CODER_INIT_ERROR : CODER_INIT_NORMAL;
}

[[nodiscard]] bool coder_normal()
{
	lzma_action action = file.src->eof && file.in_pending == 0 ? LZMA_FINISH : LZMA_RUN;

	strm.next_out = coder.out_buf;
	strm.avail_out = out_room();

	while (!user_abort) {
		if (range_done())
			return true;
		if (!next_input(&action))
			return false;

		lzma_ret ret = lzma_code(&strm, action);
		// One thread verifies each block before it takes the next one's
		// bytes (the range knows which blocks threads decode).
		if (with_range())
			range_input_taken(&file.range, strm.total_in);

		file.out_filled = strm.avail_out == 0;
		if (file.out_filled && !write_output())
			return false;
		if (range_done())
			return true;

		if (ret == LZMA_OK) {
			message_progress_update();
			if (file.src->tick != nullptr)
				file.src->tick(file.src);
			continue;
		}

		// Asked without input, the threads had nothing more: wait for
		// input now.
		if (ret == LZMA_BUF_ERROR && file.live_idle) {
			file.drained = true;
			continue;
		}

		if (ret == LZMA_STREAM_END && action == LZMA_FULL_FLUSH) {
			if (!flush_done())
				return false;
			action = LZMA_RUN;
			continue;
		}

		const bool stop = coder_stops(ret);
		if (stop && !write_output())
			return false;
		// The block that holds the range's end verified before the fault.
		if (stop && range_done())
			return true;

		if (ret == LZMA_STREAM_END) {
			const stream_end_kind end = stream_end_ok();
			if (end == STREAM_END_READ_FAILED)
				return false;
			if (end == STREAM_END_OK)
				return true;
			ret = LZMA_DATA_ERROR;
		}

		report_coder_error(ret);
		if (stop)
			return file.settings->salvage
					&& salvage_output_keep_decoded(file.src->name, ret, strm.total_out,
							strm.total_in, opt_mode == MODE_TEST);

		message_progress_update();
	}

	return false;
}

[[nodiscard]] bool coder_passthru()
{
	// Nothing was given to a coder: everything read is still in in_buf.
	size_t size = strm.avail_in + file.in_pending;
	if (size == 0)
		return true;

	while (!user_abort) {
		if (with_range()) {
			if (!range_take(file.out, &file.range, coder.in_buf, size, strm.total_in + size))
				return false;
			if (range_done())
				return true;
		} else if (!file.out->write(file.out, coder.in_buf, size)) {
			return false;
		}

		strm.total_in += size;
		strm.total_out = strm.total_in;
		message_progress_update();

		if (!coder_read(&size))
			return false;
		if (size == 0)
			return true;
	}

	return false;
}

} // namespace

void coder_set_compression_settings(const run_settings& settings)
{
	chain_make();
	// Only .qk blocks can be finished early and still leave a valid file;
	// a timeout that could not be kept would leave a reader waiting.
	if (opt_mode == MODE_COMPRESS && settings.flush_timeout != 0 && opt_format != FORMAT_QK)
		message_fatal("%s", _("--flush-timeout works only when compressing to the .qk format"));
	chain_fit_run(settings);
}

namespace {

/// The coding of the file in hand once it is set up: the bytes go through
/// the chosen path, and a range gets what verified also when that failed.
[[nodiscard]] bool coder_code_input(coder_init_ret init_ret)
{
	// A range keeps its own figures; salvage starts its own.
	progress_counts* counts = with_range() ? &file.range.progress : &file.counts;
	counts->total = file.src->regular ? file.src->size : 0;
	message_progress_start(counts, with_range() ? nullptr : stream_counts);
	if (with_range()) {
		range_record_from_start(&file.range);
		// A range reads more than it writes: no ratio.
		message_progress_without_ratio();
		if (init_ret == CODER_INIT_PASSTHRU)
			range_copy_only(&file.range);
	}

	bool success = init_ret == CODER_INIT_PASSTHRU   ? coder_passthru()
			: init_ret == CODER_INIT_SALVAGE ? coder_salvage()
							 : coder_normal();
	// What verified goes out, also when the decoding failed.
	if (with_range())
		success = range_finish(file.out, &file.range, success);

	message_progress_end(success);
	return success;
}

} // namespace

bool coder_code(data_source* src, data_sink* out, const run_settings& settings)
{
	file = coder_file_state {};
	file.settings = &settings;
	file.src = src;
	file.out = out;
	if (settings.range.given) {
		const range_settings ranging { settings.range, opt_mode == MODE_TEST, opt_format,
			settings.single_stream, settings.ignore_check, settings.threads };
		range_file_start(&file.range, &ranging);
		const range_outcome outcome = range_by_index(src, out, &file.range);
		if (outcome != RANGE_FALLBACK) {
			file = coder_file_state {};
			return outcome == RANGE_DONE;
		}
	}

	file.in_request = src->regular              ? IO_BUFFER_SIZE
			: coder_threaded_decoding() ? pipe_request_threaded
						    : IO_BLOCK_SIZE;
	file.live_input = opt_mode != MODE_COMPRESS && src->size == UINT64_MAX;
	strm.next_in = coder.in_buf;
	bool success = false;
	bool salvaged = false;
	size_t first_read;
	if (coder_read(&first_read)) {
		coder_feed();
		const coder_init_ret init_ret = coder_init();
		salvaged = init_ret == CODER_INIT_SALVAGE;
		if (init_ret != CODER_INIT_ERROR && !user_abort
				&& (opt_mode == MODE_TEST || out->open == nullptr || out->open(out)))
			success = coder_code_input(init_ret);
	}

	// A range and salvage keep figures of their own.
	if (!with_range() && !salvaged)
		message_file_io(src->bytes_read, out->written);
	file = coder_file_state {};
	return success;
}
