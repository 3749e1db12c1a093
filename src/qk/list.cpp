#include "qk/list.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>

#include "common/portkit.hpp"
#include "qk/types.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

namespace {

/// What the scan learns about one file.
struct file_index_info {
	/// Combined index of all streams in file order; null until the scan succeeds.
	lzma_index* index;
	uint64_t padding_total;
	/// Largest decoder memory usage of the blocks whose header was read.
	uint64_t memory_needed;
	/// Every block header read stores both sizes.
	bool sizes_in_headers;
};

/// What the header of one block says.
struct block_details {
	uint32_t header_size;
	char size_flags[3];
	uint64_t compressed_size;
	uint64_t decoder_memusage;
	char filter_text[512];
};

struct list_totals_type {
	uint64_t files;
	uint64_t streams;
	uint64_t blocks;
	uint64_t compressed_size;
	uint64_t uncompressed_size;
	uint64_t padding_total;
	uint64_t memory_needed;
	uint32_t check_mask;
	bool sizes_in_headers;
};

constexpr uint64_t stream_header_size = LZMA_STREAM_HEADER_SIZE;

constexpr char check_names[LZMA_CHECK_ID_MAX + 1][12] = {
	N_("None"),
	N_("CRC32"),
	N_("Unknown-2"),
	N_("Unknown-3"),
	N_("CRC64"),
	N_("Unknown-5"),
	N_("Unknown-6"),
	N_("Unknown-7"),
	N_("Unknown-8"),
	N_("Unknown-9"),
	N_("SHA-256"),
	N_("Unknown-11"),
	N_("Unknown-12"),
	N_("Unknown-13"),
	N_("Unknown-14"),
	N_("Unknown-15"),
};

/// Hexadecimal text of the check value of the block being printed.
char check_value[2 * LZMA_CHECK_SIZE_MAX + 1];

list_totals_type totals = { 0, 0, 0, 0, 0, 0, 0, 0, true };
bool heading_printed = false;

bool report(const io_pair* pair, lzma_ret ret)
{
	message_error("%s: %s", pair->src_name, message_strm(ret));
	return true;
}

bool report_corrupt(const io_pair* pair)
{
	return report(pair, LZMA_DATA_ERROR);
}

/// State of the backward scan over one file.
struct index_scan {
	io_pair* pair;
	lzma_stream strm;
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
	uint8_t buf[IO_BLOCK_SIZE];
};

bool word_is_zero(const uint8_t* buf, int word)
{
	uint32_t value;
	memcpy(&value, buf + 4 * word, sizeof(value));
	return value == 0;
}

/// Scans the stream that ends at scan->pos (stream padding included) and
/// pushes its index.
bool parse_stream(index_scan* scan)
{
	const io_pair* pair = scan->pair;

	if (scan->pos < 2 * stream_header_size)
		return report_corrupt(pair);
	scan->pos -= stream_header_size;
	lzma_vli padding = 0;

	// Stream padding is a multiple of four zero bytes; a footer never ends in
	// a zero word because its last bytes are the magic.
	while (true) {
		if (scan->pos < stream_header_size)
			return report_corrupt(pair);
		if (io_pread(scan->pair, scan->buf, stream_header_size, scan->pos))
			return true;

		int word = 2;
		while (word >= 0 && word_is_zero(scan->buf, word)) {
			padding += 4;
			scan->pos -= 4;
			--word;
		}
		if (word == 2)
			break;
	}

	lzma_stream_flags footer_flags;
	lzma_ret ret = lzma_stream_footer_decode(&footer_flags, scan->buf);
	if (ret != LZMA_OK)
		return report(pair, ret);

	const uint64_t footer_pos = scan->pos;
	const lzma_vli index_size = footer_flags.backward_size;
	if (footer_pos < index_size + stream_header_size)
		return report_corrupt(pair);
	scan->pos = footer_pos - index_size;

	// The indexes already decoded share the limit, so that a file of many
	// streams cannot exceed it in total. Their combined index will use
	// exactly what lzma_index_memused reports for that many streams and
	// blocks.
	uint64_t memlimit = hardware_memlimit_get(MODE_LIST);
	uint64_t memused = 0;
	if (scan->count > 0) {
		memused = lzma_index_memusage(scan->count, scan->blocks);
		if (memused > memlimit)
			message_bug();
		memlimit -= memused;
	}

	lzma_index* this_index = nullptr;
	ret = lzma_index_decoder(&scan->strm, &this_index, memlimit);
	if (ret != LZMA_OK)
		return report(pair, ret);

	uint64_t index_left = index_size;
	scan->strm.avail_in = 0;
	do {
		// Fresh input only once the decoder has taken all of the previous
		// piece; past the end of the index it gets none and reports
		// LZMA_BUF_ERROR when it cannot make progress.
		if (scan->strm.avail_in == 0) {
			const size_t n = index_left < IO_BLOCK_SIZE ? index_left : IO_BLOCK_SIZE;
			if (n > 0 && io_pread(scan->pair, scan->buf, n, scan->pos))
				return true;
			scan->pos += n;
			index_left -= n;
			scan->strm.next_in = scan->buf;
			scan->strm.avail_in = n;
		}
		ret = lzma_code(&scan->strm, LZMA_RUN);
	} while (ret == LZMA_OK);

	if (ret != LZMA_STREAM_END) {
		if (ret == LZMA_BUF_ERROR)
			ret = LZMA_DATA_ERROR;
		report(pair, ret);
		if (ret == LZMA_MEMLIMIT_ERROR) {
			const uint64_t needed = lzma_memusage(&scan->strm);
			message_mem_needed(V_ERROR, UINT64_MAX - needed < memused ? UINT64_MAX
					: needed + memused, hardware_memlimit_get(opt_mode));
		}
		return true;
	}

	// The decoder has handed this_index over: free it on every failure below.
	if (index_left != 0 || scan->strm.avail_in != 0) {
		lzma_index_end(this_index, nullptr);
		return report_corrupt(pair);
	}

	const lzma_vli blocks_size = lzma_index_total_size(this_index);
	const uint64_t blocks_end = footer_pos - index_size - stream_header_size;
	if (blocks_end < blocks_size) {
		lzma_index_end(this_index, nullptr);
		return report_corrupt(pair);
	}
	const uint64_t stream_start = blocks_end - blocks_size;

	lzma_stream_flags header_flags;
	if (io_pread(scan->pair, scan->buf, stream_header_size, stream_start)) {
		lzma_index_end(this_index, nullptr);
		return true;
	}
	ret = lzma_stream_header_decode(&header_flags, scan->buf);
	if (ret == LZMA_OK)
		ret = lzma_stream_flags_compare(&header_flags, &footer_flags);
	if (ret != LZMA_OK) {
		lzma_index_end(this_index, nullptr);
		return report(pair, ret);
	}

	if (lzma_index_stream_flags(this_index, &footer_flags) != LZMA_OK
			|| lzma_index_stream_padding(this_index, padding) != LZMA_OK)
		message_bug();

	// lzma_index_cat refuses a combined uncompressed size beyond the VLI
	// range; catch it here, at the stream that causes it.
	const lzma_vli uncompressed = lzma_index_uncompressed_size(this_index);
	if (uncompressed > LZMA_VLI_MAX - scan->uncompressed) {
		lzma_index_end(this_index, nullptr);
		return report_corrupt(pair);
	}

	if (scan->count == scan->allocated) {
		scan->allocated = scan->allocated == 0 ? 16 : 2 * scan->allocated;
		scan->indexes = static_cast<lzma_index**>(
				xrealloc(scan->indexes, scan->allocated * sizeof(*scan->indexes)));
	}
	scan->indexes[scan->count++] = this_index;
	scan->blocks += lzma_index_block_count(this_index);
	scan->uncompressed += uncompressed;
	scan->padding_total += padding;
	scan->pos = stream_start;
	return false;
}

/// Scans the indexes of the whole file from its end; on success the
/// combined index is in info->index.
bool parse_indexes(file_index_info* info, io_pair* pair)
{
	const uint64_t file_size = static_cast<uint64_t>(pair->src_st.st_size);
	if (file_size == 0) {
		message_error(_("%s: File is empty"), pair->src_name);
		return true;
	}
	if (file_size < 2 * stream_header_size) {
		message_error(_("%s: Too small to be a valid .qk file"), pair->src_name);
		return true;
	}

	index_scan scan = {};
	scan.pair = pair;
	scan.strm = LZMA_STREAM_INIT;
	scan.pos = file_size;

	bool failed = false;
	while (scan.pos > 0 && !failed)
		failed = parse_stream(&scan);
	lzma_end(&scan.strm);

	// The first stream of the file was scanned last; append the others in
	// file order, each a single stream.
	lzma_index* combined = nullptr;
	size_t next = scan.count;
	if (!failed) {
		combined = scan.indexes[--next];
		while (next > 0) {
			const lzma_ret ret = lzma_index_cat(combined, scan.indexes[next - 1], nullptr);
			if (ret != LZMA_OK) {
				failed = report(pair, ret);
				break;
			}
			--next;
		}
	}

	if (failed) {
		lzma_index_end(combined, nullptr);
		for (size_t i = 0; i < next; ++i)
			lzma_index_end(scan.indexes[i], nullptr);
	} else {
		info->index = combined;
		info->padding_total = scan.padding_total;
	}
	free(scan.indexes);
	return failed;
}

bool parse_block_header(io_pair* pair, const lzma_index_iter* iter, block_details* details,
		file_index_info* info)
{
	const lzma_check check = iter->stream.flags->check;
	const uint32_t check_size = lzma_check_size(check);

	// The index may claim a block no larger than its check: there is no
	// room for a header then, and the size below would wrap around.
	if (iter->block.total_size <= check_size)
		return report_corrupt(pair);

	uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
	const lzma_vli available = iter->block.total_size - check_size;
	const size_t size = available < sizeof(buf) ? available : sizeof(buf);
	if (io_pread(pair, buf, size, iter->block.compressed_file_offset))
		return true;

	// A zero byte marks an index, not a block header.
	if (buf[0] == 0)
		return report_corrupt(pair);
	const uint32_t header_size = lzma_block_header_size_decode(buf[0]);
	if (header_size > size)
		return report_corrupt(pair);

	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block = {};
	block.version = 0;
	block.header_size = header_size;
	block.check = check;
	block.filters = filters;

	switch (lzma_block_header_decode(&block, nullptr, buf)) {
	case LZMA_OK:
		break;
	case LZMA_OPTIONS_ERROR:
		return report(pair, LZMA_OPTIONS_ERROR);
	case LZMA_DATA_ERROR:
		return report_corrupt(pair);
	default:
		message_bug();
	}

	const bool has_compressed = block.compressed_size != LZMA_VLI_UNKNOWN;
	const bool has_uncompressed = block.uncompressed_size != LZMA_VLI_UNKNOWN;
	details->size_flags[0] = has_compressed ? 'c' : '-';
	details->size_flags[1] = has_uncompressed ? 'u' : '-';
	details->size_flags[2] = '\0';
	if (!has_compressed || !has_uncompressed)
		info->sizes_in_headers = false;

	lzma_ret ret = lzma_block_compressed_size(&block, iter->block.unpadded_size);
	switch (ret) {
	case LZMA_OK:
		details->header_size = header_size;
		details->compressed_size = block.compressed_size;
		details->decoder_memusage = lzma_raw_decoder_memusage(filters);
		// The header decoder checks each filter but not the chain: one
		// that no decoder accepts (a lone delta filter, say) has no
		// memory usage, and the block could not be decompressed.
		if (details->decoder_memusage == UINT64_MAX) {
			ret = LZMA_OPTIONS_ERROR;
			break;
		}
		if (details->decoder_memusage > info->memory_needed)
			info->memory_needed = details->decoder_memusage;
		message_filters_to_str(details->filter_text, filters, false);
		break;
	case LZMA_DATA_ERROR:
		break;
	default:
		message_bug();
	}

	// liblzma allocated the options with its default allocator.
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		free(filters[i].options);

	return ret == LZMA_OK ? false : report(pair, ret);
}

bool parse_check_value(io_pair* pair, const lzma_index_iter* iter)
{
	const lzma_check check = iter->stream.flags->check;
	if (check == LZMA_CHECK_NONE) {
		snprintf(check_value, sizeof(check_value), "---");
		return false;
	}

	// The header was accepted, so the block holds more than its check.
	const uint32_t size = lzma_check_size(check);
	uint8_t buf[LZMA_CHECK_SIZE_MAX];
	if (io_pread(pair, buf, size, iter->block.compressed_file_offset
			+ iter->block.total_size - size))
		return true;

	// CRC32 and CRC64 are shown as the numbers that they are, not in the
	// byte order on disk.
	if (size == 4) {
		uint32_t value = 0;
		for (int i = 3; i >= 0; --i)
			value = (value << 8) | buf[i];
		snprintf(check_value, sizeof(check_value), "%08" PRIx32, value);
	} else if (size == 8) {
		uint64_t value = 0;
		for (int i = 7; i >= 0; --i)
			value = (value << 8) | buf[i];
		snprintf(check_value, sizeof(check_value), "%016llx",
				static_cast<unsigned long long>(value));
	} else {
		for (uint32_t i = 0; i < size; ++i)
			snprintf(check_value + 2 * i, 3, "%02x", buf[i]);
	}

	return false;
}

bool parse_details(io_pair* pair, const lzma_index_iter* iter, block_details* details,
		file_index_info* info)
{
	if (parse_block_header(pair, iter, details, info))
		return true;
	return parse_check_value(pair, iter);
}

const char* get_ratio(uint64_t compressed, uint64_t uncompressed)
{
	static char buf[16];
	if (uncompressed == 0)
		return "---";

	const double ratio = static_cast<double>(compressed) / static_cast<double>(uncompressed);
	if (ratio > 9.999)
		return "---";

	snprintf(buf, sizeof(buf), "%.3f", ratio);
	return buf;
}

const char* check_name(uint32_t id)
{
	return opt_robot ? check_names[id] : _(check_names[id]);
}

void get_check_names(char buf[1024], uint32_t checks, bool space_after_comma)
{
	char* pos = buf;
	size_t left = 1024;
	buf[0] = '\0';

	const char* separator = "";
	for (uint32_t id = 0; id <= LZMA_CHECK_ID_MAX; ++id) {
		if ((checks & (UINT32_C(1) << id)) == 0)
			continue;
		my_snprintf(&pos, &left, "%s%s", separator, check_name(id));
		separator = space_after_comma ? ", " : ",";
	}
}

unsigned long long ull(uint64_t value)
{
	return static_cast<unsigned long long>(value);
}

bool print_info_basic(const file_index_info* info, const io_pair* pair)
{
	if (!heading_printed) {
		heading_printed = true;
		puts(_("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename"));
	}

	char checks[1024];
	get_check_names(checks, lzma_index_checks(info->index), false);

	const uint64_t file_size = lzma_index_file_size(info->index);
	const uint64_t uncompressed = lzma_index_uncompressed_size(info->index);
	const char* streams = uint64_to_str(lzma_index_stream_count(info->index), 0);
	const char* blocks = uint64_to_str(lzma_index_block_count(info->index), 1);
	const char* comp = uint64_to_nicestr(file_size, NICESTR_B, NICESTR_TIB, false, 2);
	const char* uncomp = uint64_to_nicestr(uncompressed, NICESTR_B, NICESTR_TIB, false, 3);
	const char* ratio = get_ratio(file_size, uncompressed);

	printf("%*s %*s  %*s  %*s  %*s  %-*s %s\n",
			portkit_mbstr_fw(streams, 5), streams,
			portkit_mbstr_fw(blocks, 7), blocks,
			portkit_mbstr_fw(comp, 11), comp,
			portkit_mbstr_fw(uncomp, 11), uncomp,
			portkit_mbstr_fw(ratio, 5), ratio,
			portkit_mbstr_fw(checks, 7), checks,
			pair->src_name);
	return false;
}

void print_adv_helper(uint64_t streams, uint64_t blocks, uint64_t compressed,
		uint64_t uncompressed, uint32_t checks, uint64_t padding)
{
	char checks_text[1024];
	get_check_names(checks_text, checks, true);

	printf(_("  Streams:            %s\n"), uint64_to_str(streams, 0));
	printf(_("  Blocks:             %s\n"), uint64_to_str(blocks, 0));
	printf(_("  Compressed size:    %s\n"),
			uint64_to_nicestr(compressed, NICESTR_B, NICESTR_TIB, true, 0));
	printf(_("  Uncompressed size:  %s\n"),
			uint64_to_nicestr(uncompressed, NICESTR_B, NICESTR_TIB, true, 0));
	printf(_("  Ratio:              %s\n"), get_ratio(compressed, uncompressed));
	printf(_("  Check:              %s\n"), checks_text);
	printf(_("  Stream padding:     %s\n"),
			uint64_to_nicestr(padding, NICESTR_B, NICESTR_TIB, true, 0));
}

/// The first four columns of the stream and block tables.
void print_table_start(uint64_t stream, uint64_t number, uint64_t comp_offset,
		uint64_t uncomp_offset)
{
	const char* a = uint64_to_str(stream, 0);
	const char* b = uint64_to_str(number, 1);
	const char* c = uint64_to_str(comp_offset, 2);
	const char* d = uint64_to_str(uncomp_offset, 3);
	printf("    %*s %*s %*s %*s ", portkit_mbstr_fw(a, 6), a, portkit_mbstr_fw(b, 9), b,
			portkit_mbstr_fw(c, 15), c, portkit_mbstr_fw(d, 15), d);
}

void print_memory_summary(uint64_t memory_needed, bool sizes_in_headers)
{
	printf(_("  Memory needed:      %s MiB\n"), uint64_to_str(round_up_to_mib(memory_needed), 0));
	printf(_("  Sizes in headers:   %s\n"), sizes_in_headers ? _("Yes") : _("No"));
}

bool print_info_adv(file_index_info* info, io_pair* pair)
{
	const bool debug = message_verbosity_get() >= V_DEBUG;

	print_adv_helper(lzma_index_stream_count(info->index), lzma_index_block_count(info->index),
			lzma_index_file_size(info->index), lzma_index_uncompressed_size(info->index),
			lzma_index_checks(info->index), info->padding_total);

	puts(_("  Streams:\n    Stream    Blocks      CompOffset    UncompOffset"
			"        CompSize      UncompSize  Ratio  Check      Padding"));

	uint32_t check_size_max = 0;
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, info->index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
		const lzma_check check = iter.stream.flags->check;
		if (lzma_check_size(check) > check_size_max)
			check_size_max = lzma_check_size(check);

		print_table_start(iter.stream.number, iter.stream.block_count,
				iter.stream.compressed_offset, iter.stream.uncompressed_offset);

		const char* comp = uint64_to_str(iter.stream.compressed_size, 0);
		const char* uncomp = uint64_to_str(iter.stream.uncompressed_size, 1);
		const char* ratio = get_ratio(iter.stream.compressed_size, iter.stream.uncompressed_size);
		const char* name = check_name(check);
		const char* padding = uint64_to_str(iter.stream.padding, 2);
		printf("%*s %*s  %*s  %-*s %*s\n", portkit_mbstr_fw(comp, 15), comp,
				portkit_mbstr_fw(uncomp, 15), uncomp, portkit_mbstr_fw(ratio, 5), ratio,
				portkit_mbstr_fw(name, 10), name, portkit_mbstr_fw(padding, 7), padding);
	}

