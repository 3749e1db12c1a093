// SPDX-License-Identifier: MIT
// The half of salvage that the run starts from: the counted reads, the
// regions of damage, the zeros and the sink, the indexes read back from
// the end of the file as far as they parse and the blocks they place,
// recovered in order or by the pool's threads, and salvage_run, which
// calls on the forward scan (salvage_scan.cpp) for the part before them.
#include "qk/salvage.hpp"

#include <cerrno>
#include <vector>

#include "qk/block.hpp"
#include "qk/container.hpp"
#include "qk/salvage_internal.hpp"

namespace salvage_detail {

namespace {

/// An index larger than this is not read whole by the backward walk: the
/// streams before it are scanned instead.
constexpr uint64_t index_max = 64 << 20;

/// Blocks whose decoding starts inside the bytes that a failed decoding has
/// already read cost work on the same bytes again. Together they may read
/// at most this many times the file (and a MiB) before such candidates are
/// no longer tried, so that no input, however made, costs more than linear
/// time. Real damage never comes near it.
constexpr uint64_t overlap_factor = 2;

/// No filter chain makes more than this many uncompressed bytes of one
/// compressed byte (LZMA2 needs a few bytes for each chunk of at most
/// 2 MiB); a lost block that claims more is not believed, so that a
/// damaged or hostile size cannot ask for endless zeros.
constexpr unsigned ratio_max_shift = 18;

} // namespace

/// `claimed` when a block of `compressed` bytes can hold it, else unknown.
uint64_t plausible(uint64_t claimed, uint64_t compressed)
{
	if (claimed == UINT64_MAX || compressed >= (UINT64_MAX >> ratio_max_shift))
		return claimed;
	return claimed <= ((compressed + 1) << ratio_max_shift) ? claimed : UINT64_MAX;
}

namespace {

bool counted_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	run* r = static_cast<run*>(src->context);
	if (r->sink->stop != nullptr && r->sink->stop(r->sink->context)) {
		r->stopped = true;
		errno = EINTR;
		return false;
	}
	if (pos > r->read_limit || size > r->read_limit - pos) {
		// Past the end a candidate may read: as if the file ended.
		errno = 0;
		return false;
	}
	r->totals->work += size;
	if (pos + size > r->read_end)
		r->read_end = pos + size;
	return r->src->read(r->src, buf, size, pos);
}

} // namespace

/// Reads `size` bytes at `pos` straight from the source; false on error.
bool read_exact(run* r, uint8_t* buf, size_t size, uint64_t pos)
{
	if (pos > r->src->size || size > r->src->size - pos)
		return false;
	r->totals->work += size;
	return r->src->read(r->src, buf, size, pos);
}

// ---- Output ---------------------------------------------------------------

namespace {

bool emit_zeros(run* r, uint64_t count)
{
	if (count == 0)
		return true;
	r->out_pos += count;
	r->totals->output += count;
	if (r->sink->zeros != nullptr && !r->sink->zeros(r->sink->context, count)) {
		r->stopped = true;
		return false;
	}
	return true;
}

/// Reports the run of unchecked blocks, if one is open.
void close_unchecked(run* r)
{
	if (!r->unchecked.open)
		return;
	r->unchecked.open = false;
	++r->totals->regions;
	++r->totals->unchecked_regions;
	if (r->sink->damage != nullptr)
		r->sink->damage(r->sink->context, &r->unchecked.damage);
}

/// A closed region: its zeros, its report.
bool finish_region(run* r, salvage_damage* d)
{
	close_unchecked(r);
	salvage_totals* t = r->totals;
	++t->regions;
	if (d->part == salvage_part::block) {
		t->blocks_damaged += d->last_block > d->block ? d->last_block - d->block + 1 : 1;
		t->unverified += d->written_unverified;
		if (d->uncompressed_size == UINT64_MAX) {
			++t->unknown_size;
			d->done = salvage_done::left_out;
			r->inexact = r->inexact || d->stream == r->exact_stream;
		} else {
			const uint64_t fill = d->uncompressed_size - d->written_unverified;
			t->lost += fill;
			d->done = salvage_done::filled;
			if (!emit_zeros(r, fill))
				return false;
			r->exact_out = r->out_pos;
			r->exact_block = d->last_block > d->block ? d->last_block : d->block;
			r->exact_stream = d->stream;
		}
	}
	if (r->sink->damage != nullptr)
		r->sink->damage(r->sink->context, d);
	return true;
}

/// Reports the deferred blocks of unknown size, if any wait.
bool flush_deferred(run* r)
{
	if (!r->deferred.open)
		return true;
	r->deferred.open = false;
	return finish_region(r, &r->deferred.damage);
}

} // namespace

