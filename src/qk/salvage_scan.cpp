// SPDX-License-Identifier: MIT
// The forward scan of salvage: the part of a damaged file before the
// streams that the indexes place, read from its start for stream headers,
// block headers, indexes and footers, each block header found confirmed by
// decoding its block, the damage between them reported as it is found,
// and where the scan meets a stream that its index places only in part,
// the blocks between. salvage_run, in salvage.cpp, calls on it before the
// blocks that the indexes place.
#include "qk/salvage.hpp"

#include <cerrno>
#include <cstring>

#include "qk/block.hpp"
#include "qk/container.hpp"
#include "qk/salvage_internal.hpp"

namespace salvage_detail {

namespace {

// ---- The forward scan ---------------------------------------------------------

bool all_zero(const uint8_t* p, size_t n)
{
	for (size_t i = 0; i < n; ++i)
		if (p[i] != 0)
			return false;
	return true;
}

/// Cuts `*want` at the end of the source; the bytes at `pos` when the
/// window holds them all, else null.
const uint8_t* from_window(const run* r, uint64_t pos, size_t* want)
{
	const uint64_t size = r->src->size;
	const uint64_t available = pos < size ? size - pos : 0;
	if (*want > available)
		*want = static_cast<size_t>(available);
	if (pos >= r->window_start && pos + *want <= r->window_start + r->window_length)
		return r->window.data() + (pos - r->window_start);
	return nullptr;
}

/// Up to `want` bytes at `pos` of the source, or fewer at its end; null
/// when they cannot be read.
const uint8_t* view(run* r, uint64_t pos, size_t want, size_t* got)
{
	*got = want;
	const uint8_t* in_window = from_window(r, pos, got);
	if (in_window != nullptr)
		return in_window;
	const uint64_t size = r->src->size;
	const uint64_t rest = size - pos;
	const size_t length = rest < window_size ? static_cast<size_t>(rest) : window_size;
	r->window_length = 0;
	if (!read_exact(r, r->window.data(), length, pos))
		return nullptr;
	r->window_start = pos;
	r->window_length = length;
	return r->window.data();
}

/// A stream header at `pos` whose CRC32 holds.
bool stream_header_at(run* r, uint64_t pos, lzma_stream_flags* flags)
{
	size_t got;
	const uint8_t* p = view(r, pos, header_size, &got);
	return p != nullptr && got == header_size && container_has_magic(p, got)
			&& lzma_stream_header_decode(flags, p) == LZMA_OK;
}

/// The bytes at `pos` look like a block header (container_block_header_holds).
bool block_header_at(run* r, uint64_t pos, container_block_header* header)
{
	size_t got;
	const uint8_t* p = view(r, pos, window_keep, &got);
	return p != nullptr && container_block_header_holds(p, got, header);
}

/// The index and footer of a stream at `pos`, after `blocks` blocks; on
/// success `*end` is where the footer ends and `*check` what it says, on
/// failure `*failure` says why (an index over the memory limit is not
/// corrupt).
bool index_at(run* r, uint64_t pos, uint64_t blocks, uint64_t* end, lzma_check* check,
		lzma_ret* failure)
{
	*failure = LZMA_DATA_ERROR;
	// Bytes that a failed attempt has read already cost the overlap budget,
	// as block candidates do.
	const bool overlap = pos < r->reach;
	if (overlap && r->overlap_budget == 0)
		return false;
	lzma_index* index = nullptr;
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_index_decoder(&strm, &index, r->options->memlimit) != LZMA_OK)
		return false;
	// Small pieces, which the scan's window mostly holds already: what
	// looks like an index after each block is usually not one.
	uint64_t at = pos;
	lzma_ret ret = LZMA_OK;
	while (ret == LZMA_OK) {
		size_t got;
		const uint8_t* p = view(r, at, window_keep, &got);
		if (p == nullptr || got == 0)
			break;
		strm.next_in = p;
		strm.avail_in = got;
		ret = lzma_code(&strm, LZMA_RUN);
		at += got - strm.avail_in;
	}
	lzma_end(&strm);
	if (overlap) {
		const uint64_t spent = at - pos;
		r->overlap_budget = spent < r->overlap_budget ? r->overlap_budget - spent : 0;
	}
	if (ret != LZMA_STREAM_END) {
		lzma_index_end(index, nullptr);
		if (ret == LZMA_MEMLIMIT_ERROR)
			*failure = ret;
		if (at > r->reach)
			r->reach = at;
		return false;
	}
	const lzma_vli records = lzma_index_block_count(index);
	lzma_index_end(index, nullptr);

