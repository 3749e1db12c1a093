// SPDX-License-Identifier: MIT
#include "qk/list_scan.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "qk/container.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

/// The pieces of the memory of one file. liblzma allocates a few small
/// pieces per stream for the index, so that a file of many streams spends
/// much of its time in the allocator and in page faults: here they come
/// from large chunks, and the index is freed by freeing the chunks.
struct list_arena_chunk {
	list_arena_chunk* prev;
	/// Bytes of the chunk and bytes handed out, its header included.
	size_t size;
	size_t used;
};

struct list_arena {
	lzma_allocator allocator;
	list_arena_chunk* last;
	/// Size of the next chunk, header included.
	size_t next_size;
};

namespace {

/// Where the pieces of a chunk begin, keeping malloc's alignment.
constexpr size_t chunk_header = (sizeof(list_arena_chunk) + 15) & ~size_t { 15 };
/// The first chunk serves a file of a few hundred streams; the others are
/// large, and the kernel may back them with huge pages so that filling
/// them costs few page faults.
constexpr size_t chunk_first = 64 << 10;
constexpr size_t chunk_large = 4 << 20;
constexpr size_t chunk_max = 64 << 20;
constexpr size_t huge_page = 2 << 20;

list_arena_chunk* new_chunk(size_t size)
{
	void* p;
	if (size >= chunk_large) {
		p = aligned_alloc(huge_page, size);
#ifdef MADV_HUGEPAGE
		if (p != nullptr)
			madvise(p, size, MADV_HUGEPAGE);
#endif
	} else {
		p = malloc(size);
	}
	if (p == nullptr)
		return nullptr;
	list_arena_chunk* c = static_cast<list_arena_chunk*>(p);
	c->size = size;
	c->used = chunk_header;
	return c;
}

/// `size` bytes that stay until the arena is released; null when there is
/// no memory.
void* arena_alloc(list_arena* a, size_t size)
{
	if (size > SIZE_MAX / 4)
		return nullptr;
	size = (size + 15) & ~size_t { 15 };
	list_arena_chunk* c = a->last;
	if (c == nullptr || c->size - c->used < size) {
		size_t n = a->next_size;
		if (n - chunk_header < size)
			n = (size + chunk_header + huge_page - 1) / huge_page * huge_page;
		c = new_chunk(n);
		if (c == nullptr)
			return nullptr;
		c->prev = a->last;
		a->last = c;
		a->next_size = n < chunk_large ? chunk_large : n < chunk_max ? 2 * n
									     : chunk_max;
	}
	void* p = reinterpret_cast<char*>(c) + c->used;
	c->used += size;
	return p;
}

void* arena_lzma_alloc(void* opaque, size_t nmemb, size_t size)
{
	if (size != 0 && nmemb > SIZE_MAX / size)
		return nullptr;
	return arena_alloc(static_cast<list_arena*>(opaque), nmemb * size);
}

/// The pieces go with their chunk.
void arena_lzma_free(void*, void*)
{}

list_arena* arena_new()
{
	list_arena* a = static_cast<list_arena*>(xrealloc(nullptr, sizeof(list_arena)));
	a->allocator = lzma_allocator { arena_lzma_alloc, arena_lzma_free, a };
	a->last = nullptr;
	a->next_size = chunk_first;
	return a;
}

void arena_release(list_arena* a)
{
	if (a == nullptr)
		return;
	for (list_arena_chunk* c = a->last; c != nullptr;) {
		list_arena_chunk* prev = c->prev;
		free(c);
		c = prev;
	}
	free(a);
}

constexpr uint64_t stream_header_size = LZMA_STREAM_HEADER_SIZE;

/// Window sizes of the reader. A file of many small streams is read in a
/// few large pieces; one of large blocks costs a small read per stream or
/// block, as its structures lie far apart.
constexpr size_t window_min = 4096;
constexpr size_t window_max = 256 << 10;

/// The window of the one reader that exists at a time. Fixed, so that it
/// is paged in once per run rather than once per file and growth.
uint8_t window[window_max];

/// Serves the scan's reads from a window of the source. The window doubles
/// while each read lands close to the previous window and shrinks back when
/// one lands far away.
struct reader {
	const list_source* src;
	uint64_t start;
	size_t length;
	size_t want;
	/// A new window ends where the read ends (the index scan runs from the
	/// end of the file); otherwise it starts where the read starts.
	bool backward;
};

reader reader_init(const list_source* src, bool backward)
{
	return reader { src, 0, 0, window_min, backward };
}

/// The `size` bytes at `pos` (at most window_max), valid until the next
/// call; null when the read failed (the source has printed why).
const uint8_t* fetch(reader* r, uint64_t pos, size_t size)
{
	const uint64_t end = pos + size;
	const uint64_t window_end = r->start + r->length;
	if (pos >= r->start && end <= window_end)
		return window + (pos - r->start);

	const uint64_t gap = r->length == 0 ? UINT64_MAX
			: end <= r->start   ? r->start - end
			: pos >= window_end ? pos - window_end
					    : 0;
	r->want = gap <= r->want ? (r->want < window_max ? 2 * r->want : window_max) : window_min;

	const size_t n = size > r->want ? size : r->want;
	uint64_t start = pos;
	size_t length = size;
	if (r->backward) {
		start = end > n ? end - n : 0;
		length = static_cast<size_t>(end - start);
	} else if (pos < r->src->size) {
		const uint64_t rest = r->src->size - pos;
		length = rest < n ? static_cast<size_t>(rest) : n;
		if (length < size)
			length = size;
	}

	r->length = 0;
	if (!r->src->read(r->src, window, length, start))
		return nullptr;
	r->start = start;
	r->length = length;
	return window + (pos - start);
}

bool report(const list_source* src, lzma_ret ret)
{
	if (!src->quiet)
		message_error("%s: %s", src->name, message_strm(ret));
	return true;
}

bool report_corrupt(const list_source* src)
{
	return report(src, LZMA_DATA_ERROR);
}

/// Releases an arena when it goes out of scope, unless it was kept: the
/// indexes of a failed scan go with it.
struct arena_guard {
	list_arena* arena;

