// SPDX-License-Identifier: MIT
#include "list_walk.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "report.hpp"

namespace bench {

namespace {

// Monotonic, so a change of the system's wall time during a walk does not alter the measured
// seconds.
double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Does no bounds check: callers establish that pos lies inside the file first.
const uint8_t* bytes(const std::string& s, uint64_t pos)
{
	return reinterpret_cast<const uint8_t*>(s.data()) + pos;
}

/// Decodes the stream that ends at *pos (padding included) and moves *pos
/// to its start; null when the stream is broken.
lzma_index* walk_stream(const std::string& file, uint64_t* pos)
{
	uint64_t end = *pos;
	uint64_t padding = 0;
	// Stream padding is whole groups of four zero bytes. A footer ends in nonzero magic bytes, so
	// the loop stops there; a file of zeros alone runs down to 0 and is refused by the next test.
	while (end >= 4 && file[end - 1] == 0 && file[end - 2] == 0 && file[end - 3] == 0
			&& file[end - 4] == 0) {
		end -= 4;
		padding += 4;
	}
	if (end < 2 * LZMA_STREAM_HEADER_SIZE)
		return nullptr;
	lzma_stream_flags footer;
	if (lzma_stream_footer_decode(&footer, bytes(file, end - LZMA_STREAM_HEADER_SIZE)) != LZMA_OK)
		return nullptr;
	const uint64_t index_end = end - LZMA_STREAM_HEADER_SIZE;
	// Written as a sum because subtracting an oversized backward_size from index_end would wrap
	// around. Room for the stream header is required as well.
	if (index_end < footer.backward_size + LZMA_STREAM_HEADER_SIZE)
		return nullptr;
	const uint64_t index_start = index_end - footer.backward_size;

	lzma_index* index = nullptr;
	uint64_t memlimit = UINT64_MAX;
	size_t in_pos = 0;
	if (lzma_index_buffer_decode(&index, &memlimit, nullptr, bytes(file, index_start), &in_pos,
			    footer.backward_size)
			!= LZMA_OK)
		return nullptr;
	// The total size of all blocks, padding included, which tells how far before the index the
	// stream header lies.
	const uint64_t blocks = lzma_index_total_size(index);
	lzma_stream_flags header;
	// The order matters: the size test must pass before the header's position is computed. The
	// last two calls store the flags and the padding in the index, so that walk_block can get the
	// check type from the iterator and file offsets stay right once the indexes are joined.
	if (index_start - LZMA_STREAM_HEADER_SIZE < blocks
			|| lzma_stream_header_decode(&header, bytes(file, index_start - LZMA_STREAM_HEADER_SIZE - blocks)) != LZMA_OK
			|| lzma_stream_flags_compare(&header, &footer) != LZMA_OK
			|| lzma_index_stream_flags(index, &footer) != LZMA_OK
			|| lzma_index_stream_padding(index, padding) != LZMA_OK) {
		// The decoded index belongs to this function until it is returned, so it is freed here;
		// *pos is left as it was.
		lzma_index_end(index, nullptr);
		return nullptr;
	}
	*pos = index_start - LZMA_STREAM_HEADER_SIZE - blocks;
	return index;
}

/// Decodes the header of the block the iterator stands on and reads its
/// check; false when the header is broken.
bool walk_block(const std::string& file, const lzma_index_iter& iter, walk_figures* figures)
{
	const uint64_t start = iter.block.compressed_file_offset;
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block = {};
	block.header_size = lzma_block_header_size_decode(file[start]);
	block.check = iter.stream.flags->check;
	block.filters = filters;
	if (lzma_block_header_decode(&block, nullptr, bytes(file, start)) != LZMA_OK)
		return false;
	// Tests the header against the size the index gives for the block, and the filter chain by
	// asking for its memory use, which is UINT64_MAX for an unsupported chain. No block data is
	// decoded.
	const bool ok = lzma_block_compressed_size(&block, iter.block.unpadded_size) == LZMA_OK
			&& lzma_raw_decoder_memusage(filters) != UINT64_MAX;
	// The options were allocated by the header decoder and are needed by the memory query above,
	// so they go only now.
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		free(filters[i].options);
	const uint32_t check_size = lzma_check_size(block.check);
	// The check is the last field of a block, after the padding. In a block of 36 bytes with an
	// 8-byte check it starts at byte 28.
	const uint8_t* check = bytes(file, start + iter.block.total_size - check_size);
	figures->header_bytes += block.header_size;
	// Adding up the bytes makes the walk really read each check; the sum is not compared with
	// anything.
	for (uint32_t i = 0; i < check_size; ++i)
		figures->check_sum += check[i];
	return ok;
}

} // namespace

double walk_indexes(const std::string& file, bool details, walk_figures* figures)
{
	const double start = now();
	std::vector<lzma_index*> indexes;
	uint64_t pos = file.size();
	bool ok = true;
	// Walks from the end of the file to its start, as each stream can only be found from its
	// footer. Each success moves pos to where the stream before it ends.
	while (pos > 0 && ok) {
		lzma_index* index = walk_stream(file, &pos);
		ok = index != nullptr;
		if (ok)
			indexes.push_back(index);
	}
	lzma_index* combined = nullptr;
	if (ok && !indexes.empty()) {
		// The list runs from the last stream to the first, so back() is the first stream. For
		// streams A, B, C it holds C, B, A: B and then C are appended to A. A successful
		// lzma_index_cat takes over the appended index, which must not be freed again.
		combined = indexes.back();
		for (size_t i = indexes.size() - 1; i > 0 && ok; --i)
			ok = lzma_index_cat(combined, indexes[i - 1], nullptr) == LZMA_OK;
	} else {
		// Reached for a broken stream and also for an empty file, where the list is empty. Nothing
		// was joined yet, so each index is freed on its own.
		for (lzma_index* index : indexes)
			lzma_index_end(index, nullptr);
		return -1;
	}

	*figures = walk_figures();
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, combined);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
		++figures->streams;
	// The stream count left the iterator at the end; without the rewind the block loop would find
	// nothing.
	lzma_index_iter_rewind(&iter);
	while (ok && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
		++figures->blocks;
		if (details)
			ok = walk_block(file, iter, figures);
	}
	// Freed after the last use of the iterator, which points into this index.
	lzma_index_end(combined, nullptr);
	const double seconds = now() - start;
	return ok ? seconds : -1;
}

