// SPDX-License-Identifier: MIT
#include "qk/block.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "qk/container.hpp"

namespace {

/// Compressed bytes read at a time, and the buffer that takes the
/// uncompressed bytes outside the kept slice. The first read is small and
/// each next one twice as large, so that a block that fails early (a
/// header found by a scan, which may be no block at all) costs little.
constexpr size_t in_chunk = 256 << 10;
constexpr size_t in_first = 4 << 10;
constexpr size_t scratch_size = 64 << 10;

bool fd_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	const int fd = static_cast<int>(reinterpret_cast<intptr_t>(src->context));
	while (size > 0) {
		const ssize_t n = pread(fd, buf, size, static_cast<off_t>(pos));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0) {
			// The file shrank under us: an end where the size promised data.
			errno = 0;
			return false;
		}
		buf += n;
		size -= static_cast<size_t>(n);
		pos += static_cast<uint64_t>(n);
	}
	return true;
}

struct free_deleter {
	void operator()(void* p) const
	{
		free(p);
	}
};
using buffer = std::unique_ptr<uint8_t, free_deleter>;

/// The filter options that lzma_block_header_decode allocated, freed when
/// the decoding of the block ends.
struct filter_guard {
	lzma_filter* filters;
	filter_guard(const filter_guard&) = delete;
	filter_guard& operator=(const filter_guard&) = delete;
	~filter_guard()
	{
		container_filters_free(filters);
	}
};

bool fail(block_result* result, block_fault fault, uint64_t offset)
{
	result->fault = fault;
	result->fault_offset = offset;
	return false;
}

/// liblzma's verdict on the block header or the decoder's set-up at
/// `offset`: true for LZMA_OK, else false with the fault.
bool set_up(lzma_ret ret, block_result* result, uint64_t offset)
{
	switch (ret) {
	case LZMA_OK:
		return true;
	case LZMA_OPTIONS_ERROR:
		return fail(result, block_fault::unsupported_header, offset);
	case LZMA_MEM_ERROR:
		return fail(result, block_fault::no_memory, offset);
	default:
		return fail(result, block_fault::corrupt, offset);
	}
}

/// Reads `size` bytes at `pos`, with the fault when the source fails.
bool read_at(const list_source* src, uint8_t* buf, size_t size, uint64_t pos, block_result* result)
{
	if (src->read(src, buf, size, pos)) {
		return true;
	}
	result->read_errno = errno;
	return fail(result, errno == 0 ? block_fault::truncated : block_fault::read_error, pos);
}

/// The slice of the block's data that the sink keeps, held until the
/// block is verified or, when too long for that, passed on as decoded.
struct slice {
	const block_sink* sink;
	uint64_t begin;
	uint64_t end;
	buffer held;
	size_t capacity;
	/// The slice is too long to hold: bytes go out as they are decoded.
	bool streaming;
	uint64_t written;
};

/// Room for the held bytes up to `want` in all; false when the slice
/// cannot be held any more.
bool grow(slice* s, uint64_t want, block_result* result)
{
	const size_t hold_max = s->sink->hold_max;
	if (want > hold_max)
		return false;
	size_t n = s->capacity == 0 ? 64 << 10 : 2 * s->capacity;
	if (n < want)
		n = static_cast<size_t>(want);
	if (n > hold_max)
		n = hold_max;
	void* p = realloc(s->held.get(), n);
	if (p == nullptr) {
		result->fault = block_fault::no_memory;
		return false;
	}
	(void)s->held.release();
	s->held.reset(static_cast<uint8_t*>(p));
	s->capacity = n;
	return true;
}

bool emit(slice* s, const uint8_t* data, size_t size, uint64_t offset, bool verified)
{
	if (size == 0 || s->sink->write == nullptr)
		return true;
	if (!s->sink->write(s->sink->context, data, size, offset, verified))
		return false;
	s->written += size;
	return true;
}

/// One block's decoding in progress.
struct decoding {
	const list_source* src;
	uint64_t offset;
	const block_sink* sink;
	lzma_stream* strm;
	block_result* result;
	lzma_block block {};
	/// Where the data starts, and where the input ends: where the block
	/// ends when its size is known, else where the source ends.
	uint64_t data_start = 0;
	uint64_t limit = 0;
	slice out {};
	/// The input buffer grows with the reads: a block that fails at once
	/// costs no large allocation either.
	buffer in {};
	size_t in_capacity = 0;
	uint64_t in_pos = 0;
	size_t in_want = in_first;
	buffer scratch {};
	/// Uncompressed bytes decoded so far.
	uint64_t u = 0;
};