	explicit arena_guard(list_arena* a)
	    : arena(a)
	{}
	arena_guard(const arena_guard&) = delete;
	arena_guard& operator=(const arena_guard&) = delete;
	~arena_guard()
	{
		arena_release(arena);
	}

	list_arena* keep()
	{
		list_arena* a = arena;
		arena = nullptr;
		return a;
	}
};

/// State of the backward scan over one file.
struct index_scan {
	const list_source* src;
	list_arena* arena;
	reader in;
	lzma_stream strm;
	uint64_t memlimit;
	/// Moves from the end of the file towards its start.
	uint64_t pos;
	/// The decoded index of every stream scanned so far, the last stream of
	/// the file first. They are combined only at the end: lzma_index_cat
	/// copies every stream of its source, so prepending each new stream to a
	/// growing combined index would cost time quadratic in the streams.
	lzma_index** indexes;
	size_t count;
	size_t allocated;
	/// Blocks and uncompressed bytes of the indexes held.
	lzma_vli blocks;
	lzma_vli uncompressed;
	uint64_t padding_total;
	/// With `rows`, the rows of the streams scanned so far, the last stream
	/// of the file first, and in `block_rows` their blocks' rows, stream by
	/// stream in the same order; numbers and offsets count from the start
	/// of each stream until put_rows_in_file_order. They are taken while
	/// each index is fresh in the cache: walking the combined index
	/// afterwards costs a cache miss or two per stream.
	bool rows;
	list_stream* stream_rows;
	size_t stream_rows_count;
	size_t stream_rows_allocated;
	list_block* block_rows;
	size_t block_rows_count;
	size_t block_rows_allocated;
};

/// Room for one more row after the `count` rows at `*rows`, of which
/// `*allocated` fit; the room doubles in the arena.
template <typename row>
row* next_row(list_arena* arena, row** rows, size_t count, size_t* allocated)
{
	if (count == *allocated) {
		const size_t n = count == 0 ? 64 : 2 * count;
		row* bigger = n <= SIZE_MAX / sizeof(row)
				? static_cast<row*>(arena_alloc(arena, n * sizeof(row)))
				: nullptr;
		if (bigger == nullptr)
			message_fatal("%s", strerror(ENOMEM));
		if (count > 0)
			memcpy(bigger, *rows, count * sizeof(row));
		*rows = bigger;
		*allocated = n;
	}
	return *rows + count;
}

/// Takes the rows of the stream whose index is `index`.
void take_rows(index_scan* scan, const lzma_index* index)
{
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_ANY)) {
		const bool on_block = iter.stream.block_count > 0;
		if (!on_block || iter.block.number_in_stream == 1)
			*next_row(scan->arena, &scan->stream_rows, scan->stream_rows_count++,
					&scan->stream_rows_allocated) = list_stream { 0, iter.stream.block_count, 0,
				0, iter.stream.compressed_size, iter.stream.uncompressed_size,
				iter.stream.padding, iter.stream.flags->check };
		if (on_block)
			*next_row(scan->arena, &scan->block_rows, scan->block_rows_count++,
					&scan->block_rows_allocated) = list_block { 0, iter.block.number_in_stream,
				iter.block.number_in_stream, iter.block.compressed_file_offset,
				iter.block.uncompressed_file_offset, iter.block.total_size,
				iter.block.uncompressed_size, iter.block.unpadded_size,
				iter.stream.flags->check, 0, 0, 0, "", 0, 0 };
	}
}

