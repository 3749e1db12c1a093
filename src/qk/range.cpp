// SPDX-License-Identifier: MIT
// --range's parsing, its output (sparse output in whole blocks), and the
// per-file record that the coder's fallback feeds when a file is decoded
// from the start: the bytes before the range dropped, the range's held
// until their block has verified (the block ends and checks read from the
// input as it is read, with threads the CRC of each block's bytes summed),
// the decoding stopped at the end of the block that holds END. The index
// path is in range_index.cpp.
#include "qk/range.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qk/block.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/range_internal.hpp"
#include "qk/signals.hpp"
#include "qk/util.hpp"

const size_t range_detail::hold_max = block_hold_max(0);

using range_detail::hold_max;
using range_detail::put_out;

namespace {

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

} // namespace

bool range_detail::put_out(data_sink* out, range_file* file, const uint8_t* data, size_t size)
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

namespace {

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