/// Ends the pending region at `end`: its zeros, its report.
bool close_region(run* r, uint64_t end)
{
	if (!r->pending.open)
		return flush_deferred(r);
	r->pending.open = false;
	salvage_damage* d = &r->pending.damage;
	d->compressed_end = end;
	if (r->defer && d->part == salvage_part::block && d->uncompressed_size == UINT64_MAX
			&& d->written_unverified == 0 && d->stream == r->exact_stream && !r->inexact) {
		close_unchecked(r);
		if (!r->deferred.open) {
			r->deferred = r->pending;
			r->deferred.open = true;
		} else {
			r->deferred.damage.compressed_end = end;
			r->deferred.damage.last_block = d->block;
		}
		return true;
	}
	return flush_deferred(r) && finish_region(r, d);
}

void open_region(run* r, salvage_part part, uint64_t stream, uint64_t block, uint64_t begin,
		lzma_ret error)
{
	r->pending.open = true;
	salvage_damage* d = &r->pending.damage;
	*d = salvage_damage {};
	d->part = part;
	d->stream = stream;
	d->block = block;
	d->uncompressed_offset = r->out_pos;
	d->uncompressed_size = UINT64_MAX;
	d->compressed_begin = begin;
	d->compressed_end = begin;
	d->error = error;
}

/// A region of its own, closed at once.
bool report_region(run* r, salvage_part part, uint64_t stream, uint64_t begin, uint64_t end,
		lzma_ret error)
{
	if (!close_region(r, begin))
		return false;
	open_region(r, part, stream, 0, begin, error);
	return close_region(r, end);
}

namespace {

/// The block layer's sink: the first bytes of a block end the region
/// before it, so that its zeros come first.
struct block_writer {
	run* r;
	uint64_t offset;
};

bool write_block_bytes(void* context, const uint8_t* data, size_t size, uint64_t, bool verified)
{
	block_writer* w = static_cast<block_writer*>(context);
	run* r = w->r;
	if (!close_region(r, w->offset))
		return false;
	r->out_pos += size;
	r->totals->output += size;
	if (!r->sink->write(r->sink->context, data, size, verified)) {
		r->stopped = true;
		return false;
	}
	return true;
}

} // namespace

/// Decodes the block at `offset`, its bytes going out as it verifies (and
/// before, for a block too large to hold). On failure `*result` says why.
bool decode_block(run* r, uint64_t offset, lzma_check check, lzma_vli unpadded,
		lzma_vli uncompressed, block_result* result, size_t hold)
{
	const block_expect expect { check, unpadded, uncompressed, r->options->memlimit,
		r->options->ignore_check };
	block_writer writer { r, offset };
	const block_sink sink { r->sink->write != nullptr ? write_block_bytes : nullptr, &writer, 0,
		UINT64_MAX, hold, nullptr };
	r->reads.size = r->read_limit;
	const bool ok = block_decode(&r->reads, offset, &expect, &sink, &r->strm, result);
	if (result->fault == block_fault::no_memory || result->fault == block_fault::sink)
		r->stopped = true;
	if (result->fault == block_fault::read_error && result->read_errno == EINTR && r->stopped)
		return false;
	return ok;
}