template <typename row>
void reverse_rows(row* rows, size_t count)
{
	for (size_t i = 0; i < count / 2; ++i) {
		const row r = rows[i];
		rows[i] = rows[count - 1 - i];
		rows[count - 1 - i] = r;
	}
}

/// Turns the rows of the scan around into file order and counts their
/// numbers and offsets from the start of the file.
void put_rows_in_file_order(index_scan* scan)
{
	list_stream* streams = scan->stream_rows;
	list_block* blocks = scan->block_rows;
	reverse_rows(streams, scan->stream_rows_count);
	reverse_rows(blocks, scan->block_rows_count);
	uint64_t compressed = 0;
	uint64_t uncompressed = 0;
	uint64_t block_number = 0;
	for (size_t i = 0; i < scan->stream_rows_count; ++i) {
		list_stream* stream = &streams[i];
		stream->number = i + 1;
		stream->compressed_offset = compressed;
		stream->uncompressed_offset = uncompressed;
		list_block* own = blocks + block_number;
		reverse_rows(own, stream->block_count);
		for (uint64_t b = 0; b < stream->block_count; ++b) {
			own[b].stream_number = stream->number;
			own[b].number_in_file += block_number;
			own[b].compressed_offset += compressed;
			own[b].uncompressed_offset += uncompressed;
		}
		compressed += stream->compressed_size + stream->padding;
		uncompressed += stream->uncompressed_size;
		block_number += stream->block_count;
	}
}

/// The reader as the walk back over a stream's end fetches.
const uint8_t* fetch_back(void* context, uint64_t pos, size_t size)
{
	return fetch(static_cast<reader*>(context), pos, size);
}

/// Reports a failure of the index decoder, with the memory needed when the
/// limit stopped it; `memused` was taken from the limit for the indexes
/// already held.
bool report_index_error(index_scan* scan, lzma_ret ret, uint64_t needed, uint64_t memused)
{
	if (ret == LZMA_BUF_ERROR)
		ret = LZMA_DATA_ERROR;
	report(scan->src, ret);
	if (ret == LZMA_MEMLIMIT_ERROR && !scan->src->quiet) {
		message_mem_needed(V_ERROR, UINT64_MAX - needed < memused ? UINT64_MAX : needed + memused,
				scan->memlimit);
	}
	return true;
}

