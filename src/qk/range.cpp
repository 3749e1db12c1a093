// SPDX-License-Identifier: MIT
#include "qk/range.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/portkit.hpp"
#include "qk/block.hpp"
#include "qk/container.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/util.hpp"
#include "qk/util_text.hpp"

namespace {

/// A block's slice longer than this is not held for verification: it goes
/// out as it is decoded, as plain decompression writes, and a fault found
/// at the block's end is reported then.
const size_t hold_max = block_hold_max(0);

[[noreturn]] void not_a_range(const char* text)
{
	message_fatal(_("--range=%s: Not a range (BEGIN-END, BEGIN,SIZE or BEGIN-)"), text);
}

/// A number of the range, which must start with a digit.
uint64_t range_number(const char* whole, const char* start, size_t length)
{
	if (length == 0 || *start < '0' || *start > '9')
		not_a_range(whole);
	char buf[64];
	if (length >= sizeof(buf) || memchr(start, '-', length) != nullptr
			|| memchr(start, ',', length) != nullptr)
		not_a_range(whole);
	memcpy(buf, start, length);
	buf[length] = '\0';
	return str_to_uint64("range", buf, 0, UINT64_MAX);
}

// ---- Output ---------------------------------------------------------------

/// A write that failed has been reported: nothing more goes out.
bool written_or_failed(range_file* file, bool ok)
{
	if (!ok)
		file->write_failed = true;
	return ok;
}

/// Writes `size` bytes of the range; sparse output gets its writes in whole
/// blocks counted from the start of the output.
bool put_out(data_sink* out, range_file* file, const uint8_t* data, size_t size)
{
	file->written += size;
	file->progress.out = file->written;
	file->progress.done = file->written;
	if (file->settings.testing || size == 0)
		return true;
	if (!out->whole_blocks)
		return written_or_failed(file, out->write(out, data, size));

	if (file->staged > 0) {
		const size_t take = IO_BLOCK_SIZE - file->staged < size ? IO_BLOCK_SIZE - file->staged
									: size;
		memcpy(file->stage + file->staged, data, take);
		file->staged += take;
		data += take;
		size -= take;
		if (file->staged < IO_BLOCK_SIZE)
			return true;
		file->staged = 0;
		if (!written_or_failed(file, out->write(out, file->stage, IO_BLOCK_SIZE)))
			return false;
	}
	const size_t whole = size / IO_BLOCK_SIZE * IO_BLOCK_SIZE;
	if (whole > 0 && !written_or_failed(file, out->write(out, data, whole)))
		return false;
	memcpy(file->stage, data + whole, size - whole);
	file->staged = size - whole;
	return true;
}

// ---- The index path ---------------------------------------------------------

/// The part of block `b` that the range `r` keeps, in the block's own
/// offsets.
void slice_of(const range_request& r, const list_block& b, uint64_t* keep_begin,
		uint64_t* keep_end)
{
	const uint64_t start = b.uncompressed_offset;
	const uint64_t stop = start + b.uncompressed_size;
	const uint64_t from = r.begin > start ? r.begin : start;
	const uint64_t to = r.end < stop ? r.end : stop;
	*keep_begin = from - start;
	*keep_end = to > from ? to - start : from - start;
}

block_expect expect_of(const list_block& b, const range_settings* settings)
{
	return block_expect { b.check, b.unpadded_size, b.uncompressed_size,
		hardware_memlimit_get(MODE_DECOMPRESS), settings->ignore_check };
}

/// Reports the fault of a block as plain decompression reports the same
/// damage.
void report_fault(const char* name, const block_result& result)
{
	switch (result.fault) {
	case block_fault::none:
	case block_fault::sink:
	case block_fault::stopped:
		return;
	case block_fault::read_error:
		message_error(_("%s: Read error: %s"), name,
				strerror(result.read_errno != 0 ? result.read_errno : EIO));
		return;
	default:
		break;
	}
	message_error("%s: %s", name, message_strm(block_fault_ret(result.fault)));
	if (result.fault == block_fault::memory_limit)
		message_mem_needed(V_ERROR, result.memory_needed, hardware_memlimit_get(MODE_DECOMPRESS));
}

/// The warning of plain decompression for a check this build cannot
/// compute, once per file.
void warn_unverified(const char* name, bool* warned)
{
	if (*warned)
		return;
	*warned = true;
	message_warning("%s: %s", name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

/// What the single thread's sink needs.
struct direct_sink {
	data_sink* out;
	range_file* file;
	bool failed;
};

bool direct_write(void* context, const uint8_t* data, size_t size, uint64_t, bool)
{
	direct_sink* d = static_cast<direct_sink*>(context);
	if (!put_out(d->out, d->file, data, size)) {
		d->failed = true;
		return false;
	}
	message_progress_update();
	return true;
}

bool direct_poll(void*)
{
	message_progress_update();
	return user_abort != 0;
}

/// The covering blocks one after the other in this thread.
bool decode_in_order(data_sink* out, range_file* file, const list_source* src,
		const list_block* blocks, size_t count, const range_settings* settings)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	direct_sink d { out, file, false };
	bool warned = false;
	bool ok = true;
	for (size_t i = 0; i < count && ok && !user_abort; ++i) {
		const list_block& b = blocks[i];
		block_sink sink { settings->testing ? nullptr : direct_write, &d, 0, 0, hold_max,
			direct_poll };
		slice_of(settings->request, b, &sink.keep_begin, &sink.keep_end);
		const block_expect expect = expect_of(b, settings);
		block_result result;
		ok = block_decode(src, b.compressed_offset, &expect, &sink, &strm, &result);
		if (!ok)
			report_fault(src->name, result);
		else if (result.check_unsupported)
			warn_unverified(src->name, &warned);
		if (ok && settings->testing)
			ok = put_out(out, file, nullptr, static_cast<size_t>(sink.keep_end - sink.keep_begin));
		message_progress_update();
	}
	lzma_end(&strm);
	return ok && !user_abort;
}

/// What the pool's threads need to plan block i.
struct pool_plan {
	const list_block* blocks;
	const range_settings* settings;
};

void plan_block(void* context, size_t i, block_pool_block* block)
{
	const pool_plan* plan = static_cast<const pool_plan*>(context);
	const list_block& b = plan->blocks[i];
	block->offset = b.compressed_offset;
	block->expect = expect_of(b, plan->settings);
	slice_of(plan->settings->request, b, &block->keep_begin, &block->keep_end);
	block->in_turn = false;
}

/// The writing thread looks at interrupts and the progress line while it
/// waits for a block.
bool waiting(void*)
{
	message_progress_update();
	return user_abort != 0;
}

/// The covering blocks decoded by `threads` threads and written in order,
/// each once it has verified.
bool decode_in_parallel(data_sink* out, range_file* file, const list_source* src,
		const list_block* blocks, size_t count, const range_settings* settings, uint32_t threads)
{
	pool_plan plan { blocks, settings };
	const block_pool_setup setup { src, count, plan_block, nullptr, &plan, threads, hold_max,
		!settings->testing };
	block_pool* pool = block_pool_start(&setup);
	if (pool == nullptr)
		return decode_in_order(out, file, src, blocks, count, settings);

	bool warned = false;
	bool ok = true;
	for (size_t i = 0; i < count && ok; ++i) {
		block_pool_done j;
		if (!block_pool_take(pool, i, &j, waiting, nullptr) || user_abort) {
			ok = false;
			break;
		}
		if (!j.ok) {
			report_fault(src->name, j.result);
			ok = false;
			break;
		}
		if (j.result.check_unsupported)
			warn_unverified(src->name, &warned);
		uint64_t keep_begin;
		uint64_t keep_end;
		slice_of(settings->request, blocks[i], &keep_begin, &keep_end);
		ok = settings->testing
				? put_out(out, file, nullptr, static_cast<size_t>(keep_end - keep_begin))
				: put_out(out, file, j.data.data(), j.data.size());
		message_progress_update();
	}
	(void)block_pool_end(pool);
	return ok && !user_abort;
}

/// The file's source with the bytes that its reads have brought, which are
/// the bytes read of the progress figures; the threads share it.
struct counting_source {
	list_source inner;
	std::atomic<uint64_t> read { 0 };
};

bool counting_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	counting_source* c = static_cast<counting_source*>(src->context);
	if (!c->inner.read(&c->inner, buf, size, pos))
		return false;
	c->read.fetch_add(size, std::memory_order_relaxed);
	return true;
}

/// The source of the range being decoded, for the progress figures.
const counting_source* counting_now = nullptr;

void refresh_read(progress_counts* counts)
{
	if (counting_now != nullptr)
		counts->in = counting_now->read.load(std::memory_order_relaxed);
}

/// The most memory one thread's decoder takes for the covering blocks:
/// the largest filter chain's, with block_decode's own buffers for input
/// and for the bytes outside the slice.
uint64_t decoder_memory(const list_source* src, const list_block* blocks, size_t count)
{
	uint64_t most = 0;
	for (size_t i = 0; i < count; ++i) {
		lzma_filter filters[LZMA_FILTERS_MAX + 1];
		lzma_block block;
		block_result result {};
		// A header that cannot be read fails its block when decoded.
		if (!block_header_read(src, blocks[i].compressed_offset, blocks[i].check, &block,
				    filters, &result))
			continue;
		const uint64_t need = lzma_raw_decoder_memusage(filters);
		for (size_t f = 0; filters[f].id != LZMA_VLI_UNKNOWN; ++f)
			free(filters[f].options);
		if (need != UINT64_MAX && need > most)
			most = need;
	}
	return most + (320 << 10);
}

/// Threads for `count` blocks whose held parts reach `largest` bytes and
/// whose decoders take `decoder` bytes each: the decoders and the blocks
/// that the threads hold at once stay within the memory limit of
/// decompression, or a quarter of the memory without one.
uint32_t fit_threads(uint32_t threads, size_t count, uint64_t largest, uint64_t decoder)
{
	if (threads > count)
		threads = static_cast<uint32_t>(count);
	const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
	const uint64_t budget = limit != UINT64_MAX ? limit : hardware_physmem() / 4;
	// The ring holds two finished blocks a thread; a thread still decoding
	// holds its part in a buffer that grows by doubling (up to twice the
	// part) and copies it out when the block has verified, so at worst a
	// thread has four parts in hand, and its decoder. The writer holds one
	// part more.
	const uint64_t part = largest > 0 ? largest : 1;
	const uint64_t room = budget > part ? budget - part : 0;
	const uint64_t each = part <= (UINT64_MAX - decoder) / 4 ? 4 * part + decoder : UINT64_MAX;
	const uint64_t fit = room / each;
	if (fit < threads)
		threads = fit > 1 ? static_cast<uint32_t>(fit) : 1;
	return threads;
}

/// The header at `offset` is whole and its CRC32 holds (a first byte of
/// zero is no header at all).
bool header_crc_holds(const list_source* src, uint64_t offset)
{
	uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
	if (offset >= src->size || !src->read(src, buf, 1, offset))
		return false;
	const uint32_t size = container_block_header_size(buf[0]);
	if (size == 0 || size > src->size - offset || !src->read(src, buf + 1, size - 1, offset + 1))
		return false;
	return container_block_header_crc(buf, size);
}

/// The covering blocks are verified whole, but where their bytes belong
/// rests on the sizes that the index gives every block before them. An
/// index can parse and still lie about those sizes (its CRC holds for a
/// crafted one), and the bytes would then go out at the wrong place: so an
/// earlier block whose header states its sizes must state the index's.
/// A header that states none, or that fails its own CRC32, leaves the
/// index's word, which only decoding that block could check. False when a
/// header that holds disagrees (or cannot be read).
bool earlier_blocks_agree(const list_source* src, const list_block* blocks, size_t count)
{
	for (size_t i = 0; i < count && !user_abort; ++i) {
		const list_block& b = blocks[i];
		lzma_filter filters[LZMA_FILTERS_MAX + 1];
		lzma_block block;
		block_result result {};
		if (!block_header_read(src, b.compressed_offset, b.check, &block, filters, &result)) {
			// A chain we cannot read says no sizes to hold against the index.
			if (result.fault == block_fault::unsupported_header
					|| result.fault == block_fault::no_memory)
				continue;
			// Nor does a damaged header: it states nothing.
			if (result.fault == block_fault::corrupt && !header_crc_holds(src, b.compressed_offset))
				continue;
			return false;
		}
		container_filters_free(filters);
		if ((block.uncompressed_size != LZMA_VLI_UNKNOWN
				    && block.uncompressed_size != b.uncompressed_size)
				|| (block.compressed_size != LZMA_VLI_UNKNOWN
						&& lzma_block_unpadded_size(&block) != b.unpadded_size))
			return false;
	}
	return true;
}

// ---- Decoded from the start -------------------------------------------------

/// What the watcher expects next in the compressed bytes.
enum watch_phase {
	WATCH_STREAM_HEADER,
	WATCH_BLOCK_START,
	WATCH_BLOCK_HEADER,
	WATCH_SKIP,
	WATCH_CHUNK_START,
	WATCH_CHUNK_HEADER,
	WATCH_CHECK,
	WATCH_INDEX,
	WATCH_PADDING,
	/// Bytes that are no .qk stream: the ends of the blocks from here on
	/// are not known.
	WATCH_LOST,
};

/// Takes bytes into the watcher's buffer up to `need`; true once it holds
/// them all.
bool watch_collect(range_watch* w, const uint8_t** data, size_t* size)
{
	const size_t take = w->need - w->have < *size ? w->need - w->have : *size;
	memcpy(w->buf + w->have, *data, take);
	w->have += take;
	w->seen += take;
	*data += take;
	*size -= take;
	return w->have == w->need;
}

/// The block holds `uncompressed` bytes and `data_size` bytes of data, of
/// which `data_left` are still to pass, then its padding and its check.
void watch_block_end(range_watch* w, uint64_t data_size, uint64_t data_left, uint64_t uncompressed)
{
	w->next_start += uncompressed;
	w->skip = data_left + (data_size + 3) / 4 * 4 - data_size;
	w->have = 0;
	w->need = lzma_check_size(w->check);
	range_watch::block_end& e = w->ends.back();
	e.uncompressed = w->next_start;
	e.compressed = w->seen + w->skip + w->need;
	w->phase = WATCH_SKIP;
	w->after_skip = WATCH_CHECK;
}

/// The check of the block, whole: kept where it can be summed.
void watch_check(range_watch* w)
{
	w->phase = WATCH_BLOCK_START;
	// Its block cannot have verified before its check was read.
	if (w->ends.empty())
		return;
	range_watch::block_end& e = w->ends.back();
	e.stored_read = true;
	e.stored = 0;
	if (e.check == LZMA_CHECK_CRC32 || e.check == LZMA_CHECK_CRC64)
		for (size_t i = w->need; i-- > 0;)
			e.stored = e.stored << 8 | w->buf[i];
}

/// A whole block header: where the block ends, from its sizes, or from the
/// chunks of its data when it states none.
void watch_block_header(range_watch* w)
{
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block {};
	block.version = 1;
	block.header_size = static_cast<uint32_t>(w->have);
	block.check = w->check;
	block.filters = filters;
	if (lzma_block_header_decode(&block, nullptr, w->buf) != LZMA_OK) {
		w->phase = WATCH_LOST;
		return;
	}
	size_t last = 0;
	for (size_t f = 0; filters[f].id != LZMA_VLI_UNKNOWN; ++f) {
		free(filters[f].options);
		last = f;
	}
	const bool sized = block.compressed_size != LZMA_VLI_UNKNOWN
			&& block.uncompressed_size != LZMA_VLI_UNKNOWN;
	w->ends.push_back({ w->next_start, UINT64_MAX, UINT64_MAX, sized, w->check, false, 0, false, 0 });
	if (sized) {
		watch_block_end(w, block.compressed_size, block.compressed_size, block.uncompressed_size);
		return;
	}
	// LZMA2 writes the data, in chunks whose headers give their sizes; the
	// filters before it keep the size.
	if (filters[last].id != LZMA_FILTER_LZMA2) {
		w->phase = WATCH_LOST;
		return;
	}
	w->data_size = 0;
	w->data_uncompressed = 0;
	w->phase = WATCH_CHUNK_START;
}

/// The control byte of an LZMA2 chunk: the end of the data, or how long
/// the chunk's header is.
void watch_chunk_start(range_watch* w, uint8_t control)
{
	++w->data_size;
	if (control == 0) {
		watch_block_end(w, w->data_size, 0, w->data_uncompressed);
		return;
	}
	if (control >= 3 && control < 0x80) {
		w->phase = WATCH_LOST;
		return;
	}
	w->buf[0] = control;
	w->have = 1;
	// Stored chunks have a size of two bytes; LZMA chunks two sizes and,
	// from 0xC0 on, the properties.
	w->need = control < 0x80 ? 3 : control >= 0xC0 ? 6
						       : 5;
	w->phase = WATCH_CHUNK_HEADER;
}

/// A whole chunk header: its data is passed over.
void watch_chunk_header(range_watch* w)
{
	const uint8_t* h = w->buf;
	uint64_t uncompressed = (static_cast<uint64_t>(h[1]) << 8 | h[2]) + 1;
	uint64_t compressed = uncompressed;
	if (h[0] >= 0x80) {
		uncompressed += static_cast<uint64_t>(h[0] & 0x1F) << 16;
		compressed = (static_cast<uint64_t>(h[3]) << 8 | h[4]) + 1;
	}
	w->data_uncompressed += uncompressed;
	w->data_size += w->need - 1 + compressed;
	w->skip = compressed;
	w->phase = WATCH_SKIP;
	w->after_skip = WATCH_CHUNK_START;
}

/// One byte of an index: the count of records, then two numbers a record,
/// then its padding, its CRC32 and the stream footer are passed over.
void watch_index_byte(range_watch* w, uint8_t byte)
{
	++w->index_bytes;
	// A number ends at its first byte without the high bit.
	const bool number_ends = (byte & 0x80) == 0;
	if (w->numbers_left == UINT64_MAX) {
		// The count of records, at most nine bytes long.
		if (w->number_shift > 56) {
			w->phase = WATCH_LOST;
			return;
		}
		w->number |= static_cast<uint64_t>(byte & 0x7F) << w->number_shift;
		w->number_shift += 7;
		if (!number_ends)
			return;
		if (w->number >= UINT64_MAX / 2) {
			w->phase = WATCH_LOST;
			return;
		}
		w->numbers_left = 2 * w->number;
	} else if (number_ends) {
		--w->numbers_left;
	}
	if (!number_ends || w->numbers_left > 0)
		return;
	w->skip = (4 - w->index_bytes % 4) % 4 + 4 + LZMA_STREAM_HEADER_SIZE;
	w->phase = WATCH_SKIP;
	w->after_skip = WATCH_PADDING;
}

void watch(range_watch* w, const uint8_t* data, size_t size)
{
	while (size > 0) {
		switch (w->phase) {
		case WATCH_STREAM_HEADER: {
			if (!watch_collect(w, &data, &size))
				break;
			lzma_stream_flags flags;
			if (lzma_stream_header_decode(&flags, w->buf) != LZMA_OK) {
				w->phase = WATCH_LOST;
				break;
			}
			w->check = flags.check;
			w->phase = WATCH_BLOCK_START;
			break;
		}
		case WATCH_BLOCK_START:
			if (*data == 0) {
				// The index.
				++data;
				--size;
				++w->seen;
				w->index_bytes = 1;
				w->numbers_left = UINT64_MAX;
				w->number = 0;
				w->number_shift = 0;
				w->phase = WATCH_INDEX;
				break;
			}
			w->have = 0;
			w->need = lzma_block_header_size_decode(*data);
			w->phase = WATCH_BLOCK_HEADER;
			break;
		case WATCH_BLOCK_HEADER:
			if (watch_collect(w, &data, &size))
				watch_block_header(w);
			break;
		case WATCH_SKIP: {
			const uint64_t pass = w->skip < size ? w->skip : size;
			w->skip -= pass;
			w->seen += pass;
			data += pass;
			size -= static_cast<size_t>(pass);
			if (w->skip == 0)
				w->phase = w->after_skip;
			break;
		}
		case WATCH_CHUNK_START:
		case WATCH_INDEX: {
			// Read a byte at a time.
			const uint8_t byte = *data++;
			--size;
			++w->seen;
			if (w->phase == WATCH_CHUNK_START)
				watch_chunk_start(w, byte);
			else
				watch_index_byte(w, byte);
			break;
		}
		case WATCH_CHUNK_HEADER:
			if (watch_collect(w, &data, &size))
				watch_chunk_header(w);
			break;
		case WATCH_CHECK:
			if (watch_collect(w, &data, &size))
				watch_check(w);
			break;
		case WATCH_PADDING:
			// Stream padding, then the next stream's header.
			if (*data == 0) {
				++data;
				--size;
				++w->seen;
				break;
			}
			w->have = 0;
			w->need = LZMA_STREAM_HEADER_SIZE;
			w->phase = WATCH_STREAM_HEADER;
			break;
		default:
			return;
		}
	}
}

/// The blocks before `upto` have verified; the next block is held again.
void verified_upto(range_file* file, size_t upto)
{
	range_watch& w = file->watch;
	if (upto <= w.ends_head)
		return;
	file->verified = w.ends[upto - 1].uncompressed;
	w.ends_head = upto;
	file->streaming = false;
	// The blocks both verified and summed are dropped now and then, so
	// that a file of many small blocks does not keep them all.
	const size_t done = w.ends_head < w.sum_head ? w.ends_head : w.sum_head;
	if (done == w.ends.size() || (done >= 1024 && done >= w.ends.size() / 2)) {
		w.ends.erase(w.ends.begin(), w.ends.begin() + static_cast<std::ptrdiff_t>(done));
		w.ends_head -= done;
		w.sum_head -= done;
	}
}

/// With threads, the decoded bytes of a block are summed when it has a
/// CRC and holds part of the range (only those bytes are held).
bool summed_block(const range_file* file, const range_watch::block_end& e)
{
	return file->threaded && (e.check == LZMA_CHECK_CRC32 || e.check == LZMA_CHECK_CRC64)
			&& e.start < file->settings.request.end
			&& e.uncompressed > file->settings.request.begin;
}

/// The blocks whose CRC of their decoded bytes matches the stored check
/// have verified, in order: those bytes are the ones the encoder summed,
/// whatever happens to the blocks after them.
void settle(range_file* file)
{
	range_watch& w = file->watch;
	size_t upto = w.ends_head;
	while (upto < w.ends.size() && w.ends[upto].summed && w.ends[upto].stored_read
			&& w.ends[upto].sum == w.ends[upto].stored)
		++upto;
	verified_upto(file, upto);
}

/// The decoded bytes have come out up to `at`: the blocks that end there
/// are summed, and every block that ends at or before `at` while a byte
/// follows has verified (liblzma gives no byte of a block before the one
/// before it has passed its check, with threads too).
void advance_verified(range_file* file, uint64_t at, bool byte_follows)
{
	range_watch& w = file->watch;
	for (; w.sum_head < w.ends.size() && w.ends[w.sum_head].uncompressed <= at; ++w.sum_head) {
		range_watch::block_end& e = w.ends[w.sum_head];
		e.summed = summed_block(file, e) && e.uncompressed == at;
		e.sum = w.running;
		w.running = 0;
	}
	size_t upto = w.ends_head;
	while (byte_follows && upto < w.ends.size() && w.ends[upto].uncompressed <= at)
		++upto;
	verified_upto(file, upto);
	settle(file);
}

/// Puts out the held bytes that have verified.
bool release(data_sink* out, range_file* file)
{
	if (file->held_size == 0 || file->verified <= file->held_from)
		return true;
	const uint64_t over = file->verified - file->held_from;
	const size_t n = over < file->held_size ? static_cast<size_t>(over) : file->held_size;
	const bool ok = put_out(out, file, file->held.data(), n);
	if (!file->settings.testing)
		file->held.erase(file->held.begin(), file->held.begin() + static_cast<std::ptrdiff_t>(n));
	file->held_size -= n;
	file->held_from += n;
	return ok;
}

/// What a range decoded from the start holds at most: a block's part up to
/// the hold, within half the memory limit of decompression (the decoder's
/// threads leave it room).
size_t hold_room()
{
	const uint64_t half = hardware_memlimit_get(MODE_DECOMPRESS) / 2;
	return half < hold_max ? static_cast<size_t>(half) : hold_max;
}

/// Holds `size` bytes of the range at `offset` until they verify; a
/// block's part too long for the hold goes out as it is decoded.
bool hold(data_sink* out, range_file* file, const uint8_t* data, size_t size, uint64_t offset)
{
	if (size == 0)
		return true;
	if (file->copy || file->streaming)
		return put_out(out, file, data, size);
	const size_t room = hold_room();
	if (file->held_size + size > room) {
		file->streaming = true;
		const bool ok = put_out(out, file, file->held.data(), file->held_size);
		file->held.clear();
		file->held_size = 0;
		return ok && put_out(out, file, data, size);
	}
	if (file->held_size == 0)
		file->held_from = offset;
	if (!file->settings.testing) {
		// Grown by doubling, but never past the room.
		const size_t need = file->held_size + size;
		if (file->held.capacity() < need) {
			size_t grown = 2 * file->held.capacity();
			grown = grown < need ? need : grown > room ? room
								   : grown;
			file->held.reserve(grown);
		}
		file->held.insert(file->held.end(), data, data + size);
	}
	file->held_size += size;
	return true;
}

/// `indexed`: the format may have an index (.qk, or not known).
range_outcome fallback(const data_source* in, bool indexed)
{
	if (!indexed)
		message(V_VERBOSE, _("%s: The format has no index: decoding from the start to reach the range"),
				in->name);
	else if (in->name == stdin_filename && in->size == UINT64_MAX)
		message(V_VERBOSE,
				_("%s: Standard input cannot seek: decoding from the start to reach the "
				  "range"),
				in->name);
	else
		message(V_VERBOSE, _("%s: No usable index: decoding from the start to reach the range"),
				in->name);
	return RANGE_FALLBACK;
}

/// Which of the file's `total` blocks the range reads, counted from 1.
void say_blocks(const char* name, size_t first, size_t count, size_t total)
{
	if (count == 0)
		message(V_VERBOSE, _("%s: Reading the range through the index: no block of %s"),
				name, uint64_to_str(total, 0));
	else if (count == 1)
		message(V_VERBOSE, _("%s: Reading the range through the index: block %s of %s"),
				name, uint64_to_str(first + 1, 0), uint64_to_str(total, 1));
	else
		message(V_VERBOSE, _("%s: Reading the range through the index: blocks %s-%s of %s"),
				name, uint64_to_str(first + 1, 0),
				uint64_to_str(first + count, 1), uint64_to_str(total, 2));
}

} // namespace

