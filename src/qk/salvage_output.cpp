// SPDX-License-Identifier: MIT
#include "qk/salvage_output.hpp"

#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "common/portkit.hpp"
#include "qk/file_io.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/robot.hpp"
#include "qk/signals.hpp"
#include "qk/status.hpp"

namespace {

struct salvage_output {
	const char* name;
	const salvage_output_target* target;
	/// Where the next byte goes in target->buf, and the room left there.
	uint8_t* next;
	size_t avail;
	const salvage_totals* totals;
	uint64_t in_size;
	bool testing;
	/// Standard error is a terminal: a progress line on it is finished
	/// before a report line, with the figures so far.
	bool terminal;
	/// Bytes put out, or that testing would have put out.
	uint64_t out;
	/// What the progress line reads. Elsewhere than on a terminal it stays
	/// at zero but while a line is drawn, so that report lines come without
	/// one of their own and the one line comes at the end.
	progress_counts progress;
	/// The thread that runs the salvage and may draw progress; its
	/// decoding threads ask whether to stop too.
	std::thread::id main_thread;
};

void salvage_progress_figures(salvage_output* out)
{
	out->progress.in = out->totals->work < out->in_size ? out->totals->work : out->in_size;
	out->progress.out = out->out;
}

void salvage_progress(salvage_output* out)
{
	salvage_progress_figures(out);
	message_progress_update();
	if (!out->terminal) {
		out->progress.in = 0;
		out->progress.out = 0;
	}
}

/// Writes what the buffer holds and empties it.
bool salvage_flush(salvage_output* out)
{
	const salvage_output_target* t = out->target;
	const size_t size = static_cast<size_t>(out->next - t->buf);
	if (t->out != nullptr && !t->out->write(t->out, t->buf, size))
		return false;
	out->next = t->buf;
	out->avail = t->size;
	return true;
}

/// Output goes through the target's buffer, so that writes and holes start
/// at whole blocks of the output.
bool salvage_put(salvage_output* out, const uint8_t* data, size_t size)
{
	out->out += size;
	if (out->testing) {
		salvage_progress(out);
		return true;
	}
	while (size > 0) {
		size_t n = out->avail < size ? out->avail : size;
		if (data != nullptr) {
			memcpy(out->next, data, n);
			data += n;
		} else {
			memset(out->next, 0, n);
		}
		out->next += n;
		out->avail -= n;
		size -= n;
		if (out->avail == 0) {
			if (!salvage_flush(out))
				return false;
			salvage_progress(out);
		}
	}
	return true;
}

bool salvage_write(void* context, const uint8_t* data, size_t size, bool)
{
	return salvage_put(static_cast<salvage_output*>(context), data, size);
}

void salvage_skip(void* context, uint64_t count)
{
	salvage_output* out = static_cast<salvage_output*>(context);
	out->out += count;
	salvage_progress(out);
}

bool salvage_zeros(void* context, uint64_t count)
{
	salvage_output* out = static_cast<salvage_output*>(context);
	// Testing writes nothing: the zeros are only counted.
	if (out->testing) {
		out->out += count;
		salvage_progress(out);
		return true;
	}
	while (count > 0) {
		// A long fill ends at an interrupt, within a buffer's time.
		if (user_abort)
			return false;
		const size_t n = count < IO_BUFFER_SIZE ? static_cast<size_t>(count) : IO_BUFFER_SIZE;
		if (!salvage_put(out, nullptr, n))
			return false;
		count -= n;
	}
	return true;
}

bool salvage_stop(void* context)
{
	// A long stretch that gives no output (a scan, testing) still shows
	// its progress: the scan asks here often.
	salvage_output* out = static_cast<salvage_output*>(context);
	if (std::this_thread::get_id() == out->main_thread)
		salvage_progress(out);
	return user_abort != 0;
}

/// "stream 2, block 7", "stream 2, stream header", ...
void salvage_where(const salvage_damage* d, char* buf, size_t size)
{
	const auto stream = static_cast<unsigned long long>(d->stream);
	switch (d->part) {
	case salvage_part::block:
	case salvage_part::unchecked:
		if (d->last_block > d->block)
			snprintf(buf, size, _("stream %llu, blocks %llu-%llu"), stream,
					static_cast<unsigned long long>(d->block),
					static_cast<unsigned long long>(d->last_block));
		else
			snprintf(buf, size, _("stream %llu, block %llu"), stream,
					static_cast<unsigned long long>(d->block));
		return;
	case salvage_part::stream_header:
		snprintf(buf, size, _("stream %llu, stream header"), stream);
		return;
	case salvage_part::index:
		snprintf(buf, size, _("stream %llu, index"), stream);
		return;
	case salvage_part::other:
		snprintf(buf, size, "%s", _("outside the streams"));
		return;
	case salvage_part::cut_short:
		snprintf(buf, size, _("stream %llu"), stream);
		return;
	}
}

/// The damage records of a region: one for each thing done to its bytes
/// (a block written in part unverified and the rest filled has two).
void salvage_records(const salvage_output* out, const salvage_damage* d)
{
	static const char* const parts[] = { "block", "stream-header", "index", "other",
		"cut-short", "unchecked" };
	robot_damage r { parts[static_cast<int>(d->part)], d->stream, d->block, robot_unknown,
		robot_unknown, d->compressed_begin, d->compressed_end, "none",
		robot_reason_name(d->error) };
	const uint64_t from = d->uncompressed_offset;
	const bool known = d->uncompressed_size != UINT64_MAX;
	switch (d->done) {
	case salvage_done::nothing:
		// A file cut short loses what followed, of unknown size.
		if (d->part == salvage_part::cut_short)
			r.done = "left-out";
		break;
	case salvage_done::written:
		r.uncompressed_begin = from;
		r.uncompressed_end = known ? from + d->uncompressed_size : robot_unknown;
		r.done = "unverified";
		break;
	case salvage_done::filled:
	case salvage_done::left_out:
		r.uncompressed_begin = from;
		if (d->written_unverified > 0) {
			r.uncompressed_end = from + d->written_unverified;
			r.done = "unverified";
			message_robot_damage(r);
			r.uncompressed_begin = r.uncompressed_end;
		}
		// Testing fills nothing: the bytes are only lost.
		r.uncompressed_end = known ? from + d->uncompressed_size : robot_unknown;
		r.done = d->done == salvage_done::left_out ? "left-out"
				: out->testing             ? "lost"
							   : "zero-filled";
		break;
	}
	message_robot_damage(r);
}

/// The line of a damaged block whose data is lost.
void salvage_report_block(const salvage_output* out, const salvage_damage* d, const char* where,
		const char* what)
{
	const char* name = out->name;
	using ull = unsigned long long;
	const ull begin = d->compressed_begin;
	const ull end = d->compressed_end;
	const ull from = d->uncompressed_offset;
	const ull verified_end = from + d->written_unverified;
	if (d->error == LZMA_BUF_ERROR && d->written_unverified > 0
			&& d->uncompressed_size == UINT64_MAX) {
		// Testing writes nothing: the bytes only decode unverified.
		if (out->testing)
			message(V_WARNING, _("%s: %s: bytes %llu-%llu unverified: the file ends inside "
					     "this block"),
					name, where, from, verified_end);
		else
			message(V_WARNING, _("%s: %s: bytes %llu-%llu written unverified: the file ends "
					     "inside this block"),
					name, where, from, verified_end);
		return;
	}
	if (d->uncompressed_size == UINT64_MAX) {
		if (d->written_unverified > 0 && out->testing)
			message(V_WARNING, _("%s: %s: bytes %llu-%llu unverified, the rest of unknown size "
					     "lost, damage at compressed bytes %llu-%llu: %s"),
					name, where, from, verified_end, begin, end, what);
		else if (d->written_unverified > 0)
			message(V_WARNING, _("%s: %s: bytes %llu-%llu written unverified, the rest of "
					     "unknown size left out, damage at compressed bytes %llu-%llu: %s"),
					name, where, from, verified_end, begin, end, what);
		else
			message(V_WARNING, _("%s: %s: bytes from %llu lost, unknown size, left out, "
					     "damage at compressed bytes %llu-%llu: %s"),
					name, where, from, begin, end, what);
		return;
	}
	const ull lost_end = from + d->uncompressed_size;
	// Testing fills nothing: the bytes are only lost.
	if (out->testing && d->written_unverified > 0)
		message(V_WARNING, _("%s: %s: bytes %llu-%llu unverified, bytes %llu-%llu lost, "
				     "damage at compressed bytes %llu-%llu: %s"),
				name, where, from, verified_end, verified_end, lost_end, begin, end, what);
	else if (out->testing)
		message(V_WARNING, _("%s: %s: bytes %llu-%llu lost, damage at compressed bytes "
				     "%llu-%llu: %s"),
				name, where, from, lost_end, begin, end, what);
	else if (d->written_unverified > 0)
		message(V_WARNING, _("%s: %s: bytes %llu-%llu written unverified, bytes %llu-%llu lost "
				     "and filled with zeros, damage at compressed bytes %llu-%llu: %s"),
				name, where, from, verified_end, verified_end, lost_end, begin, end, what);
	else
		message(V_WARNING, _("%s: %s: bytes %llu-%llu lost and filled with zeros, damage at "
				     "compressed bytes %llu-%llu: %s"),
				name, where, from, lost_end, begin, end, what);
}

/// One line per damaged region: where, what of the data it cost, where the
/// damage lies and what is wrong. Byte ranges are BEGIN-END, END not
/// included, as --range takes them; the numbers are plain, to be copied.
void salvage_report(void* context, const salvage_damage* d)
{
	salvage_output* out = static_cast<salvage_output*>(context);
	// Unchecked blocks lost nothing that anything could tell: a warning.
	set_exit_status(d->part == salvage_part::unchecked ? E_WARNING : E_ERROR);
	salvage_records(out, d);
	char where[128];
	salvage_where(d, where, sizeof(where));
	const char* what = d->error == LZMA_OK ? strerror(d->read_errno) : message_strm(d->error);
	const char* name = out->name;
	using ull = unsigned long long;
	const ull begin = d->compressed_begin;
	const ull end = d->compressed_end;
	switch (d->part) {
	case salvage_part::cut_short:
		message(V_WARNING, _("%s: %s: the file ends at compressed byte %llu, before the index; "
				     "whatever followed is lost, of unknown size: %s"),
				name, where, end, what);
		return;
	case salvage_part::unchecked:
		message(V_WARNING,
				out->testing ? _("%s: %s: bytes %llu-%llu unverified: the stream has no "
						 "integrity check")
					     : _("%s: %s: bytes %llu-%llu written unverified: the stream has no "
						 "integrity check"),
				name, where, static_cast<ull>(d->uncompressed_offset),
				static_cast<ull>(d->uncompressed_offset) + static_cast<ull>(d->uncompressed_size));
		return;
	case salvage_part::block:
		salvage_report_block(out, d, where, what);
		return;
	case salvage_part::stream_header:
	case salvage_part::index:
	case salvage_part::other:
		message(V_WARNING, _("%s: %s: no data lost, damage at compressed bytes %llu-%llu: %s"),
				name, where, begin, end, what);
		return;
	}
}

/// The last lines: what was recovered and what was lost, and what could
/// not be verified.
void salvage_summary(const char* name, const salvage_totals* totals, bool testing)
{
	using ull = unsigned long long;
	const ull recovered = totals->recovered;
	const ull lost = totals->lost + totals->unverified;
	const ull damaged = totals->blocks_damaged;
	const bool unknown = totals->unknown_size > 0 || totals->cut_short;
	if (totals->regions == totals->unchecked_regions)
		message(V_VERBOSE, _("%s: %llu bytes recovered, nothing lost"), name, recovered);
	else if (unknown && lost == 0)
		message(V_WARNING,
				ngettext("%s: %llu bytes recovered, data of unknown size lost, %llu block "
					 "damaged",
						"%s: %llu bytes recovered, data of unknown size lost, %llu "
						"blocks damaged",
						damaged),
				name, recovered, damaged);
	else if (unknown)
		message(V_WARNING,
				ngettext("%s: %llu bytes recovered, at least %llu bytes lost, %llu block "
					 "damaged, data of unknown size missing",
						"%s: %llu bytes recovered, at least %llu bytes lost, %llu blocks "
						"damaged, data of unknown size missing",
						damaged),
				name, recovered, lost, damaged);
	else
		message(V_WARNING,
				ngettext("%s: %llu bytes recovered, %llu bytes lost, %llu block damaged",
						"%s: %llu bytes recovered, %llu bytes lost, %llu blocks damaged",
						damaged),
				name, recovered, lost, damaged);
	if (totals->unchecked > 0)
		message(V_WARNING,
				testing ? _("%s: %llu bytes unverified: the stream has no integrity check")
					: _("%s: %llu bytes written unverified: the stream has no integrity check"),
				name, static_cast<ull>(totals->unchecked));
}

} // namespace