/// Checks the memory the chain needs and the sizes of a trusted index
/// against the header, and starts the decoder.
bool start_decoder(decoding* d, const block_expect* expect, const lzma_filter* filters)
{
	block_result* result = d->result;
	lzma_block* block = &d->block;
	const uint64_t offset = d->offset;
	// A chain that no decoder accepts has no memory usage.
	const uint64_t memusage = lzma_raw_decoder_memusage(filters);
	if (memusage == UINT64_MAX)
		return fail(result, block_fault::unsupported_header, offset);
	if (memusage > expect->memlimit) {
		result->memory_needed = memusage;
		return fail(result, block_fault::memory_limit, offset);
	}

	// The sizes of a trusted index must agree with the header's own.
	if (expect->unpadded_size != LZMA_VLI_UNKNOWN
			&& lzma_block_compressed_size(block, expect->unpadded_size) != LZMA_OK)
		return fail(result, block_fault::corrupt, offset);
	if (expect->uncompressed_size != LZMA_VLI_UNKNOWN) {
		if (block->uncompressed_size != LZMA_VLI_UNKNOWN
				&& block->uncompressed_size != expect->uncompressed_size)
			return fail(result, block_fault::corrupt, offset);
		block->uncompressed_size = expect->uncompressed_size;
	}
	block->ignore_check = expect->ignore_check;
	result->check_unsupported = !expect->ignore_check && expect->check != LZMA_CHECK_NONE
			&& !lzma_check_is_supported(expect->check);
	result->uncompressed_size = block->uncompressed_size;
	if (block->compressed_size != LZMA_VLI_UNKNOWN) {
		result->unpadded_size = lzma_block_unpadded_size(block);
		result->total_size = lzma_block_total_size(block);
	}

	if (!set_up(lzma_block_decoder(d->strm, block), result, offset))
		return false;

	d->data_start = offset + block->header_size;
	d->limit = d->src->size;
	if (result->total_size != LZMA_VLI_UNKNOWN && result->total_size <= d->src->size - offset)
		d->limit = offset + result->total_size;
	return true;
}

/// The slice to keep, cut at the block's size when known and held from
/// the start when it fits the hold; the buffers of the decoding.
bool start_slice(decoding* d)
{
	const block_sink* sink = d->sink;
	slice* out = &d->out;
	*out = slice { sink, sink->keep_begin, sink->keep_end, nullptr, 0, false, 0 };
	if (out->end < out->begin)
		out->end = out->begin;
	if (d->block.uncompressed_size != LZMA_VLI_UNKNOWN) {
		const uint64_t usize = d->block.uncompressed_size;
		const uint64_t b = out->begin < usize ? out->begin : usize;
		const uint64_t e = out->end < usize ? out->end : usize;
		out->begin = b;
		out->end = e;
		if (e - b > 0 && sink->write != nullptr && !grow(out, e - b, d->result)) {
			if (d->result->fault == block_fault::no_memory)
				return fail(d->result, block_fault::no_memory, d->offset);
			out->streaming = true;
		}
	}
	if (sink->write == nullptr)
		out->end = out->begin;

	d->in.reset(static_cast<uint8_t*>(malloc(in_first)));
	d->in_capacity = in_first;
	d->scratch.reset(static_cast<uint8_t*>(malloc(scratch_size)));
	if (d->in == nullptr || d->scratch == nullptr)
		return fail(d->result, block_fault::no_memory, d->offset);
	d->in_pos = d->data_start;
	d->strm->avail_in = 0;
	return true;
}

/// Gives the decoder the next piece of input once it has taken the last,
/// each piece twice the one before up to in_chunk; false on a fault.
bool refill(decoding* d)
{
	lzma_stream* strm = d->strm;
	if (strm->avail_in != 0 || d->in_pos >= d->limit)
		return true;
	const block_sink* sink = d->sink;
	if (sink->poll != nullptr && sink->poll(sink->context)) {
		d->result->decoded = d->u;
		d->result->written = d->out.written;
		return fail(d->result, block_fault::stopped, d->in_pos);
	}
	const uint64_t left = d->limit - d->in_pos;
	const size_t n = left < d->in_want ? static_cast<size_t>(left) : d->in_want;
	if (n > d->in_capacity) {
		void* bigger = realloc(d->in.get(), n);
		if (bigger == nullptr)
			return fail(d->result, block_fault::no_memory, d->in_pos);
		(void)d->in.release();
		d->in.reset(static_cast<uint8_t*>(bigger));
		d->in_capacity = n;
	}
	if (!read_at(d->src, d->in.get(), n, d->in_pos, d->result))
		return false;
	if (d->in_want < in_chunk)
		d->in_want *= 2;
	strm->next_in = d->in.get();
	strm->avail_in = n;
	d->in_pos += n;
	return true;
}

/// What a target for the decoder's output came to.
enum class target {
	/// `dest` and `room` are set.
	ready,
	/// The slice began to stream: ask again.
	again,
	/// The fault is in the result.
	failed,
};