	size_t got;
	const uint8_t* p = view(r, at, header_size, &got);
	lzma_stream_flags flags;
	if (p == nullptr || got != header_size || lzma_stream_footer_decode(&flags, p) != LZMA_OK
			|| flags.backward_size != at - pos || records != blocks)
		return false;
	*end = at + header_size;
	*check = flags.check;
	return true;
}

/// The check types to try for a block of a stream whose header is lost: a
/// wrong longer check fails on the bytes after the block, so no check at
/// all comes last.
constexpr lzma_check check_guesses[] = { LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_SHA256,
	LZMA_CHECK_NONE };

/// State of the forward scan.
struct scan {
	/// A stream is open: its blocks or its index come next.
	bool in_stream;
	bool check_known;
	lzma_check check;
	uint64_t stream;
	uint64_t block;
	/// Where the next block, index or stream header is due; a region
	/// opens where something else lies there.
	uint64_t due;
};

/// Tries the block that a header at `pos` starts. Returns true when it
/// decoded, with `*next` at its end; otherwise fills `*result`.
bool try_block(run* r, scan* s, uint64_t pos, block_result* result)
{
	// A candidate inside bytes that a failed decoding has read already
	// draws on the overlap budget and may read no more than it holds.
	r->read_limit = r->src->size;
	if (pos < r->reach) {
		if (r->overlap_budget == 0) {
			*result = block_result {};
			result->fault = block_fault::corrupt;
			result->fault_offset = pos;
			return false;
		}
		if (r->overlap_budget < r->read_limit - pos)
			r->read_limit = pos + r->overlap_budget;
	}
	const uint64_t work_before = r->totals->work;
	r->read_end = pos;
	bool ok = false;
	if (s->check_known) {
		ok = decode_block(r, pos, s->check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, result,
				r->options->hold_max);
	} else {
		block_result first {};
		bool have_first = false;
		for (const lzma_check guess : check_guesses) {
			if (!lzma_check_is_supported(guess) && guess != LZMA_CHECK_NONE)
				continue;
			ok = decode_block(r, pos, guess, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, result,
					r->options->hold_max);
			if (ok) {
				s->check = guess;
				s->check_known = true;
				break;
			}
			if (r->stopped || result->written > 0)
				break;
			if (!have_first) {
				first = *result;
				have_first = true;
			}
			// Only a check of the wrong size or value is worth another
			// guess; anything else is wrong whatever the check.
			if (result->fault != block_fault::check_mismatch
					&& result->fault != block_fault::corrupt)
				break;
		}
		if (!ok && have_first && result->written == 0)
			*result = first;
	}
	if (pos < r->reach) {
		const uint64_t spent = r->totals->work - work_before;
		r->overlap_budget = spent < r->overlap_budget ? r->overlap_budget - spent : 0;
	}
	// Everything the failed decoding read counts as read: a candidate in
	// there costs the same bytes again.
	if (!ok && !r->stopped) {
		const uint64_t reached = r->read_end > pos ? r->read_end : pos + 1;
		if (reached > r->reach)
			r->reach = reached;
	}
	return ok;
}

/// Opens a region for the block due at `pos`, with what its header (when
/// its CRC32 held) and the decoding said.
void open_block_region(run* r, scan* s, uint64_t pos, const block_result* result, bool header_ok,
		lzma_vli header_compressed)
{
	++s->block;
	open_region(r, salvage_part::block, s->stream, s->block, pos, LZMA_DATA_ERROR);
	salvage_damage* d = &r->pending.damage;
	d->uncompressed_offset = r->out_pos - result->written;
	d->written_unverified = result->written;
	if (header_ok) {
		fault_of(result, d);
		// The size that the header of a block that failed states is only
		// a claim: a file of headers stating sizes, each ending where the
		// next real block begins, would otherwise ask for zeros without
		// end. The size that a decoding to the block's end found is the
		// data's own.
		if (result->fault == block_fault::check_mismatch)
			d->uncompressed_size = result->decoded;
		// Without a size of its own, the block reaches at most to the end
		// of the file.
		const uint64_t compressed = header_compressed != LZMA_VLI_UNKNOWN
				? header_compressed
				: r->src->size - pos;
		d->uncompressed_size = plausible(d->uncompressed_size, compressed);
		// A block whose size is not known cannot have more written than
		// that size; when it is, zeros fill only the rest.
		if (d->uncompressed_size != UINT64_MAX && d->uncompressed_size < d->written_unverified)
			d->uncompressed_size = d->written_unverified;
	}
}

/// Up to `want` bytes at `pos`, from the window when it holds them, else
/// read into `buf` without moving the window; null when unreadable.
const uint8_t* peek(run* r, uint64_t pos, uint8_t* buf, size_t want, size_t* got)
{
	*got = want;
	const uint8_t* p = from_window(r, pos, got);
	if (p != nullptr)
		return p;
	return read_exact(r, buf, *got, pos) ? buf : nullptr;
}

/// Something that verifies begins at `next`: a stream header, a block
/// header, the index that the last footer points to, or the first bytes of
/// an index; or the scanned part ends there. A block whose header states a
/// size that runs past the end of the file, or into the middle of what
/// follows, is a block of unknown size: the header is not believed.
bool claimed_end_holds(run* r, uint64_t next, uint64_t end)
{
	if (next > end)
		return false;
	if (next == end || next == r->footer_index)
		return true;
	uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
	size_t got;
	const uint8_t* p = peek(r, next, buf, sizeof(buf), &got);
	if (p == nullptr || got < header_size)
		return false;
	lzma_stream_flags flags;
	container_block_header header;
	if ((container_has_magic(p, got) && lzma_stream_header_decode(&flags, p) == LZMA_OK)
			|| container_block_header_holds(p, got, &header))
		return true;
	if (p[0] != 0)
		return false;
	// The first bytes of an index: the indicator, then records that parse.
	lzma_index* index = nullptr;
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_index_decoder(&strm, &index, r->options->memlimit) != LZMA_OK)
		return false;
	strm.next_in = p;
	strm.avail_in = got;
	const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
	lzma_end(&strm);
	if (ret == LZMA_STREAM_END)
		lzma_index_end(index, nullptr);
	return ret == LZMA_OK || ret == LZMA_STREAM_END;
}