/// Decodes an index that the reader serves in one piece.
bool decode_index_piece(index_scan* scan, lzma_vli index_size, lzma_index** index,
		uint64_t memlimit, uint64_t memused)
{
	const size_t size = static_cast<size_t>(index_size);
	const uint8_t* piece = fetch(&scan->in, scan->pos, size);
	if (piece == nullptr)
		return true;
	uint64_t needed = memlimit;
	const lzma_ret ret = container_index_decode(piece, size, index, &needed,
			&scan->arena->allocator);
	if (ret != LZMA_OK)
		return report_index_error(scan, ret, needed, memused);
	scan->pos += size;
	return false;
}

/// Decodes the index of `index_size` bytes at scan->pos into `*index`;
/// scan->pos is left at its end.
bool decode_index(index_scan* scan, lzma_vli index_size, lzma_index** index)
{
	// The indexes already decoded share the limit, so that a file of many
	// streams cannot exceed it in total. Their combined index will use
	// exactly what lzma_index_memused reports for that many streams and
	// blocks.
	uint64_t memlimit = scan->memlimit;
	uint64_t memused = 0;
	if (scan->count > 0) {
		memused = lzma_index_memusage(scan->count, scan->blocks);
		if (memused > memlimit)
			message_bug();
		memlimit -= memused;
	}

	// Most indexes fit the reader's window; the decoder of one buffer
	// needs no set-up per stream.
	if (index_size <= window_max)
		return decode_index_piece(scan, index_size, index, memlimit, memused);

	lzma_ret ret = lzma_index_decoder(&scan->strm, index, memlimit);
	if (ret != LZMA_OK)
		return report(scan->src, ret);

	uint64_t index_left = index_size;
	scan->strm.avail_in = 0;
	do {
		// Fresh input only once the decoder has taken all of the previous
		// piece; past the end of the index it gets none and reports
		// LZMA_BUF_ERROR when it cannot make progress.
		if (scan->strm.avail_in == 0) {
			const size_t n = index_left < window_max ? index_left : window_max;
			const uint8_t* piece = n > 0 ? fetch(&scan->in, scan->pos, n) : nullptr;
			if (n > 0 && piece == nullptr)
				return true;
			scan->pos += n;
			index_left -= n;
			scan->strm.next_in = piece;
			scan->strm.avail_in = n;
		}
		ret = lzma_code(&scan->strm, LZMA_RUN);
	} while (ret == LZMA_OK);

	if (ret != LZMA_STREAM_END)
		return report_index_error(scan, ret, lzma_memusage(&scan->strm), memused);
	if (index_left != 0 || scan->strm.avail_in != 0)
		return report_corrupt(scan->src);
	return false;
}

/// Checks the stream header at `pos` against the footer's flags.
bool check_stream_header(index_scan* scan, uint64_t pos, const lzma_stream_flags* footer_flags)
{
	const uint8_t* buf = fetch(&scan->in, pos, stream_header_size);
	if (buf == nullptr)
		return true;
	const lzma_ret ret = container_stream_header_check(buf, footer_flags);
	return ret == LZMA_OK ? false : report(scan->src, ret);
}

void push_index(index_scan* scan, lzma_index* index, lzma_vli uncompressed, lzma_vli padding)
{
	if (scan->count == scan->allocated) {
		scan->allocated = scan->allocated == 0 ? 16 : 2 * scan->allocated;
		scan->indexes = static_cast<lzma_index**>(
				xrealloc(scan->indexes, scan->allocated * sizeof(lzma_index*)));
	}
	scan->indexes[scan->count++] = index;
	scan->blocks += lzma_index_block_count(index);
	scan->uncompressed += uncompressed;
	scan->padding_total += padding;
}