/// Where the next output goes: into the held slice while inside it, else
/// into the scratch buffer, never across an edge of the slice. A slice
/// that outgrows the hold starts to stream: what is held goes out
/// unverified, and the caller asks again.
target pick_target(decoding* d, uint8_t** dest, size_t* room)
{
	slice* out = &d->out;
	const uint64_t u = d->u;
	const bool in_slice = u >= out->begin && u < out->end;
	if (in_slice && !out->streaming) {
		const uint64_t at = u - out->begin;
		if (at == out->capacity && !grow(out, at + 1, d->result)) {
			const uint64_t reached = d->data_start + d->strm->total_in;
			if (d->result->fault == block_fault::no_memory)
				return fail(d->result, block_fault::no_memory, reached), target::failed;
			out->streaming = true;
			d->result->written_unverified = true;
			if (!emit(out, out->held.get(), static_cast<size_t>(at), out->begin, false))
				return fail(d->result, block_fault::sink, reached), target::failed;
			return target::again;
		}
		*dest = out->held.get() + at;
		*room = out->capacity - static_cast<size_t>(at);
		if (*room > out->end - u)
			*room = static_cast<size_t>(out->end - u);
		return target::ready;
	}
	*dest = d->scratch.get();
	*room = scratch_size;
	if (u < out->begin && out->begin - u < *room)
		*room = static_cast<size_t>(out->begin - u);
	else if (in_slice && out->end - u < *room)
		*room = static_cast<size_t>(out->end - u);
	return target::ready;
}

/// Runs the decoder to its end; `*ret` is how it ended. False on a fault
/// of the source, the memory or the sink.
bool decode_data(decoding* d, lzma_ret* ret)
{
	lzma_stream* strm = d->strm;
	slice* out = &d->out;
	while (true) {
		if (!refill(d))
			return false;
		uint8_t* dest = nullptr;
		size_t room = 0;
		const bool in_slice = d->u >= out->begin && d->u < out->end;
		const target t = pick_target(d, &dest, &room);
		if (t == target::failed)
			return false;
		if (t == target::again)
			continue;

		strm->next_out = dest;
		strm->avail_out = room;
		*ret = lzma_code(strm, d->in_pos == d->limit ? LZMA_FINISH : LZMA_RUN);
		const size_t produced = room - strm->avail_out;
		if (in_slice && out->streaming) {
			d->result->written_unverified = true;
			if (!emit(out, dest, produced, d->u, false)) {
				d->u += produced;
				d->result->decoded = d->u;
				d->result->written = out->written;
				return fail(d->result, block_fault::sink, d->data_start + strm->total_in);
			}
		}
		d->u += produced;
		if (*ret != LZMA_OK)
			return true;
	}
}

/// What a decoding that ended in `ret` (not LZMA_STREAM_END) says of the
/// block; always false.
bool data_fault(decoding* d, const block_expect* expect, lzma_ret ret)
{
	block_result* result = d->result;
	const list_source* src = d->src;
	const uint64_t reached = d->data_start + d->strm->total_in;
	if (ret == LZMA_MEM_ERROR)
		return fail(result, block_fault::no_memory, reached);
	if (ret == LZMA_BUF_ERROR) {
		// Short of input: the source ended first, or the data runs past
		// the size that the block claims.
		const bool cut = result->total_size == LZMA_VLI_UNKNOWN
				? d->limit == src->size
				: result->total_size > src->size - d->offset;
		return cut ? fail(result, block_fault::truncated, src->size)
			   : fail(result, block_fault::corrupt, reached);
	}
	// The data, its padding and the check all went in: only the check can
	// be wrong.
	const lzma_block* block = &d->block;
	if (ret == LZMA_DATA_ERROR && block->compressed_size != LZMA_VLI_UNKNOWN
			&& block->header_size + d->strm->total_in == lzma_block_total_size(block)) {
		result->unpadded_size = lzma_block_unpadded_size(block);
		result->total_size = lzma_block_total_size(block);
		result->uncompressed_size = block->uncompressed_size;
		return fail(result, block_fault::check_mismatch,
				d->offset + result->total_size - lzma_check_size(expect->check));
	}
	return fail(result, block_fault::corrupt, reached);
}

} // namespace

list_source block_source_fd(const char* name, int fd, uint64_t size)
{
	return list_source { name, size, fd_read, reinterpret_cast<void*>(static_cast<intptr_t>(fd)),
		true };
}

bool block_map_read(block_map* map, const list_source* src, uint64_t memlimit, bool quiet)
{
	list_source source = *src;
	source.quiet = quiet;
	map->found = list_found_init();
	map->uncompressed_size = 0;
	if (!list_scan_indexes(&map->found, &source, memlimit, true)) {
		list_found_end(&map->found);
		return false;
	}
	map->uncompressed_size = lzma_index_uncompressed_size(map->found.index);
	return true;
}