/// Where the block at `pos` with a header of `header_size` bytes ends when
/// it has `compressed` bytes of data, if something that verifies begins
/// there; 0 otherwise. Without the stream's check known, each check size
/// is tried.
uint64_t stated_end(run* r, const scan* s, uint64_t pos, uint32_t header_size, lzma_vli compressed,
		uint64_t end)
{
	if (header_size == 0 || compressed > end - pos)
		return 0;
	const uint64_t data_end = pos + header_size + ((compressed + 3) & ~lzma_vli { 3 });
	for (const lzma_check guess : check_guesses) {
		const lzma_check check = s->check_known ? s->check : guess;
		const uint64_t next = data_end + lzma_check_size(check);
		if (next > pos && claimed_end_holds(r, next, end))
			return next;
		if (s->check_known)
			break;
	}
	return 0;
}

/// The block at `pos` that the end of the file cuts: the bytes that decode
/// before the cut go out unverified, as plain decompression gives them (a
/// second decoding that holds nothing back); `*result` then says how many.
bool write_cut_prefix(run* r, const scan* s, uint64_t pos, block_result* result)
{
	if (!close_region(r, pos))
		return false;
	if (r->sink->write == nullptr) {
		// Testing: what would have been written.
		result->written = result->decoded;
		r->out_pos += result->decoded;
		r->totals->output += result->decoded;
		if (r->sink->skip != nullptr)
			r->sink->skip(r->sink->context, result->decoded);
		return true;
	}
	block_result again;
	(void)decode_block(r, pos, s->check_known ? s->check : check_guesses[0], LZMA_VLI_UNKNOWN,
			LZMA_VLI_UNKNOWN, &again, 0);
	if (r->stopped)
		return false;
	*result = again;
	return true;
}

/// Whether the last bytes of the file are a stream footer.
bool footer_ends_file(run* r)
{
	if (r->src->size < header_size)
		return false;
	size_t got;
	const uint8_t* p = view(r, r->src->size - header_size, header_size, &got);
	lzma_stream_flags flags;
	return p != nullptr && got == header_size && lzma_stream_footer_decode(&flags, p) == LZMA_OK;
}