/// Scans the stream that ends at scan->pos (stream padding included) and
/// pushes its index.
bool parse_stream(index_scan* scan)
{
	container_tail tail;
	switch (container_stream_tail(fetch_back, &scan->in, scan->pos, &tail)) {
	case container_tail_result::found:
		break;
	case container_tail_result::corrupt:
		return report(scan->src, tail.error);
	case container_tail_result::unreadable:
		return true;
	}
	const lzma_stream_flags footer_flags = tail.flags;
	const lzma_vli padding = tail.padding;
	const uint64_t footer_pos = tail.footer_pos;
	const lzma_vli index_size = footer_flags.backward_size;
	scan->pos = tail.index_pos;

	lzma_index* index = nullptr;
	if (decode_index(scan, index_size, &index))
		return true;

	const lzma_vli blocks_size = lzma_index_total_size(index);
	const uint64_t blocks_end = footer_pos - index_size - stream_header_size;
	if (blocks_end < blocks_size)
		return report_corrupt(scan->src);
	const uint64_t stream_start = blocks_end - blocks_size;
	if (check_stream_header(scan, stream_start, &footer_flags))
		return true;

	if (lzma_index_stream_flags(index, &footer_flags) != LZMA_OK
			|| lzma_index_stream_padding(index, padding) != LZMA_OK)
		message_bug();

	// lzma_index_cat refuses a combined uncompressed size beyond the VLI
	// range; catch it here, at the stream that causes it.
	const lzma_vli uncompressed = lzma_index_uncompressed_size(index);
	if (uncompressed > LZMA_VLI_MAX - scan->uncompressed)
		return report_corrupt(scan->src);

	push_index(scan, index, uncompressed, padding);
	if (scan->rows)
		take_rows(scan, index);
	scan->pos = stream_start;
	return false;
}

/// Joins the indexes of the scan in file order into `*combined`.
bool join_indexes(index_scan* scan, lzma_index** combined)
{
	// The first stream of the file was scanned last; append the others in
	// file order, each a single stream.
	size_t next = scan->count;
	*combined = scan->indexes[--next];
	while (next > 0) {
		const lzma_ret ret = lzma_index_cat(*combined, scan->indexes[next - 1],
				&scan->arena->allocator);
		if (ret != LZMA_OK)
			return report(scan->src, ret);
		--next;
	}
	return false;
}

// ---- Block details -------------------------------------------------------

size_t add_text(list_found* found, const char* text)
{
	const size_t size = strlen(text) + 1;
	if (found->text_allocated - found->text_size < size) {
		size_t allocated = found->text_allocated == 0 ? 4096 : 2 * found->text_allocated;
		while (allocated - found->text_size < size)
			allocated *= 2;
		found->text = static_cast<char*>(xrealloc(found->text, allocated));
		found->text_allocated = allocated;
	}
	const size_t offset = found->text_size;
	memcpy(found->text + offset, text, size);
	found->text_size += size;
	return offset;
}

/// Offset of the filter text of a block; blocks usually share one chain,
/// so a text equal to the previous block's is kept once.
size_t add_filter_text(list_found* found, const char* text)
{
	if (found->block_count > 0) {
		const size_t last = found->blocks[found->block_count - 1].filter_text;
		if (strcmp(found->text + last, text) == 0)
			return last;
	}
	return add_text(found, text);
}

/// State of the scan over the blocks of one file.
struct block_scan {
	reader in;
	/// The filter flags of the last header whose chain was described, and
	/// the block that holds the description: blocks usually share one
	/// chain, and describing it costs more than decoding the header.
	uint8_t filters[LZMA_BLOCK_HEADER_SIZE_MAX];
	size_t filters_size;
	const list_block* described;
};

/// The filter flags of a decoded header, the bytes between the sizes and
/// the CRC32; false when they cannot be found.
bool filter_flags(const uint8_t* buf, uint32_t header_size, size_t* start)
{
	// The compressed size, then the uncompressed size, when stored.
	constexpr uint8_t size_flags[] = { 0x40, 0x80 };
	size_t pos = 2;
	for (const uint8_t size_flag : size_flags) {
		lzma_vli value;
		if ((buf[1] & size_flag) != 0
				&& lzma_vli_decode(&value, nullptr, buf, &pos, header_size - 4) != LZMA_OK)
			return false;
	}
	*start = pos;
	return true;
}