bool salvage_output_applies(const list_source* whole, file_format detected, file_format told)
{
	// An empty file has nothing to find: plain decoding says what is wrong.
	if (whole == nullptr || whole->size == 0)
		return false;
	const uint64_t size = whole->size;
	// Told that it is .qk, a file is salvaged as one whatever its magic.
	if (detected == FORMAT_QK || told == FORMAT_QK)
		return true;
	if (detected != FORMAT_AUTO || told != FORMAT_AUTO)
		return false;
	// The footer's magic ends the file, or ends it before stream padding:
	// groups of four zero bytes, of which a few are looked past.
	uint8_t tail[64];
	if (size < 2 * LZMA_STREAM_HEADER_SIZE)
		return false;
	const size_t want = size < sizeof(tail) ? static_cast<size_t>(size) : sizeof(tail);
	if (!whole->read(whole, tail, want, size - want))
		return false;
	size_t end = want;
	while (end >= 6 && tail[end - 1] == 0 && tail[end - 2] == 0 && tail[end - 3] == 0
			&& tail[end - 4] == 0)
		end -= 4;
	return end >= 2 && tail[end - 2] == 'Y' && tail[end - 1] == 'Z';
}

bool salvage_output_run(const char* name, const list_source* src, const salvage_options* options,
		const salvage_output_target* target, bool robot)
{
	const uint64_t size = src->size;
	salvage_totals totals {};
	salvage_output out { name, target, target->buf, target->size, &totals, size,
		target->out == nullptr, isatty(STDERR_FILENO) != 0, 0, {}, std::this_thread::get_id() };
	out.progress.total = size;
	message_progress_start(&out.progress, nullptr);
	const salvage_sink sink { out.testing ? nullptr : salvage_write, salvage_zeros,
		salvage_report, salvage_stop, &out, salvage_skip };
	const bool ok = salvage_run(src, options, &sink, &totals);
	// An interrupt during the last write still removes the output. The
	// progress ends here either way: its counters end with this function.
	if (!ok || user_abort || !salvage_flush(&out) || user_abort) {
		// --robot's end record gives the figures so far; the human line
		// of a failed salvage comes without them.
		if (robot)
			salvage_progress_figures(&out);
		message_progress_end(false);
		return false;
	}

	// The one progress line, as decompression's: the whole file read, the
	// bytes put out; then the summary.
	out.progress.in = size;
	out.progress.out = out.out;
	message_progress_end(true);
	salvage_summary(name, &totals, out.testing);
	return true;
}

bool salvage_output_keep_decoded(const char* name, lzma_ret ret, uint64_t out, uint64_t in,
		bool testing)
{
	if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_OPTIONS_ERROR)
		return false;
	message(V_WARNING,
			testing ? _("%s: %llu bytes decoded before the error, unverified; the error lies "
				    "at or before compressed byte %llu")
				: _("%s: kept the %llu bytes decoded before the error, unverified; the "
				    "error lies at or before compressed byte %llu"),
			name, static_cast<unsigned long long>(out), static_cast<unsigned long long>(in));
	// Where the error begins is not known.
	message_robot_damage(robot_damage { "other", 0, 0, 0, out, robot_unknown, in, "unverified",
			robot_reason_name(ret) });
	return true;
}