/// What decompression would say of a failed block.
void fault_of(const block_result* result, salvage_damage* d)
{
	if (result->fault == block_fault::read_error) {
		d->error = LZMA_OK;
		d->read_errno = result->read_errno;
	} else {
		d->error = block_fault_ret(result->fault);
	}
}

/// Counts a block that decoded whole: verified, or, without a check that
/// could be computed, written unverified and reported as such, the blocks
/// of a stream in a row in one region.
void count_recovered(run* r, const block_place* at, const block_result* result)
{
	const uint64_t size = result->uncompressed_size;
	if (r->sink->write == nullptr) {
		r->out_pos += size;
		r->totals->output += size;
		if (r->sink->skip != nullptr)
			r->sink->skip(r->sink->context, size);
	}
	r->exact_out = r->out_pos;
	r->exact_block = at->block;
	r->exact_stream = at->stream;
	if (at->check != LZMA_CHECK_NONE && !result->check_unsupported) {
		r->totals->recovered += size;
		return;
	}
	r->totals->unchecked += size;
	const uint64_t begin = r->out_pos - size;
	salvage_damage* d = &r->unchecked.damage;
	if (r->unchecked.open && d->stream == at->stream
			&& d->uncompressed_offset + d->uncompressed_size == begin) {
		d->uncompressed_size += size;
		d->written_unverified += size;
		d->last_block = at->block;
		d->compressed_end = at->offset + result->total_size;
		return;
	}
	close_unchecked(r);
	r->unchecked.open = true;
	*d = salvage_damage {};
	d->part = salvage_part::unchecked;
	d->stream = at->stream;
	d->block = at->block;
	d->uncompressed_offset = begin;
	d->uncompressed_size = size;
	d->written_unverified = size;
	d->compressed_begin = at->offset;
	d->compressed_end = at->offset + result->total_size;
	d->error = LZMA_NO_CHECK;
	d->done = salvage_done::written;
}

// ---- The backward walk over the indexes -------------------------------------