/// Describes the filter chain of a block: its memory usage and its text.
bool describe_filters(list_found* found, block_scan* scan, const uint8_t* buf,
		const lzma_block* header, list_block* block)
{
	size_t start;
	const bool keyed = filter_flags(buf, header->header_size, &start);
	const size_t size = keyed ? header->header_size - 4 - start : 0;
	if (keyed && scan->described != nullptr && size == scan->filters_size
			&& memcmp(buf + start, scan->filters, size) == 0) {
		block->decoder_memusage = scan->described->decoder_memusage;
		block->filter_text = scan->described->filter_text;
		return false;
	}

	block->decoder_memusage = lzma_raw_decoder_memusage(header->filters);
	// The header decoder checks each filter but not the chain: one that no
	// decoder accepts (a lone delta filter, say) has no memory usage, and
	// the block could not be decompressed.
	if (block->decoder_memusage == UINT64_MAX)
		return true;
	char filter_text[512];
	message_filters_to_str(filter_text, header->filters, false);
	block->filter_text = add_filter_text(found, filter_text);
	scan->described = nullptr;
	if (keyed) {
		memcpy(scan->filters, buf + start, size);
		scan->filters_size = size;
		scan->described = block;
	}
	return false;
}

/// Fills `block` from the decoded header at `buf`; frees the filter options.
bool block_figures(list_found* found, block_scan* scan, const uint8_t* buf, lzma_block* header,
		list_block* block)
{
	const bool has_compressed = header->compressed_size != LZMA_VLI_UNKNOWN;
	const bool has_uncompressed = header->uncompressed_size != LZMA_VLI_UNKNOWN;
	block->size_flags[0] = has_compressed ? 'c' : '-';
	block->size_flags[1] = has_uncompressed ? 'u' : '-';
	block->size_flags[2] = '\0';
	if (!has_compressed || !has_uncompressed)
		found->sizes_in_headers = false;

	lzma_ret ret = lzma_block_compressed_size(header, block->unpadded_size);
	switch (ret) {
	case LZMA_OK:
		block->header_size = header->header_size;
		block->compressed_size = header->compressed_size;
		if (describe_filters(found, scan, buf, header, block))
			ret = LZMA_OPTIONS_ERROR;
		else if (block->decoder_memusage > found->memory_needed)
			found->memory_needed = block->decoder_memusage;
		break;
	case LZMA_DATA_ERROR:
		break;
	default:
		message_bug();
	}

	// liblzma allocated the options with its default allocator.
	container_filters_free(header->filters);

	return ret == LZMA_OK ? false : report(scan->in.src, ret);
}

bool parse_block_header(list_found* found, block_scan* scan, list_block* block)
{
	reader* in = &scan->in;
	const list_source* src = in->src;
	const lzma_check check = block->check;
	const uint32_t check_size = lzma_check_size(check);

	// The index may claim a block no larger than its check: there is no
	// room for a header then, and the size below would wrap around.
	if (block->total_size <= check_size)
		return report_corrupt(src);

	const lzma_vli available = block->total_size - check_size;
	const size_t size = available < LZMA_BLOCK_HEADER_SIZE_MAX ? available
								   : LZMA_BLOCK_HEADER_SIZE_MAX;
	const uint8_t* buf = fetch(in, block->compressed_offset, size);
	if (buf == nullptr)
		return true;

	// A zero byte marks an index, not a block header.
	const uint32_t header_size = container_block_header_size(buf[0]);
	if (header_size == 0 || header_size > size)
		return report_corrupt(src);

	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block header;
	switch (container_block_header_decode(buf, header_size, 0, check, &header, filters)) {
	case LZMA_OK:
		break;
	case LZMA_OPTIONS_ERROR:
		return report(src, LZMA_OPTIONS_ERROR);
	case LZMA_DATA_ERROR:
		return report_corrupt(src);
	default:
		message_bug();
	}
	return block_figures(found, scan, buf, &header, block);
}