/// How a step of the forward scan ended.
enum class step {
	/// Go on at the new position.
	next,
	/// The sink asked to stop.
	stop,
	/// The output failed, or the memory ran out.
	fail,
};

step step_of(bool ok)
{
	return ok ? step::next : step::fail;
}

/// The scan's stream `number` begins: its output is accounted from here.
void begin_stream(run* r, uint64_t number)
{
	r->stream_out = r->out_pos;
	r->exact_out = r->out_pos;
	r->exact_block = 0;
	r->exact_stream = number;
	r->inexact = false;
}

/// A stream header at `*pos`: the stream before it, if still open, lost
/// its index; a new stream begins.
step at_stream_header(run* r, scan* s, uint64_t* pos, const lzma_stream_flags* flags)
{
	const bool index_missing = s->in_stream;
	if (!close_region(r, *pos))
		return step::fail;
	if (index_missing
			&& !report_region(r, salvage_part::index, s->stream, *pos, *pos, LZMA_DATA_ERROR))
		return step::fail;
	*s = scan { true, true, flags->check, s->stream + 1, 0, *pos + header_size };
	*pos += header_size;
	begin_stream(r, s->stream);
	return step::next;
}

/// A block without a stream header before it: the header is damaged, or
/// the bytes are not what they seem. The damage before it was the stream
/// header, and ends here: the block is the stream's first, lost or not.
bool adopt_stream(run* r, scan* s, uint64_t pos, bool* due)
{
	*s = scan { true, false, LZMA_CHECK_NONE, s->stream + 1, 0, pos };
	if (!r->pending.open || r->pending.damage.part != salvage_part::other) {
		begin_stream(r, s->stream);
		return true;
	}
	r->pending.damage.part = salvage_part::stream_header;
	r->pending.damage.stream = s->stream;
	// With its magic, the header is corrupt; without, no format is
	// recognised.
	uint8_t magic[sizeof(container_stream_magic)];
	size_t got;
	const uint8_t* m = peek(r, r->pending.damage.compressed_begin, magic, sizeof(magic), &got);
	r->pending.damage.error = m != nullptr && container_has_magic(m, got) ? LZMA_DATA_ERROR
									      : LZMA_FORMAT_ERROR;
	if (!close_region(r, pos))
		return false;
	begin_stream(r, s->stream);
	*due = true;
	return true;
}

/// The block due at `*pos` (or one that wrote bytes into an open region)
/// failed: its region opens, and where its header or its decoding show
/// the block's end, the scan goes on there; else one byte further.
step after_failed_block(run* r, scan* s, uint64_t* pos, uint64_t end, bool due,
		container_block_header header, block_result* result)
{
	if (due && result->fault == block_fault::truncated && result->written == 0
			&& result->decoded > 0 && end == r->src->size && r->read_limit == r->src->size
			&& !write_cut_prefix(r, s, *pos, result))
		return step::fail;
	if (!close_region(r, *pos))
		return step::fail;
	// A header that gives the block's size says where the next one
	// starts, if something that verifies begins there; otherwise none of
	// its sizes is believed.
	const uint64_t next = header.compressed != LZMA_VLI_UNKNOWN
			? stated_end(r, s, *pos, result->header_size, header.compressed, end)
			: 0;
	if (header.compressed != LZMA_VLI_UNKNOWN && next == 0) {
		header.compressed = LZMA_VLI_UNKNOWN;
		header.uncompressed = LZMA_VLI_UNKNOWN;
	}
	open_block_region(r, s, *pos, result, true, header.compressed);
	if (next != 0) {
		*pos = next;
		s->due = next;
		return step_of(close_region(r, *pos));
	}
	// A decoding that reached the block's end and failed only its check
	// has found where the block ends: headers inside it are its data (a
	// .qk file stored in it), not blocks.
	if (result->fault == block_fault::check_mismatch && s->check_known
			&& result->total_size != LZMA_VLI_UNKNOWN && result->total_size <= end - *pos
			&& result->total_size > 0) {
		*pos += result->total_size;
		s->due = *pos;
		return step_of(close_region(r, *pos));
	}
	++*pos;
	return step::next;
}