namespace {

/// A block header that holds and agrees with the index's record `b` is at
/// `offset`, within `room` bytes.
bool header_agrees(run* r, uint64_t offset, uint64_t room, const indexed_block& b)
{
	uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
	const size_t want = room < sizeof(buf) ? static_cast<size_t>(room) : sizeof(buf);
	container_block_header h;
	if (!read_exact(r, buf, want, offset) || !container_block_header_holds(buf, want, &h))
		return false;
	if (h.uncompressed != LZMA_VLI_UNKNOWN && h.uncompressed != b.uncompressed_size)
		return false;
	return h.compressed == LZMA_VLI_UNKNOWN || h.compressed + h.size <= b.unpadded_size;
}

/// Counts the blocks of a stream whose start does not hold back from its
/// index at `index_pos` as long as their headers hold there; returns the
/// first so placed (the number of blocks when none), `*lowest` where it
/// begins.
///
/// An index and footer that parse are no proof of a stream where they
/// point: the tail of another file appended would put one in the middle of
/// good data. A block whose header holds counted from the end shows that
/// the stream's end is where it was; before it, bytes may have been cut
/// out or added, so the earlier blocks are left to the forward scan. Each
/// header is read only up to the block after it, so that the reads stay
/// within the stream's size.
size_t place_back(run* r, std::vector<indexed_block>* blocks, uint64_t stream_size,
		uint64_t index_pos, uint64_t* lowest)
{
	size_t placed = blocks->size();
	*lowest = index_pos;
	while (placed > 0) {
		indexed_block* b = &(*blocks)[placed - 1];
		const uint64_t back = stream_size - b->relative;
		if (back > index_pos || !header_agrees(r, index_pos - back, *lowest - (index_pos - back), *b))
			break;
		b->offset = index_pos - back;
		*lowest = b->offset;
		--placed;
	}
	return placed;
}

/// The source as the walk back over a stream's end fetches.
const uint8_t* fetch_back(void* context, uint64_t pos, size_t size)
{
	run* r = static_cast<run*>(context);
	if (size > sizeof(r->tail_buf) || !read_exact(r, r->tail_buf, size, pos))
		return nullptr;
	return r->tail_buf;
}

/// Reads the stream that ends at `*pos` (its padding included) through its
/// footer and index; false when they do not parse. `*pos` is then left
/// where the stream starts.
bool walk_stream(run* r, uint64_t* pos, indexed_stream* out)
{
	container_tail tail;
	if (container_stream_tail(fetch_back, r, *pos, &tail) != container_tail_result::found
			|| tail.flags.backward_size > index_max)
		return false;
	const lzma_stream_flags flags = tail.flags;
	const uint64_t index_pos = tail.index_pos;
	std::vector<uint8_t> bytes(static_cast<size_t>(flags.backward_size));
	if (!read_exact(r, bytes.data(), bytes.size(), index_pos))
		return false;

	lzma_index* index = nullptr;
	uint64_t memlimit = r->options->memlimit;
	if (container_index_decode(bytes.data(), bytes.size(), &index, &memlimit, nullptr) != LZMA_OK)
		return false;
	const lzma_vli blocks_size = lzma_index_total_size(index);
	if (lzma_index_block_count(index) == 0) {
		lzma_index_end(index, nullptr);
		return false;
	}
	// Where the index puts the stream, counted back from the index; when
	// bytes were cut out of the stream, that lies before the file, and the
	// stream can only begin where the file does.
	const uint64_t stream_size = blocks_size + header_size;
	const bool fits = stream_size <= index_pos;
	const uint64_t start = fits ? index_pos - stream_size : 0;

	out->start = start;
	out->check = flags.check;
	uint8_t header[header_size];
	lzma_stream_flags header_flags;
	out->header = read_exact(r, header, header_size, start)
			? container_stream_header_check(header, &flags)
			: LZMA_DATA_ERROR;
	if (out->header == LZMA_OPTIONS_ERROR && lzma_stream_header_decode(&header_flags, header) == LZMA_OK)
		out->header = LZMA_DATA_ERROR;

	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	out->blocks.clear();
	out->blocks.reserve(static_cast<size_t>(lzma_index_block_count(index)));
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
		out->blocks.push_back(indexed_block { start + iter.block.compressed_stream_offset,
				iter.block.unpadded_size, iter.block.uncompressed_size,
				iter.block.compressed_stream_offset, iter.block.uncompressed_stream_offset });
	out->stream_size = stream_size;
	out->uncompressed = lzma_index_uncompressed_size(index);
	out->index_pos = index_pos;
	out->end = *pos;
	lzma_index_end(index, nullptr);

	// A stream whose header holds where the index puts it is as the index
	// says; one whose blocks all hold counted back from the index lost only
	// its header; otherwise the scan decides about the blocks before those
	// that hold.
	if (fits && out->header == LZMA_OK) {
		*pos = start;
		return true;
	}
	uint64_t lowest;
	const size_t placed = place_back(r, &out->blocks, stream_size, index_pos, &lowest);
	if (placed == 0 && fits) {
		*pos = start;
		return true;
	}
	out->partial = true;
	out->first = placed;
	out->lowest = lowest;
	*pos = lowest;
	return true;
}

/// The streams at the end of the file that their indexes describe, last
/// first; `*first` is left where the first of them starts (the size of the
/// file when none parses).
std::vector<indexed_stream> walk_indexes(run* r, uint64_t* first)
{
	std::vector<indexed_stream> streams;
	uint64_t pos = r->src->size;
	*first = pos;
	indexed_stream s;
	while (pos > 0 && walk_stream(r, &pos, &s)) {
		const bool partial = s.partial;
		streams.push_back(std::move(s));
		*first = pos;
		s = indexed_stream {};
		// Where a stream that is placed only in part began is not known:
		// the scan finds the streams before it.
		if (partial)
			break;
	}
	return streams;
}

/// Counts the block `b`, numbered `block_number` of stream `number` with
/// check `check`, whose decoding ended in `*result` (decoded whole when
/// `ok`), or reports it lost.
bool settle_block(run* r, const indexed_block& b, uint64_t number, uint64_t block_number,
		lzma_check check, bool ok, const block_result* result)
{
	if (ok) {
		const block_place at { number, block_number, b.offset, check };
		count_recovered(r, &at, result);
		return true;
	}
	if (r->stopped || !close_region(r, b.offset))
		return false;
	open_region(r, salvage_part::block, number, block_number, b.offset, LZMA_DATA_ERROR);
	salvage_damage* d = &r->pending.damage;
	lzma_vli total = b.unpadded_size;
	total = (total + 3) & ~lzma_vli { 3 };
	d->uncompressed_offset = r->out_pos - result->written;
	d->uncompressed_size = plausible(b.uncompressed_size, total);
	if (d->uncompressed_size != UINT64_MAX && d->uncompressed_size < result->written)
		d->uncompressed_size = result->written;
	d->written_unverified = result->written;
	fault_of(result, d);
	const uint64_t end = b.offset + total < r->src->size ? b.offset + total : r->src->size;
	return close_region(r, end);
}

// ---- Blocks decoded by threads --------------------------------------------

/// What the pool's threads need to plan the blocks of a stream.
struct pool_plan {
	const run* r;
	const indexed_stream* s;
	/// A thread's share of the hold.
	size_t hold;
};

void plan_block(void* context, size_t i, block_pool_block* block)
{
	const pool_plan* plan = static_cast<const pool_plan*>(context);
	const indexed_block& b = plan->s->blocks[i];
	block->offset = b.offset;
	block->expect = block_expect { plan->s->check, b.unpadded_size, b.uncompressed_size,
		plan->r->options->memlimit, plan->r->options->ignore_check };
	block->keep_begin = 0;
	block->keep_end = UINT64_MAX;
	block->in_turn = b.uncompressed_size > plan->hold;
}

/// Signals are the main thread's: an interrupt stops the threads' reads.
bool pool_stop(void* context)
{
	const run* r = static_cast<const pool_plan*>(context)->r;
	return r->sink->stop != nullptr && r->sink->stop(r->sink->context);
}

/// Puts out a block that a thread decoded, then counts it.
bool take_decoded(run* r, const indexed_stream* s, uint64_t number, size_t i,
		block_pool_done* j)
{
	const indexed_block& b = s->blocks[i];
	if (r->sink->stop != nullptr && r->sink->stop(r->sink->context))
		r->stopped = true;
	if (j->result.fault == block_fault::no_memory || r->stopped) {
		r->stopped = true;
		return false;
	}
	if (j->ok && !j->data.empty()) {
		if (!close_region(r, b.offset))
			return false;
		r->out_pos += j->data.size();
		r->totals->output += j->data.size();
		if (!r->sink->write(r->sink->context, j->data.data(), j->data.size(), true)) {
			r->stopped = true;
			return false;
		}
	}
	std::vector<uint8_t>().swap(j->data);
	return settle_block(r, b, number, i + 1, s->check, j->ok, &j->result);
}

/// Recovers the blocks of `s` with `threads` threads decoding ahead, each
/// holding its share of the hold; a larger block is decoded in its turn.
bool recover_threaded(run* r, const indexed_stream* s, uint64_t number, uint32_t threads)
{
	pool_plan plan { r, s, r->options->hold_max / (2 * static_cast<size_t>(threads)) };
	const block_pool_setup setup { r->src, s->blocks.size(), plan_block, pool_stop, &plan,
		threads, plan.hold, r->sink->write != nullptr };
	block_pool* pool = block_pool_start(&setup);
	if (pool == nullptr) {
		r->stopped = true;
		return false;
	}

	bool fine = true;
	uint64_t pooled = 0;
	for (size_t i = 0; i < s->blocks.size() && fine; ++i) {
		block_pool_done j;
		if (!block_pool_take(pool, i, &j, nullptr, nullptr))
			break;
		// The progress follows the threads' reads.
		const uint64_t read = block_pool_work(pool);
		r->totals->work += read - pooled;
		pooled = read;
		if (!j.in_turn) {
			fine = take_decoded(r, s, number, i, &j);
			continue;
		}
		const indexed_block& b = s->blocks[i];
		block_result result;
		const bool ok = decode_block(r, b.offset, s->check, b.unpadded_size, b.uncompressed_size,
				&result, r->options->hold_max);
		fine = !r->stopped && settle_block(r, b, number, i + 1, s->check, ok, &result);
	}
	r->totals->work += block_pool_end(pool) - pooled;
	return fine;
}

/// Recovers the blocks of a stream that its index describes, from the
/// first that it places (those before were settled by the scan).
bool recover_indexed(run* r, const indexed_stream* s, uint64_t number)
{
	if (!s->partial && s->header != LZMA_OK
			&& !report_region(r, salvage_part::stream_header, number, s->start,
					s->start + header_size, s->header))
		return false;
	if (!flush_deferred(r))
		return false;
	r->read_limit = r->src->size;
	if (r->options->threads > 1 && s->blocks.size() > 1 && s->first == 0)
		return recover_threaded(r, s, number, r->options->threads);
	for (size_t i = s->first; i < s->blocks.size(); ++i) {
		const indexed_block& b = s->blocks[i];
		block_result result {};
		const bool ok = decode_block(r, b.offset, s->check, b.unpadded_size, b.uncompressed_size,
				&result, r->options->hold_max);
		if (r->stopped || !settle_block(r, b, number, i + 1, s->check, ok, &result))
			return false;
	}
	return true;
}

} // namespace

} // namespace salvage_detail