range_request range_parse(const char* text)
{
	const char* dash = strchr(text, '-');
	const char* comma = strchr(text, ',');
	if ((dash == nullptr) == (comma == nullptr))
		not_a_range(text);
	const char* sep = dash != nullptr ? dash : comma;
	const char* rest = sep + 1;
	const uint64_t begin = range_number(text, text, static_cast<size_t>(sep - text));
	uint64_t end = UINT64_MAX;
	if (comma != nullptr) {
		const uint64_t size = range_number(text, rest, strlen(rest));
		if (size > UINT64_MAX - begin)
			message_fatal(_("Value of the option `%s' must be in the range [%llu, %llu]"),
					"range", 0ULL,
					static_cast<unsigned long long>(UINT64_MAX - begin));
		end = begin + size;
	} else if (*rest != '\0') {
		end = range_number(text, rest, strlen(rest));
		if (end < begin)
			message_fatal(_("--range=%s: END is below BEGIN"), text);
	}
	return range_request { begin, end, true };
}

uint64_t range_hold_memory(const range_file* file)
{
	// A test counts the held bytes without keeping them.
	return file->settings.request.given && !file->settings.testing ? hold_room() : 0;
}

void range_file_start(range_file* file, const range_settings* settings)
{
	file->settings = *settings;
	file->pos = 0;
	file->written = 0;
	file->staged = 0;
	file->progress = {};
	file->write_failed = false;
	file->verified = 0;
	file->held.clear();
	file->held_from = 0;
	file->held_size = 0;
	file->streaming = false;
	file->copy = false;
	range_watch& w = file->watch;
	w.phase = WATCH_STREAM_HEADER;
	w.have = 0;
	w.need = LZMA_STREAM_HEADER_SIZE;
	w.skip = 0;
	w.next_start = 0;
	w.seen = 0;
	w.ends.clear();
	w.ends_head = 0;
	// The range's bytes are the measure; from the start, the end of a range
	// to the end is not known.
	file->progress.units = true;
	const range_request& r = settings->request;
	file->progress.of = r.end == UINT64_MAX ? robot_unknown : r.end - r.begin;
	w.sum_head = 0;
	w.running = 0;
	file->threaded = false;
}