void print_list_walk_table(const std::vector<list_walk_row>& rows, int runs, uint32_t procs)
{
	if (rows.empty())
		return;
	printf("\nList against the walk: qk -l and -lvv of one file of N streams (as above),\n"
	       "standard output to a file, against liblzma walking the same indexes in\n"
	       "this process with the file in memory (-lvv: every block header decoded\n"
	       "and every check read, nothing printed); %u processors, medians of %d runs\n"
	       "(ratio: median of each run's qk / walk). Target: within 2x of the walk;\n"
	       "growth = (us/stream) / (us/stream of the row with the fewest streams),\n"
	       "linear when at most 1.25.\n\n",
			procs, runs);
	printf("%-9s %-6s %9s %9s %7s %10s %7s  %s\n", "streams", "style", "qk s", "walk s", "ratio",
			"us/stream", "growth", "result");
	for (const list_walk_row& r : rows) {
		const double t = median(r.qk);
		const double ratio = median_ratio(r.qk, r.walk);
		// Stays 0 when no row of the same style has fewer streams and times; it is then shown as
		// "-" and does not count against the row.
		double growth = 0;
		for (const list_walk_row& p : rows)
			if (p.style == r.style && p.streams < r.streams && !p.qk.empty())
				growth = (t / r.streams) / (median(p.qk) / p.streams);
		char growth_text[32] = "-";
		if (growth > 0)
			snprintf(growth_text, sizeof(growth_text), "%.2f", growth);
		// A row needs times, no error, a ratio of at most 2 and, where growth is known, growth
		// within its limit.
		const bool pass = r.error.empty() && !r.qk.empty() && ratio <= 2.0
				&& (growth == 0 || growth <= 1.25);
		printf("%-9u %-6s %9.4f %9.4f %7.2f %10.2f %7s  %s%s%s\n", r.streams, r.style.c_str(), t,
				median(r.walk), ratio, t * 1e6 / r.streams, growth_text,
				pass ? "pass (within 2x)" : "FAIL", r.error.empty() ? "" : ": ", r.error.c_str());
	}
}

} // namespace bench