	if (lzma_index_block_count(info->index) > 0) {
		const int check_value_width = check_size_max > 4
				? static_cast<int>(2 * check_size_max) : 8;

		printf("%s", _("  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
				"       TotalSize      UncompSize  Ratio  Check"));
		if (debug)
			printf(_("      CheckVal %*s Header  Flags        CompSize    MemUsage  Filters"),
					check_value_width - 8, "");
		putchar('\n');

		block_details details;
		lzma_index_iter_rewind(&iter);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
			if (debug && parse_details(pair, &iter, &details, info))
				return true;

			print_table_start(iter.stream.number, iter.block.number_in_stream,
					iter.block.compressed_file_offset, iter.block.uncompressed_file_offset);

			const char* total = uint64_to_str(iter.block.total_size, 0);
			const char* uncomp = uint64_to_str(iter.block.uncompressed_size, 1);
			const char* ratio = get_ratio(iter.block.total_size, iter.block.uncompressed_size);
			const char* name = check_name(iter.stream.flags->check);
			printf("%*s %*s  %*s  %-*s", portkit_mbstr_fw(total, 15), total,
					portkit_mbstr_fw(uncomp, 15), uncomp, portkit_mbstr_fw(ratio, 5), ratio,
					portkit_mbstr_fw(name, debug ? 11 : 1), name);

			if (debug) {
				const uint32_t check_size = lzma_check_size(iter.stream.flags->check);
				const char* header = uint64_to_str(details.header_size, 0);
				const char* comp = uint64_to_str(iter.block.unpadded_size
						- details.header_size - check_size, 1);
				const char* mem = uint64_to_str(round_up_to_mib(details.decoder_memusage), 2);
				printf("%-*s  %*s  %-5s %*s %*s MiB  %s", check_value_width, check_value,
						portkit_mbstr_fw(header, 6), header, details.size_flags,
						portkit_mbstr_fw(comp, 15), comp, portkit_mbstr_fw(mem, 7), mem,
						details.filter_text);
			}
			putchar('\n');
		}
	}

	if (debug)
		print_memory_summary(info->memory_needed, info->sizes_in_headers);

	return false;
}