range_outcome range_by_index(const data_source* in, data_sink* out, range_file* file)
{
	const range_settings* settings = &file->settings;
	const uint64_t range_begin = settings->request.begin;
	const uint64_t range_end = settings->request.end;
	file->threaded = settings->threads > 1;
	if (settings->format == FORMAT_LZMA || settings->format == FORMAT_RAW)
		return fallback(in, false);
	// Only a regular file read from its start can be read by its index.
	list_source src;
	if (in->bytes_read != 0 || in->whole == nullptr || !in->whole(in, &src))
		return fallback(in, true);
	// Other data (the legacy format, or copied with -f) has no index.
	uint8_t start[LZMA_STREAM_HEADER_SIZE];
	lzma_stream_flags flags;
	if (src.size < sizeof(start)
			|| (src.read(&src, start, sizeof(start), 0)
					&& lzma_stream_header_decode(&flags, start) == LZMA_FORMAT_ERROR))
		return fallback(in, false);
	block_map map;
	if (!block_map_read(&map, &src, hardware_memlimit_get(MODE_DECOMPRESS), true))
		return fallback(in, true);

	// One stream: the range lies within the first.
	if (settings->single_stream) {
		map.found.blocks_collected = map.found.streams[0].block_count;
		map.uncompressed_size = map.found.streams[0].uncompressed_size;
	}
	size_t first;
	size_t last;
	block_cover(&map, range_begin, range_end, &first, &last);
	const list_block* blocks = map.found.blocks + first;
	const size_t count = last - first;
	// A range past the end rests on every block's size, an empty one on
	// none.
	const size_t earlier = count > 0          ? first
			: range_end > range_begin ? map.found.blocks_collected
						  : 0;
	if (!earlier_blocks_agree(&src, map.found.blocks, earlier)) {
		message_error("%s: %s", in->name, message_strm(LZMA_DATA_ERROR));
		block_map_end(&map);
		return RANGE_FAILED;
	}
	say_blocks(in->name, first, count, map.found.blocks_collected);
	message_robot_range(range_begin, range_end == UINT64_MAX ? robot_unknown : range_end, true,
			count);

	if (!settings->testing && out->open != nullptr && !out->open(out)) {
		block_map_end(&map);
		return RANGE_FAILED;
	}

	uint64_t compressed = 0;
	uint64_t largest = 0;
	uint64_t wanted = 0;
	for (size_t i = 0; i < count; ++i) {
		compressed += blocks[i].total_size;
		uint64_t keep_begin;
		uint64_t keep_end;
		slice_of(settings->request, blocks[i], &keep_begin, &keep_end);
		wanted += keep_end - keep_begin;
		if (keep_end - keep_begin > largest)
			largest = keep_end - keep_begin;
	}
	file->progress.total = compressed;
	file->progress.of = wanted;
	counting_source counting;
	counting.inner = src;
	list_source counted = src;
	counted.read = counting_read;
	counted.context = &counting;
	counting_now = &counting;
	message_progress_start(&file->progress, refresh_read);
	message_progress_without_ratio();

	const uint32_t threads = settings->threads > 1 && count > 1
			? fit_threads(settings->threads, count, largest, decoder_memory(&src, blocks, count))
			: 1;
	bool ok = threads > 1 && largest <= hold_max
			? decode_in_parallel(out, file, &counted, blocks, count, settings, threads)
			: decode_in_order(out, file, &counted, blocks, count, settings);
	ok = range_finish(out, file, ok);
	message_progress_end(ok);
	counting_now = nullptr;
	block_map_end(&map);
	return ok ? RANGE_DONE : RANGE_FAILED;
}

