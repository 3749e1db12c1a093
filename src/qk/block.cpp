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

	switch (container_block_header_decode(header_buf, header_size, 1, check, block, filters)) {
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

bool block_decode(const list_source* src, uint64_t offset, const block_expect* expect,
		const block_sink* sink, lzma_stream* strm, block_result* result)
{
	*result = block_result {};
	result->unpadded_size = LZMA_VLI_UNKNOWN;
	result->total_size = LZMA_VLI_UNKNOWN;
	result->uncompressed_size = LZMA_VLI_UNKNOWN;

	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block;
	if (!block_header_read(src, offset, expect->check, &block, filters, result))
		return false;
	const filter_guard guard { filters };
	const uint32_t header_size = block.header_size;
	result->header_size = header_size;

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
			&& lzma_block_compressed_size(&block, expect->unpadded_size) != LZMA_OK)
		return fail(result, block_fault::corrupt, offset);
	if (expect->uncompressed_size != LZMA_VLI_UNKNOWN) {
		if (block.uncompressed_size != LZMA_VLI_UNKNOWN
				&& block.uncompressed_size != expect->uncompressed_size)
			return fail(result, block_fault::corrupt, offset);
		block.uncompressed_size = expect->uncompressed_size;
	}
	block.ignore_check = expect->ignore_check;
	result->check_unsupported = !expect->ignore_check && expect->check != LZMA_CHECK_NONE
			&& !lzma_check_is_supported(expect->check);
	result->uncompressed_size = block.uncompressed_size;
	if (block.compressed_size != LZMA_VLI_UNKNOWN) {
		result->unpadded_size = lzma_block_unpadded_size(&block);
		result->total_size = lzma_block_total_size(&block);
	}

	switch (lzma_block_decoder(strm, &block)) {
	case LZMA_OK:
		break;
	case LZMA_MEM_ERROR:
		return fail(result, block_fault::no_memory, offset);
	case LZMA_OPTIONS_ERROR:
		return fail(result, block_fault::unsupported_header, offset);
	default:
		return fail(result, block_fault::corrupt, offset);
	}

	// The input ends where the block ends when its size is known, else
	// where the source ends.
	const uint64_t data_start = offset + header_size;
	uint64_t limit = src->size;
	if (result->total_size != LZMA_VLI_UNKNOWN && result->total_size <= src->size - offset)
		limit = offset + result->total_size;

	slice out { sink, sink->keep_begin, sink->keep_end, nullptr, 0, false, 0 };
	if (out.end < out.begin)
		out.end = out.begin;
	if (block.uncompressed_size != LZMA_VLI_UNKNOWN) {
		const uint64_t usize = block.uncompressed_size;
		const uint64_t b = out.begin < usize ? out.begin : usize;
		const uint64_t e = out.end < usize ? out.end : usize;
		out.begin = b;
		out.end = e;
		if (e - b > 0 && sink->write != nullptr && !grow(&out, e - b, result)) {
			if (result->fault == block_fault::no_memory)
				return fail(result, block_fault::no_memory, offset);
			out.streaming = true;
		}
	}
	if (sink->write == nullptr)
		out.end = out.begin;

	// The input buffer grows with the reads: a block that fails at once
	// costs no large allocation either.
	buffer in(static_cast<uint8_t*>(malloc(in_first)));
	size_t in_capacity = in_first;
	buffer scratch(static_cast<uint8_t*>(malloc(scratch_size)));
	if (in == nullptr || scratch == nullptr)
		return fail(result, block_fault::no_memory, offset);

	uint64_t in_pos = data_start;
	size_t in_want = in_first;
	uint64_t u = 0;
	strm->avail_in = 0;
	lzma_ret ret = LZMA_OK;
	while (true) {
		if (strm->avail_in == 0 && in_pos < limit) {
			if (sink->poll != nullptr && sink->poll(sink->context)) {
				result->decoded = u;
				result->written = out.written;
				return fail(result, block_fault::stopped, in_pos);
			}
			const size_t n = limit - in_pos < in_want ? static_cast<size_t>(limit - in_pos)
								  : in_want;
			if (n > in_capacity) {
				void* bigger = realloc(in.get(), n);
				if (bigger == nullptr)
					return fail(result, block_fault::no_memory, in_pos);
				(void)in.release();
				in.reset(static_cast<uint8_t*>(bigger));
				in_capacity = n;
			}
			if (!read_at(src, in.get(), n, in_pos, result))
				return false;
			if (in_want < in_chunk)
				in_want *= 2;
			strm->next_in = in.get();
			strm->avail_in = n;
			in_pos += n;
		}

		// Into the held slice while inside it, else into the scratch
		// buffer, never across an edge of the slice.
		uint8_t* dest;
		size_t room;
		const bool in_slice = u >= out.begin && u < out.end;
		if (in_slice && !out.streaming) {
			const uint64_t at = u - out.begin;
			if (at == out.capacity && !grow(&out, at + 1, result)) {
				if (result->fault == block_fault::no_memory)
					return fail(result, block_fault::no_memory, data_start + strm->total_in);
				// Too long to hold: what is held goes out unverified.
				out.streaming = true;
				result->written_unverified = true;
				if (!emit(&out, out.held.get(), static_cast<size_t>(at), out.begin, false))
					return fail(result, block_fault::sink, data_start + strm->total_in);
				continue;
			}
			dest = out.held.get() + at;
			room = out.capacity - static_cast<size_t>(at);
			if (room > out.end - u)
				room = static_cast<size_t>(out.end - u);
		} else {
			dest = scratch.get();
			room = scratch_size;
			if (u < out.begin && out.begin - u < room)
				room = static_cast<size_t>(out.begin - u);
			else if (in_slice && out.end - u < room)
				room = static_cast<size_t>(out.end - u);
		}

		strm->next_out = dest;
		strm->avail_out = room;
		ret = lzma_code(strm, in_pos == limit ? LZMA_FINISH : LZMA_RUN);
		const size_t produced = room - strm->avail_out;
		if (in_slice && out.streaming) {
			result->written_unverified = true;
			if (!emit(&out, dest, produced, u, false)) {
				u += produced;
				result->decoded = u;
				result->written = out.written;
				return fail(result, block_fault::sink, data_start + strm->total_in);
			}
		}
		u += produced;
		if (ret != LZMA_OK)
			break;
	}
	result->decoded = u;
	result->written = out.written;

	if (ret != LZMA_STREAM_END) {
		const uint64_t reached = data_start + strm->total_in;
		if (ret == LZMA_MEM_ERROR)
			return fail(result, block_fault::no_memory, reached);
		if (ret == LZMA_BUF_ERROR) {
			// Short of input: the source ended first, or the data
			// runs past the size that the block claims.
			const bool cut = result->total_size == LZMA_VLI_UNKNOWN
					? limit == src->size
					: result->total_size > src->size - offset;
			return cut ? fail(result, block_fault::truncated, src->size)
				   : fail(result, block_fault::corrupt, reached);
		}
		// The data, its padding and the check all went in: only the check
		// can be wrong.
		const uint32_t check_size = lzma_check_size(expect->check);
		if (ret == LZMA_DATA_ERROR && block.compressed_size != LZMA_VLI_UNKNOWN
				&& header_size + strm->total_in == lzma_block_total_size(&block)) {
			result->unpadded_size = lzma_block_unpadded_size(&block);
			result->total_size = lzma_block_total_size(&block);
			result->uncompressed_size = block.uncompressed_size;
			return fail(result, block_fault::check_mismatch,
					offset + result->total_size - check_size);
		}
		return fail(result, block_fault::corrupt, reached);
	}

	result->unpadded_size = lzma_block_unpadded_size(&block);
	result->total_size = lzma_block_total_size(&block);
	result->uncompressed_size = block.uncompressed_size;
	if (expect->unpadded_size != LZMA_VLI_UNKNOWN && result->unpadded_size != expect->unpadded_size)
		return fail(result, block_fault::corrupt, offset);
	if (!out.streaming) {
		const uint64_t end = u < out.end ? u : out.end;
		const size_t held = end > out.begin ? static_cast<size_t>(end - out.begin) : 0;
		if (!emit(&out, out.held.get(), held, out.begin, true))
			return fail(result, block_fault::sink, offset + result->total_size);
	}
	result->written = out.written;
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
