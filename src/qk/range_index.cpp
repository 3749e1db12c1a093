// SPDX-License-Identifier: MIT
// The index path of --range: a seekable .qk file whose indexes parse is
// read through them, the headers of the earlier blocks held against the
// index's sizes, and only the blocks that cover the range are decoded, in
// order in this thread or by block_pool's threads within the memory limit,
// each verified before its part of the range goes out in order through
// range.cpp's output. Every other file is decoded from the start, through
// the per-file record in range.cpp.
#include "qk/range.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/portkit.hpp"
#include "qk/block.hpp"
#include "qk/container.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/range_internal.hpp"
#include "qk/signals.hpp"
#include "qk/util_text.hpp"

using range_detail::hold_max;
using range_detail::put_out;

namespace {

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