bool salvage_run(const list_source* src, const salvage_options* options, const salvage_sink* sink,
		salvage_totals* totals)
{
	using namespace salvage_detail;
	*totals = salvage_totals {};
	run r {};
	r.src = src;
	r.options = options;
	r.sink = sink;
	r.totals = totals;
	r.reads = list_source { src->name, src->size, counted_read, &r, true };
	r.strm = LZMA_STREAM_INIT;
	r.read_limit = src->size;
	r.overlap_budget = overlap_factor * src->size + (1 << 20);
	r.footer_index = UINT64_MAX;
	uint8_t footer[header_size];
	lzma_stream_flags flags;
	if (src->size >= 2 * header_size && read_exact(&r, footer, header_size, src->size - header_size)
			&& lzma_stream_footer_decode(&flags, footer) == LZMA_OK
			&& flags.backward_size <= src->size - 2 * header_size)
		r.footer_index = src->size - header_size - flags.backward_size;

	r.cut_budget = src->size;
	uint64_t first_indexed;
	std::vector<indexed_stream> indexed = walk_indexes(&r, &first_indexed);
	indexed_stream* partial = !indexed.empty() && indexed.back().partial ? &indexed.back() : nullptr;

	bool ok = true;
	uint64_t streams = 0;
	if (first_indexed > 0 || partial != nullptr) {
		r.window.resize(window_size);
		ok = scan_forward(&r, first_indexed, &streams, partial);
	}
	for (size_t i = indexed.size(); ok && i-- > 0;) {
		if (&indexed[i] == partial) {
			if (partial->number != 0)
				ok = recover_indexed(&r, partial, partial->number);
			continue;
		}
		ok = recover_indexed(&r, &indexed[i], ++streams);
	}
	if (ok)
		ok = close_region(&r, src->size);
	if (ok)
		close_unchecked(&r);
	lzma_end(&r.strm);
	return ok && !r.stopped;
}