bool print_info_robot(file_index_info* info, io_pair* pair)
{
	char checks[1024];
	get_check_names(checks, lzma_index_checks(info->index), false);

	printf("name\t%s\n", pair->src_name);
	printf("file\t%llu\t%llu\t%llu\t%llu\t%s\t%s\t%llu\n",
			ull(lzma_index_stream_count(info->index)),
			ull(lzma_index_block_count(info->index)),
			ull(lzma_index_file_size(info->index)),
			ull(lzma_index_uncompressed_size(info->index)),
			get_ratio(lzma_index_file_size(info->index),
				lzma_index_uncompressed_size(info->index)),
			checks, ull(info->padding_total));

	const verbosity_level verbosity = message_verbosity_get();
	if (verbosity >= V_VERBOSE) {
		lzma_index_iter iter;
		lzma_index_iter_init(&iter, info->index);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
			printf("stream\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%s\t%s\t%llu\n",
					ull(iter.stream.number), ull(iter.stream.block_count),
					ull(iter.stream.compressed_offset),
					ull(iter.stream.uncompressed_offset),
					ull(iter.stream.compressed_size),
					ull(iter.stream.uncompressed_size),
					get_ratio(iter.stream.compressed_size,
						iter.stream.uncompressed_size),
					check_name(iter.stream.flags->check), ull(iter.stream.padding));

		block_details details;
		lzma_index_iter_rewind(&iter);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
			if (verbosity >= V_DEBUG && parse_details(pair, &iter, &details, info))
				return true;

			printf("block\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%s\t%s",
					ull(iter.stream.number), ull(iter.block.number_in_stream),
					ull(iter.block.number_in_file),
					ull(iter.block.compressed_file_offset),
					ull(iter.block.uncompressed_file_offset),
					ull(iter.block.total_size), ull(iter.block.uncompressed_size),
					get_ratio(iter.block.total_size, iter.block.uncompressed_size),
					check_name(iter.stream.flags->check));
			if (verbosity >= V_DEBUG)
				printf("\t%s\t%" PRIu32 "\t%s\t%llu\t%llu\t%s", check_value,
						details.header_size, details.size_flags,
						ull(details.compressed_size), ull(details.decoder_memusage),
						details.filter_text);
			putchar('\n');
		}
	}

	if (verbosity >= V_DEBUG)
		printf("summary\t%llu\t%s\n", ull(info->memory_needed),
				info->sizes_in_headers ? "yes" : "no");

	return false;
}