/// A block header that holds at `*pos`: its block recovered and skipped
/// over whole, or, when it fails, its damage opened.
step at_block_header(run* r, scan* s, uint64_t* pos, uint64_t end, bool due,
		const container_block_header& header)
{
	if (!s->in_stream && !adopt_stream(r, s, *pos, &due))
		return step::fail;
	block_result result;
	if (try_block(r, s, *pos, &result)) {
		if (!close_region(r, *pos))
			return step::fail;
		++s->block;
		const block_place at { s->stream, s->block, *pos, s->check };
		count_recovered(r, &at, &result);
		*pos += result.total_size;
		s->due = *pos;
		return step::next;
	}
	if (r->stopped)
		return step::stop;
	if (due || (r->pending.open && result.written > 0))
		return after_failed_block(r, s, pos, end, due, header, &result);
	++*pos;
	return step::next;
}

/// Bytes at `*pos` that begin no header: an unreadable stretch, the index
/// due after a stream's blocks, stream padding, or damage.
step at_other(run* r, scan* s, uint64_t* pos, bool due)
{
	size_t got;
	const uint8_t* p = view(r, *pos, 4, &got);
	if (p == nullptr) {
		// Unreadable: a region of its own, past the window that failed.
		if (!r->pending.open)
			open_region(r, s->in_stream ? salvage_part::block : salvage_part::other,
					s->in_stream ? s->stream : 0, s->in_stream ? ++s->block : 0, *pos,
					LZMA_OK);
		r->pending.damage.read_errno = errno != 0 ? errno : EIO;
		*pos += 4096;
		return step::next;
	}

	if (due && s->in_stream && p[0] == 0) {
		uint64_t index_end;
		lzma_check footer_check;
		lzma_ret failure;
		if (index_at(r, *pos, s->block, &index_end, &footer_check, &failure)) {
			*pos = index_end;
			s->in_stream = false;
			s->due = *pos;
			return step::next;
		}
		open_region(r, salvage_part::index, s->stream, 0, *pos, failure);
		s->in_stream = false;
		++*pos;
		return step::next;
	}

	lzma_stream_flags footer;
	size_t footer_got = 0;
	const uint8_t* f = due && s->in_stream ? view(r, *pos, header_size, &footer_got) : nullptr;
	if (f != nullptr && footer_got == header_size
			&& lzma_stream_footer_decode(&footer, f) == LZMA_OK) {
		// A footer where the stream's index is due: the index is gone,
		// and no block with it.
		if (!report_region(r, salvage_part::index, s->stream, *pos, *pos, LZMA_DATA_ERROR))
			return step::fail;
		s->in_stream = false;
		*pos += header_size;
		s->due = *pos;
		return step::next;
	}
	// The view may have moved the window.
	p = view(r, *pos, 4, &got);
	if (p == nullptr) {
		++*pos;
		return step::next;
	}

	if (due && s->in_stream && *pos == r->footer_index) {
		// Where the footer says the index lies: a damaged index, not a
		// block.
		open_region(r, salvage_part::index, s->stream, 0, *pos, LZMA_DATA_ERROR);
		s->in_stream = false;
		++*pos;
		return step::next;
	}

	if (!s->in_stream && !r->pending.open && got == 4 && all_zero(p, 4) && s->stream > 0) {
		// Stream padding, which only follows a stream.
		*pos += 4;
		s->due = *pos;
		return step::next;
	}

	if (!r->pending.open) {
		if (s->in_stream)
			open_region(r, salvage_part::block, s->stream, ++s->block, *pos, LZMA_DATA_ERROR);
		else
			// Before the first stream, decompression knows no format.
			open_region(r, salvage_part::other, 0, 0, *pos,
					s->stream == 0 ? LZMA_FORMAT_ERROR : LZMA_DATA_ERROR);
	}
	++*pos;
	return step::next;
}