void range_record_from_start(const range_file* file)
{
	const range_request& r = file->settings.request;
	message_robot_range(r.begin, r.end == UINT64_MAX ? robot_unknown : r.end, false,
			robot_unknown);
}

bool range_take(data_sink* out, range_file* file, const uint8_t* data, size_t size,
		uint64_t compressed)
{
	const uint64_t range_begin = file->settings.request.begin;
	const uint64_t range_end = file->settings.request.end;
	file->progress.in = compressed;
	uint64_t at = file->pos;
	file->pos += size;
	while (size > 0) {
		advance_verified(file, at, true);
		if (!release(out, file))
			return false;
		// Up to the next end of a block, so that each piece lies in one.
		range_watch& w = file->watch;
		size_t piece = size;
		if (w.sum_head < w.ends.size()) {
			const range_watch::block_end& e = w.ends[w.sum_head];
			if (e.uncompressed - at < piece)
				piece = static_cast<size_t>(e.uncompressed - at);
			if (summed_block(file, e))
				w.running = e.check == LZMA_CHECK_CRC32 ? lzma_crc32(data, piece, static_cast<uint32_t>(w.running))
									: lzma_crc64(data, piece, w.running);
		}
		const uint64_t stop = at + piece;
		if (at < range_end && stop > range_begin) {
			const uint64_t from = at > range_begin ? at : range_begin;
			const uint64_t to = stop < range_end ? stop : range_end;
			if (!hold(out, file, data + (from - at), static_cast<size_t>(to - from), from))
				return false;
		}
		at = stop;
		data += piece;
		size -= piece;
	}
	// Bytes whose block the input has shown verified go out at once.
	advance_verified(file, at, false);
	return release(out, file);
}