void update_totals(const file_index_info* info)
{
	// The sums wrap around silently; they are only shown.
	++totals.files;
	totals.streams += lzma_index_stream_count(info->index);
	totals.blocks += lzma_index_block_count(info->index);
	totals.compressed_size += lzma_index_file_size(info->index);
	totals.uncompressed_size += lzma_index_uncompressed_size(info->index);
	totals.padding_total += info->padding_total;
	totals.check_mask |= lzma_index_checks(info->index);
	if (info->memory_needed > totals.memory_needed)
		totals.memory_needed = info->memory_needed;
	totals.sizes_in_headers = totals.sizes_in_headers && info->sizes_in_headers;
}

void print_totals_basic()
{
	char checks[1024];
	get_check_names(checks, totals.check_mask, false);

	puts("-------------------------------------------------------------------------------");
	printf("%5s %7s  %11s  %11s  %5s  %-7s ",
			uint64_to_str(totals.streams, 0), uint64_to_str(totals.blocks, 1),
			uint64_to_nicestr(totals.compressed_size, NICESTR_B, NICESTR_TIB, false, 2),
			uint64_to_nicestr(totals.uncompressed_size, NICESTR_B, NICESTR_TIB, false, 3),
			get_ratio(totals.compressed_size, totals.uncompressed_size), checks);

	// The plural rules of the catalogues are written for 32-bit counts; the
	// last six digits choose the form of larger ones.
	const unsigned long count = totals.files <= UINT32_MAX
			? static_cast<unsigned long>(totals.files)
			: static_cast<unsigned long>(totals.files % 1000000 + 1000000);
	printf(ngettext("%s file\n", "%s files\n", count), uint64_to_str(totals.files, 0));
}