void block_map_end(block_map* map)
{
	list_found_end(&map->found);
	map->uncompressed_size = 0;
}

void block_cover(const block_map* map, uint64_t begin, uint64_t end, size_t* first, size_t* last)
{
	const list_block* blocks = map->found.blocks;
	const size_t count = map->found.blocks_collected;
	if (end > map->uncompressed_size)
		end = map->uncompressed_size;
	if (begin >= end) {
		*first = *last = 0;
		return;
	}
	// The first block that ends after `begin`, then the first that starts
	// at or after `end`.
	size_t lo = 0;
	size_t hi = count;
	while (lo < hi) {
		const size_t mid = lo + (hi - lo) / 2;
		if (blocks[mid].uncompressed_offset + blocks[mid].uncompressed_size <= begin)
			lo = mid + 1;
		else
			hi = mid;
	}
	*first = lo;
	hi = count;
	while (lo < hi) {
		const size_t mid = lo + (hi - lo) / 2;
		if (blocks[mid].uncompressed_offset < end)
			lo = mid + 1;
		else
			hi = mid;
	}
	*last = lo;
}

size_t block_hold_max(uint64_t memory)
{
	const uint64_t floor = UINT64_C(64) << 20;
	const uint64_t hold = memory > floor ? memory : floor;
	return hold < SIZE_MAX ? static_cast<size_t>(hold) : SIZE_MAX;
}

bool block_header_read(const list_source* src, uint64_t offset, lzma_check check, lzma_block* block,
		lzma_filter* filters, block_result* result)
{
	// The header: its first byte gives its size.
	if (offset >= src->size)
		return fail(result, block_fault::truncated, src->size);
	uint8_t header_buf[LZMA_BLOCK_HEADER_SIZE_MAX];
	if (!read_at(src, header_buf, 1, offset, result))
		return false;
	// A zero byte starts an index, not a block.
	const uint32_t header_size = container_block_header_size(header_buf[0]);
	if (header_size == 0)
		return fail(result, block_fault::corrupt, offset);
	if (header_size > src->size - offset)
		return fail(result, block_fault::truncated, src->size);
	if (!read_at(src, header_buf + 1, header_size - 1, offset + 1, result))
		return false;

	return set_up(container_block_header_decode(header_buf, header_size, 1, check, block, filters),
			result, offset);
}

bool block_decode(const list_source* src, uint64_t offset, const block_expect* expect,
		const block_sink* sink, lzma_stream* strm, block_result* result)
{
	*result = block_result {};
	result->unpadded_size = LZMA_VLI_UNKNOWN;
	result->total_size = LZMA_VLI_UNKNOWN;
	result->uncompressed_size = LZMA_VLI_UNKNOWN;

	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	decoding d { src, offset, sink, strm, result };
	if (!block_header_read(src, offset, expect->check, &d.block, filters, result))
		return false;
	const filter_guard guard { filters };
	result->header_size = d.block.header_size;

	if (!start_decoder(&d, expect, filters) || !start_slice(&d))
		return false;
	lzma_ret ret;
	if (!decode_data(&d, &ret))
		return false;
	result->decoded = d.u;
	result->written = d.out.written;
	if (ret != LZMA_STREAM_END)
		return data_fault(&d, expect, ret);

	lzma_block* block = &d.block;
	result->unpadded_size = lzma_block_unpadded_size(block);
	result->total_size = lzma_block_total_size(block);
	result->uncompressed_size = block->uncompressed_size;
	if (expect->unpadded_size != LZMA_VLI_UNKNOWN && result->unpadded_size != expect->unpadded_size)
		return fail(result, block_fault::corrupt, offset);
	slice* out = &d.out;
	if (!out->streaming) {
		const uint64_t end = d.u < out->end ? d.u : out->end;
		const size_t held = end > out->begin ? static_cast<size_t>(end - out->begin) : 0;
		if (!emit(out, out->held.get(), held, out->begin, true))
			return fail(result, block_fault::sink, offset + result->total_size);
	}
	result->written = out->written;
	return true;
}

lzma_ret block_fault_ret(block_fault fault)
{
	switch (fault) {
	case block_fault::none:
		return LZMA_OK;
	case block_fault::truncated:
		return LZMA_BUF_ERROR;
	case block_fault::unsupported_header:
		return LZMA_OPTIONS_ERROR;
	case block_fault::memory_limit:
		return LZMA_MEMLIMIT_ERROR;
	case block_fault::no_memory:
		return LZMA_MEM_ERROR;
	case block_fault::corrupt:
	case block_fault::check_mismatch:
	case block_fault::read_error:
	case block_fault::sink:
	case block_fault::stopped:
		break;
	}
	return LZMA_DATA_ERROR;
}
