// SPDX-License-Identifier: MIT
#include "qk/salvage.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "qk/block.hpp"
#include "qk/container.hpp"

namespace {

constexpr uint64_t header_size = LZMA_STREAM_HEADER_SIZE;

/// Bytes the forward scan reads at a time; a window keeps the largest
/// block header after its start, so that a candidate never straddles it.
constexpr size_t window_size = 1 << 20;
constexpr size_t window_keep = LZMA_BLOCK_HEADER_SIZE_MAX;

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

/// `claimed` when a block of `compressed` bytes can hold it, else unknown.
uint64_t plausible(uint64_t claimed, uint64_t compressed)
{
	if (claimed == UINT64_MAX || compressed >= (UINT64_MAX >> ratio_max_shift))
		return claimed;
	return claimed <= ((compressed + 1) << ratio_max_shift) ? claimed : UINT64_MAX;
}

/// One block of a stream whose index parsed.
struct indexed_block {
	uint64_t offset;
	lzma_vli unpadded_size;
	lzma_vli uncompressed_size;
	/// Where the index puts it in its stream, compressed and uncompressed.
	uint64_t relative;
	uint64_t uncompressed_offset;
};

/// A stream found through its footer and index, from the backward walk.
struct indexed_stream {
	uint64_t start;
	lzma_check check;
	/// liblzma's verdict on the stream header; LZMA_OK when it agrees with
	/// the footer.
	lzma_ret header;
	std::vector<indexed_block> blocks;
	/// The stream's size before its index as the index states it, and the
	/// stream's uncompressed size.
	uint64_t stream_size;
	uint64_t uncompressed;
	/// Where its index begins and where the stream ends (padding included).
	uint64_t index_pos;
	uint64_t end;
	/// Only the blocks from `first` on hold where the index puts them,
	/// counted back from the index, and its start does not hold: the bytes
	/// before `lowest` (where block `first` begins) are scanned, and what
	/// the scan finds there says where the earlier blocks went.
	bool partial = false;
	size_t first = 0;
	uint64_t lowest = 0;
	/// Its number, given when the scan before it ends; 0: not a stream.
	uint64_t number = 0;
};

/// A damaged region that is still growing while the scan looks for the
/// next thing it recognises.
struct region {
	bool open;
	salvage_damage damage;
};

/// State of one run.
struct run {
	const list_source* src;
	const salvage_options* options;
	const salvage_sink* sink;
	salvage_totals* totals;
	/// Where the decoding of blocks reads: the source, checking for a stop
	/// before each read and counting the work.
	list_source reads;
	/// The sink asked to stop, or the memory ran out.
	bool stopped;
	lzma_stream strm;

	/// Uncompressed bytes put out so far (recovered, unverified or zeros).
	uint64_t out_pos;
	region pending;
	/// Blocks without a check in a row, reported as one region before the
	/// next report or at the end.
	region unchecked;
	/// Before a stream that the index places only in part, damaged blocks
	/// of unknown size in a row wait here: the index may yet give their
	/// size (defer set while the scan runs up to such a stream).
	region deferred;
	bool defer;
	/// The last point of the output where the forward scan's current
	/// stream was accounted for block by block: after block exact_block of
	/// stream exact_stream the output was at exact_out; the stream's output
	/// began at stream_out. Set when a block of unknown size is reported
	/// after it.
	uint64_t exact_out;
	uint64_t exact_block;
	uint64_t exact_stream;
	uint64_t stream_out;
	bool inexact;
	/// Compressed bytes that blocks an index claims, but the file does not
	/// hold, may add up to at most this much before such claims are no
	/// longer believed.
	uint64_t cut_budget;

	/// The forward scan's window.
	std::vector<uint8_t> window;
	uint64_t window_start;
	size_t window_length;

	/// Compressed bytes reached by failed decodings; candidates before it
	/// draw on the overlap budget.
	uint64_t reach;
	uint64_t overlap_budget;
	/// The end of the source that decoding of the current candidate may
	/// read up to, and the furthest byte it read.
	uint64_t read_limit;
	uint64_t read_end;
	/// What the walk back over a stream's end reads.
	uint8_t tail_buf[4096];
	/// Where the footer at the very end of the file says its index begins;
	/// UINT64_MAX when there is no footer there.
	uint64_t footer_index;
};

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

/// Reads `size` bytes at `pos` straight from the source; false on error.
bool read_exact(run* r, uint8_t* buf, size_t size, uint64_t pos)
{
	if (pos > r->src->size || size > r->src->size - pos)
		return false;
	r->totals->work += size;
	return r->src->read(r->src, buf, size, pos);
}

// ---- Output ---------------------------------------------------------------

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

/// Where a block lies: its stream and number in it, its first byte.
struct block_place {
	uint64_t stream;
	uint64_t block;
	uint64_t offset;
	lzma_check check;
};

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

bool all_zero(const uint8_t* p, size_t n)
{
	for (size_t i = 0; i < n; ++i)
		if (p[i] != 0)
			return false;
	return true;
}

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

// ---- The forward scan ---------------------------------------------------------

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

} // namespace

bool salvage_run(const list_source* src, const salvage_options* options, const salvage_sink* sink,
		salvage_totals* totals)
{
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