void print_totals_adv()
{
	putchar('\n');
	puts(_("Totals:"));
	printf(_("  Number of files:    %s\n"), uint64_to_str(totals.files, 0));
	print_adv_helper(totals.streams, totals.blocks, totals.compressed_size,
			totals.uncompressed_size, totals.check_mask, totals.padding_total);
	if (message_verbosity_get() >= V_DEBUG)
		print_memory_summary(totals.memory_needed, totals.sizes_in_headers);
}

void print_totals_robot()
{
	char checks[1024];
	get_check_names(checks, totals.check_mask, false);

	printf("totals\t%llu\t%llu\t%llu\t%llu\t%s\t%s\t%llu\t%llu",
			ull(totals.streams), ull(totals.blocks), ull(totals.compressed_size),
			ull(totals.uncompressed_size),
			get_ratio(totals.compressed_size, totals.uncompressed_size), checks,
			ull(totals.padding_total), ull(totals.files));
	if (message_verbosity_get() >= V_DEBUG)
		printf("\t%llu\t%s", ull(totals.memory_needed), totals.sizes_in_headers ? "yes" : "no");
	putchar('\n');
}

} // namespace

void list_file(const char* filename)
{
	if (opt_format != FORMAT_QK && opt_format != FORMAT_AUTO)
		message_fatal("%s", _("--list works only on .qk files (--format=qk or --format=auto)"));

	message_filename(filename);

	if (filename == stdin_filename) {
		message_error("%s", _("--list does not support reading from standard input"));
		return;
	}

	// A regular file is required, but links of every kind are fine since
	// nothing is written or removed.
	opt_stdout = false;
	opt_force = true;
	io_pair* pair = io_open_src(filename);
	if (pair == nullptr)
		return;

	file_index_info info = { nullptr, 0, 0, true };
	if (!parse_indexes(&info, pair)) {
		bool failed;
		if (opt_robot)
			failed = print_info_robot(&info, pair);
		else if (message_verbosity_get() < V_VERBOSE)
			failed = print_info_basic(&info, pair);
		else
			failed = print_info_adv(&info, pair);

		if (!failed)
			update_totals(&info);

		lzma_index_end(info.index, nullptr);
	}

	io_close(pair, false);
}

void list_totals()
{
	if (opt_robot) {
		print_totals_robot();
	} else if (totals.files >= 2) {
		if (message_verbosity_get() >= V_VERBOSE)
			print_totals_adv();
		else
			print_totals_basic();
	}
}