bool parse_check_value(list_found* found, reader* in, list_block* block)
{
	const lzma_check check = block->check;
	if (check == LZMA_CHECK_NONE) {
		block->check_value = add_text(found, "---");
		return false;
	}

	// The header was accepted, so the block holds more than its check.
	const uint32_t size = lzma_check_size(check);
	const uint8_t* buf = fetch(in, block->compressed_offset + block->total_size - size, size);
	if (buf == nullptr)
		return true;

	// CRC32 and CRC64 are shown as the numbers that they are, not in the
	// byte order on disk.
	static constexpr char hex[] = "0123456789abcdef";
	char text[2 * LZMA_CHECK_SIZE_MAX + 1];
	const bool number = size == 4 || size == 8;
	for (uint32_t i = 0; i < size; ++i) {
		const uint8_t byte = buf[number ? size - 1 - i : i];
		text[2 * i] = hex[byte >> 4];
		text[2 * i + 1] = hex[byte & 15];
	}
	text[2 * size] = '\0';
	block->check_value = add_text(found, text);
	return false;
}

bool span_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	if (pos > src->size || size > src->size - pos) {
		if (!src->quiet)
			message_error(_("%s: Unexpected end of file"), src->name);
		return false;
	}
	memcpy(buf, static_cast<const uint8_t*>(src->context) + pos, size);
	return true;
}

} // namespace

list_source list_source_span(const char* name, const uint8_t* data, size_t size)
{
	return list_source { name, size, span_read, const_cast<uint8_t*>(data), false };
}

list_found list_found_init()
{
	list_found found = {};
	found.sizes_in_headers = true;
	return found;
}

void list_found_end(list_found* found)
{
	// The index and the rows live in the arena.
	arena_release(found->arena);
	free(found->text);
	*found = list_found_init();
}

bool list_scan_indexes(list_found* found, const list_source* src, uint64_t memlimit, bool rows)
{
	if (src->size == 0) {
		if (!src->quiet)
			message_error(_("%s: File is empty"), src->name);
		return false;
	}
	if (src->size < 2 * stream_header_size) {
		if (!src->quiet)
			message_error(_("%s: Too small to be a valid .qk file"), src->name);
		return false;
	}

	arena_guard arena(arena_new());
	index_scan scan = {};
	scan.src = src;
	scan.arena = arena.arena;
	scan.in = reader_init(src, true);
	scan.strm = LZMA_STREAM_INIT;
	scan.strm.allocator = &scan.arena->allocator;
	scan.memlimit = memlimit;
	scan.pos = src->size;
	scan.rows = rows;

	bool failed = false;
	while (scan.pos > 0 && !failed)
		failed = parse_stream(&scan);
	lzma_end(&scan.strm);

	lzma_index* combined = nullptr;
	if (!failed)
		failed = join_indexes(&scan, &combined);
	free(scan.indexes);
	if (failed)
		return false;
	if (rows) {
		put_rows_in_file_order(&scan);
		found->streams = scan.stream_rows;
		found->stream_count = scan.stream_rows_count;
		found->blocks = scan.block_rows;
		found->blocks_collected = scan.block_rows_count;
	}
	found->arena = arena.keep();
	found->index = combined;
	found->padding_total = scan.padding_total;
	return true;
}

bool list_scan_blocks(list_found* found, const list_source* src, bool headers)
{
	if (found->stream_count != lzma_index_stream_count(found->index))
		message_bug();
	found->block_headers = headers;
	found->block_count = found->blocks_collected;
	if (!headers)
		return true;

	block_scan scan;
	scan.in = reader_init(src, false);
	scan.filters_size = 0;
	scan.described = nullptr;
	// The blocks count as they are read: a filter text is kept once for
	// a run of blocks that share it.
	found->block_count = 0;
	while (found->block_count < found->blocks_collected) {
		list_block* block = &found->blocks[found->block_count];
		if (parse_block_header(found, &scan, block) || parse_check_value(found, &scan.in, block))
			return false;
		++found->block_count;
	}
	return true;
}