/// Ends the scan at `pos`: the region still open, and a stream still open
/// at the end of the scanned part, which lost its index (a file cut short).
bool finish_scan(run* r, const scan* s, uint64_t pos, uint64_t end)
{
	if (pos > end)
		pos = end;
	// An index that runs to the end of the file without a footer is an
	// index cut short: streams may have followed it.
	if (r->pending.open && r->pending.damage.part == salvage_part::index
			&& end == r->src->size && !footer_ends_file(r))
		r->totals->cut_short = true;
	// The first bytes of a stream header at the very end: a file cut inside
	// it, which lost whatever followed.
	salvage_damage* d = &r->pending.damage;
	uint8_t head[header_size];
	const uint64_t rest = end - d->compressed_begin;
	if (r->pending.open && d->part == salvage_part::other && end == r->src->size && rest > 0
			&& rest < header_size
			&& read_exact(r, head, static_cast<size_t>(rest), d->compressed_begin)
			&& memcmp(head, container_stream_magic,
					   rest < sizeof(container_stream_magic) ? rest : sizeof(container_stream_magic))
					== 0) {
		d->part = salvage_part::cut_short;
		d->stream = s->stream + 1;
		d->error = LZMA_BUF_ERROR;
		r->totals->cut_short = true;
	}
	if (!close_region(r, pos))
		return false;
	if (!s->in_stream)
		return true;
	const bool at_end = end == r->src->size;
	if (at_end)
		r->totals->cut_short = true;
	return report_region(r, at_end ? salvage_part::cut_short : salvage_part::index, s->stream,
			pos, pos, LZMA_BUF_ERROR);
}

/// Where the index of `p` puts the start of block `i` in its stream, and
/// its uncompressed start (for `i` past the last: the stream's end).
uint64_t relative_of(const indexed_stream* p, size_t i)
{
	return i < p->blocks.size() ? p->blocks[i].relative : p->stream_size;
}

uint64_t uncompressed_of(const indexed_stream* p, size_t i)
{
	return i < p->blocks.size() ? p->blocks[i].uncompressed_offset : p->uncompressed;
}

/// Blocks [from, to) of `p`, stream `number`, lost at compressed bytes
/// [begin, end), with `written` bytes of them put out unverified since
/// the output was at `out`: their zeros, as the index states them, and
/// their report. The bytes that the index claims beyond what the file holds
/// there were cut out: believed only within the budget, which keeps the
/// zeros of a file in proportion to its size whatever its index claims;
/// past it, the size is unknown.
bool lose_blocks(run* r, const indexed_stream* p, uint64_t number, size_t from, size_t to,
		uint64_t begin, uint64_t end, uint64_t out)
{
	if (!close_region(r, begin))
		return false;
	open_region(r, salvage_part::block, number, from + 1, begin, LZMA_DATA_ERROR);
	salvage_damage* d = &r->pending.damage;
	if (to > from + 1)
		d->last_block = to;
	d->uncompressed_offset = out;
	d->written_unverified = r->out_pos - out;
	const uint64_t claimed = relative_of(p, to) - relative_of(p, from);
	uint64_t size = uncompressed_of(p, to) - uncompressed_of(p, from);
	if (claimed > end - begin) {
		const uint64_t cut = claimed - (end - begin);
		if (cut <= r->cut_budget)
			r->cut_budget -= cut;
		else
			size = UINT64_MAX;
	}
	d->uncompressed_size = plausible(size, claimed);
	if (d->uncompressed_size != UINT64_MAX && d->uncompressed_size < d->written_unverified)
		d->uncompressed_size = d->written_unverified;
	return close_region(r, end);
}

/// The scan's stream runs on into `p`, whose blocks from `first` hold: the
/// blocks it accounted for, one by one, are the index's first ones, at the
/// same uncompressed offsets.
bool continues_into(const run* r, const scan* s, const indexed_stream* p)
{
	const salvage_damage* d = &r->pending.damage;
	if (!s->in_stream || r->exact_stream != s->stream || r->inexact
			|| (s->check_known && s->check != p->check)
			|| (r->pending.open && (d->part != salvage_part::block || d->stream != s->stream))
			|| r->exact_block > p->first)
		return false;
	const uint64_t k = r->exact_block;
	return r->exact_out - r->stream_out == uncompressed_of(p, k)
			&& r->out_pos - r->exact_out <= uncompressed_of(p, p->first) - uncompressed_of(p, k);
}