void range_copy_only(range_file* file)
{
	file->copy = true;
}

void range_watch_input(range_file* file, const uint8_t* data, size_t size)
{
	watch(&file->watch, data, size);
	// A check read after its block's bytes.
	settle(file);
}

void range_input_taken(range_file* file, uint64_t consumed)
{
	const range_watch& w = file->watch;
	size_t upto = w.ends_head;
	for (size_t i = w.ends_head; i < w.ends.size() && w.ends[i].compressed < consumed; ++i)
		if (!file->threaded || !w.ends[i].sized)
			upto = i + 1;
	verified_upto(file, upto);
}

uint64_t range_left(const range_file* file)
{
	const uint64_t range_begin = file->settings.request.begin;
	const uint64_t range_end = file->settings.request.end;
	if (file->pos < range_end)
		return range_end - file->pos;
	// The range is out; it is done once the block that holds its last
	// byte has verified, which the first byte after that block shows.
	if (file->copy || range_end <= range_begin || file->verified >= range_end)
		return 0;
	const range_watch& w = file->watch;
	for (size_t i = w.ends_head; i < w.ends.size(); ++i)
		if (w.ends[i].uncompressed >= range_end)
			return w.ends[i].uncompressed != UINT64_MAX ? w.ends[i].uncompressed + 1 - file->pos
								    : UINT64_MAX;
	return UINT64_MAX;
}

bool range_finish(data_sink* out, range_file* file, bool decoded_ok)
{
	if (decoded_ok)
		file->verified = UINT64_MAX;
	else
		settle(file);
	if (!file->write_failed && !user_abort && !release(out, file))
		decoded_ok = false;
	file->held.clear();
	file->held_size = 0;
	if (file->staged == 0 || file->settings.testing || file->write_failed || user_abort)
		return decoded_ok && !file->write_failed;
	const size_t staged = file->staged;
	file->staged = 0;
	return written_or_failed(file, out->write(out, file->stage, staged)) && decoded_ok;
}