/// Ends the scan at `end`, where block `first` of the stream `p` begins:
/// either the scan's stream goes on there, and the blocks between what it
/// accounted for and `first` are lost; or `p` is a stream of its own,
/// whose earlier blocks lie back from `end` as far as the damage before
/// holds them (the rest cut out); or, when nothing of `p` holds and the
/// scan found something else where it would lie, its index and footer are
/// bytes of no stream.
bool finish_into(run* r, scan* s, uint64_t end, indexed_stream* p)
{
	r->defer = false;
	const salvage_damage* pd = &r->pending.damage;
	if (continues_into(r, s, p)) {
		const uint64_t begin = r->deferred.open ? r->deferred.damage.compressed_begin
				: r->pending.open       ? pd->compressed_begin
							: end;
		r->deferred.open = false;
		r->pending.open = false;
		p->number = s->stream;
		if (r->exact_block < p->first)
			return lose_blocks(r, p, s->stream, static_cast<size_t>(r->exact_block), p->first,
					begin, end, r->exact_out);
		// Bytes of no block between blocks that are all there.
		return begin == end || report_region(r, salvage_part::other, s->stream, begin, end, LZMA_DATA_ERROR);
	}

	// Damage of unknown extent before `end` may hold the blocks; a
	// block's region keeps at least its header's first byte.
	const uint64_t floor = r->pending.open
			? pd->compressed_begin + (pd->part == salvage_part::other ? 0 : 1)
			: end;
	const bool fits = p->stream_size <= p->index_pos;
	if (p->first == p->blocks.size()
			&& !(r->pending.open && pd->part == salvage_part::other && fits
					&& p->index_pos - p->stream_size >= pd->compressed_begin)) {
		p->number = 0;
		return finish_scan(r, s, end, end)
				&& report_region(r, salvage_part::other, 0, p->index_pos, p->end,
						LZMA_DATA_ERROR);
	}
	size_t laid = p->first;
	uint64_t at = end;
	while (laid > 0) {
		const uint64_t size = relative_of(p, laid) - relative_of(p, laid - 1);
		if (at - floor < size)
			break;
		at -= size;
		--laid;
	}
	uint64_t header_at = at;
	lzma_ret header = LZMA_FORMAT_ERROR;
	uint8_t bytes[header_size];
	lzma_stream_flags flags {};
	flags.check = p->check;
	if (laid == 0 && at - floor >= header_size) {
		header_at = at - header_size;
		header = read_exact(r, bytes, header_size, header_at)
				? container_stream_header_check(bytes, &flags)
				: LZMA_DATA_ERROR;
		if (header == LZMA_OPTIONS_ERROR)
			header = LZMA_DATA_ERROR;
	}
	if (r->pending.open && header_at <= pd->compressed_begin)
		r->pending.open = false;
	if (!finish_scan(r, s, header_at, header_at))
		return false;
	p->number = s->stream + 1;
	if (header != LZMA_OK
			&& !report_region(r, salvage_part::stream_header, p->number, header_at,
					laid == 0 ? at : header_at, header))
		return false;
	for (size_t i = 0; i < laid; ++i)
		if (!lose_blocks(r, p, p->number, i, i + 1, at, at, r->out_pos))
			return false;
	for (size_t i = laid; i < p->first; ++i) {
		const uint64_t size = relative_of(p, i + 1) - relative_of(p, i);
		if (!lose_blocks(r, p, p->number, i, i + 1, at, at + size, r->out_pos))
			return false;
		at += size;
	}
	return true;
}

} // namespace

/// Scans [0, end) forward, recovering each block it finds; `partial`, when
/// not null, is the stream whose placed blocks begin at `end`.
bool scan_forward(run* r, uint64_t end, uint64_t* streams_found, indexed_stream* partial)
{
	r->defer = partial != nullptr;
	scan s {};
	s.due = 0;
	uint64_t pos = 0;
	while (pos < end && !r->stopped) {
		if (r->sink->stop != nullptr && (pos & 0xFFFF) == 0 && r->sink->stop(r->sink->context)) {
			r->stopped = true;
			break;
		}
		step next;
		lzma_stream_flags flags;
		container_block_header header;
		const bool due = pos == s.due && !r->pending.open;
		if (stream_header_at(r, pos, &flags))
			next = at_stream_header(r, &s, &pos, &flags);
		else if (block_header_at(r, pos, &header))
			next = at_block_header(r, &s, &pos, end, due, header);
		else
			next = at_other(r, &s, &pos, due);
		if (next == step::fail)
			return false;
		if (next == step::stop)
			break;
	}
	if (r->stopped)
		return false;
	if (partial != nullptr) {
		if (!finish_into(r, &s, end, partial))
			return false;
		*streams_found = partial->number != 0 ? partial->number : s.stream;
		return true;
	}
	if (!finish_scan(r, &s, pos, end))
		return false;
	*streams_found = s.stream;
	return true;
}

} // namespace salvage_detail
