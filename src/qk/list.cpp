// SPDX-License-Identifier: MIT
#include "qk/list.hpp"

#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>

#include "common/portkit.hpp"
#include "qk/types.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/list_scan.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

namespace {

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

list_totals_type totals = { 0, 0, 0, 0, 0, 0, 0, 0, true };
bool heading_printed = false;

/// Whether number texts are plain digits in this locale, so that they can
/// be written without the C library's grouping; set by list_print.
bool plain_numbers = false;

bool is_plain_number_locale()
{
	return strcmp(uint64_to_str(1234567, 0), "1234567") == 0;
}

/// Pairs of decimal digits, "00" to "99": the tables print a few numbers
/// on every line, and two digits a step halves the divisions.
struct digit_pair_table {
	char pairs[200];
};

constexpr digit_pair_table make_digit_pairs()
{
	digit_pair_table t = {};
	for (int i = 0; i < 100; ++i) {
		t.pairs[2 * i] = static_cast<char>('0' + i / 10);
		t.pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
	}
	return t;
}

constexpr digit_pair_table digit_pairs = make_digit_pairs();

size_t decimal_length(uint64_t value)
{
	size_t n = 1;
	for (uint64_t limit = 10; n < 20 && value >= limit; limit *= 10)
		++n;
	return n;
}

/// The smallest number too wide for a field of 1 to 15 columns.
struct field_limit_table {
	uint64_t limit[16];
	constexpr uint64_t operator[](size_t columns) const
	{
		return limit[columns];
	}
};

constexpr field_limit_table make_field_limits()
{
	field_limit_table t = {};
	uint64_t limit = 1;
	for (size_t i = 0; i < 16; ++i) {
		t.limit[i] = limit;
		limit *= 10;
	}
	return t;
}

constexpr field_limit_table field_limit = make_field_limits();

/// Writes the digits of `value` so that they end just before `end`.
void put_digits_before(char* end, uint64_t value)
{
	while (value >= 100) {
		end -= 2;
		memcpy(end, digit_pairs.pairs + 2 * (value % 100), 2);
		value /= 100;
	}
	if (value >= 10) {
		memcpy(end - 2, digit_pairs.pairs + 2 * value, 2);
	} else {
		end[-1] = static_cast<char>('0' + value);
	}
}

/// `value` in decimal at `buf` (room for 21 bytes); returns the length.
size_t put_decimal(char* buf, uint64_t value)
{
	const size_t n = decimal_length(value);
	put_digits_before(buf + n, value);
	buf[n] = '\0';
	return n;
}

/// The ratio with three decimals as "%.3f" would print it. The product is
/// rounded here only where it is far from a tie, so that the result is the
/// one of the exact quotient; the rest goes to the C library.
const char* format_ratio(char* buf, size_t size, double ratio)
{
	// The locale is set before the first file and never changes.
	static const bool point_is_dot = strcmp(localeconv()->decimal_point, ".") == 0;
	const double scaled = ratio * 1000.0;
	const double whole = floor(scaled);
	const double fraction = scaled - whole;
	if (!point_is_dot || fabs(fraction - 0.5) < 1e-6) {
		snprintf(buf, size, "%.3f", ratio);
		return buf;
	}
	const unsigned thousandths = static_cast<unsigned>(whole) + (fraction > 0.5 ? 1 : 0);
	buf[0] = static_cast<char>('0' + thousandths / 1000);
	buf[1] = '.';
	buf[2] = static_cast<char>('0' + thousandths / 100 % 10);
	buf[3] = static_cast<char>('0' + thousandths / 10 % 10);
	buf[4] = static_cast<char>('0' + thousandths % 10);
	buf[5] = '\0';
	return buf;
}

const char* get_ratio(uint64_t compressed, uint64_t uncompressed)
{
	static char buf[16];
	if (uncompressed == 0)
		return "---";

	const double ratio = static_cast<double>(compressed) / static_cast<double>(uncompressed);
	if (ratio > 9.999)
		return "---";
	return format_ratio(buf, sizeof(buf), ratio);
}

/// The translated check names, looked up once: the tables name a check on
/// every line.
const char* translated_names[LZMA_CHECK_ID_MAX + 1];

const char* check_name(uint32_t id, bool translated)
{
	if (!translated)
		return check_names[id];
	if (translated_names[id] == nullptr)
		translated_names[id] = _(check_names[id]);
	return translated_names[id];
}

void get_check_names(char buf[1024], uint32_t checks, bool space_after_comma, bool translated)
{
	char* pos = buf;
	size_t left = 1024;
	buf[0] = '\0';

	const char* separator = "";
	for (uint32_t id = 0; id <= LZMA_CHECK_ID_MAX; ++id) {
		if ((checks & (UINT32_C(1) << id)) == 0)
			continue;
		my_snprintf(&pos, &left, "%s%s", separator, check_name(id, translated));
		separator = space_after_comma ? ", " : ",";
	}
}

unsigned long long ull(uint64_t value)
{
	return static_cast<unsigned long long>(value);
}

/// Lines of a table, built in memory and written in large pieces: the
/// tables have a line per stream and per block, and formatted printing of
/// each field costs more than the scan.
struct line {
	char buf[65536];
	size_t len;
};

/// The longest line that put_bytes keeps whole: the widest fields, a check
/// value and a filter text, with room to spare.
constexpr size_t line_max = 4096;

void put_bytes(line* l, const char* text, size_t size)
{
	// Two copies, so that a literal's copy has a size known when compiled.
	const size_t room = sizeof(l->buf) - 1 - l->len;
	if (size <= room) {
		memcpy(l->buf + l->len, text, size);
		l->len += size;
	} else {
		memcpy(l->buf + l->len, text, room);
		l->len += room;
	}
}

void put_text(line* l, const char* text)
{
	put_bytes(l, text, strlen(text));
}

template <size_t size>
void put_literal(line* l, const char (&text)[size])
{
	put_bytes(l, text, size - 1);
}

void put_blanks(line* l, size_t count)
{
	const size_t room = sizeof(l->buf) - 1 - l->len;
	if (count > room)
		count = room;
	memset(l->buf + l->len, ' ', count);
	l->len += count;
}

/// `text` as printf's "%*s" (or "%-*s" with `left`) puts it with the width
/// `width`, a negative width meaning left-aligned.
void put_padded(line* l, const char* text, size_t size, int width, bool left)
{
	if (width < 0) {
		left = true;
		width = -width;
	}
	const size_t pad = static_cast<size_t>(width) > size ? static_cast<size_t>(width) - size : 0;
	if (!left)
		put_blanks(l, pad);
	put_bytes(l, text, size);
	if (left)
		put_blanks(l, pad);
}

/// `text` in at least `columns` display columns, as "%*s" does with the
/// width from portkit_mbstr_fw. Printable ASCII takes a column a byte.
void put_field(line* l, const char* text, int columns, bool left = false)
{
	size_t size = 0;
	bool ascii = true;
	for (; text[size] != '\0'; ++size)
		ascii = ascii && text[size] >= 0x20 && text[size] < 0x7f;
	const int width = ascii ? (size <= static_cast<size_t>(columns) ? columns : 0)
				: portkit_mbstr_fw(text, columns);
	put_padded(l, text, size, width, left);
}

/// A number of a table in at least `columns` columns, with the locale's
/// grouping where it has one.
void put_number(line* l, uint64_t value, int columns)
{
	// The common case: a number that fits the field of a table, written
	// over a row of blanks that is never shorter than the field.
	static constexpr char blanks[] = "                ";
	const size_t width = static_cast<size_t>(columns);
	if (plain_numbers && width < sizeof(blanks) && value < field_limit[width]
			&& sizeof(l->buf) - l->len > sizeof(blanks)) {
		char* field = l->buf + l->len;
		memcpy(field, blanks, sizeof(blanks) - 1);
		put_digits_before(field + width, value);
		l->len += width;
	} else if (plain_numbers && sizeof(l->buf) - l->len > width + 21) {
		const size_t size = decimal_length(value);
		char* field = l->buf + l->len;
		const size_t pad = width > size ? width - size : 0;
		memset(field, ' ', pad);
		put_digits_before(field + pad + size, value);
		l->len += pad + size;
	} else {
		put_field(l, uint64_to_str(value, 0), columns);
	}
}

/// A number of a robot line, a tab before it.
void put_robot_number(line* l, uint64_t value)
{
	char digits[24];
	digits[0] = '\t';
	const size_t size = put_decimal(digits + 1, value);
	put_bytes(l, digits, size + 1);
}

void put_robot_text(line* l, const char* text)
{
	put_bytes(l, "\t", 1);
	put_text(l, text);
}

/// Writes what the lines hold; with `full` only when the next line might
/// not fit.
void write_lines(FILE* out, line* l, bool full = false)
{
	if (full && sizeof(l->buf) - l->len > line_max)
		return;
	fwrite(l->buf, 1, l->len, out);
	l->len = 0;
}

void print_info_basic(FILE* out, const list_found* found, const char* name)
{
	if (!heading_printed) {
		heading_printed = true;
		fputs(_("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename"), out);
		fputc('\n', out);
	}

	char checks[1024];
	get_check_names(checks, lzma_index_checks(found->index), false, true);

	const uint64_t file_size = lzma_index_file_size(found->index);
	const uint64_t uncompressed = lzma_index_uncompressed_size(found->index);
	const char* streams = uint64_to_str(lzma_index_stream_count(found->index), 0);
	const char* blocks = uint64_to_str(lzma_index_block_count(found->index), 1);
	const char* comp = uint64_to_nicestr(file_size, NICESTR_B, NICESTR_TIB, false, 2);
	const char* uncomp = uint64_to_nicestr(uncompressed, NICESTR_B, NICESTR_TIB, false, 3);
	const char* ratio = get_ratio(file_size, uncompressed);

	fprintf(out, "%*s %*s  %*s  %*s  %*s  %-*s %s\n",
			portkit_mbstr_fw(streams, 5), streams,
			portkit_mbstr_fw(blocks, 7), blocks,
			portkit_mbstr_fw(comp, 11), comp,
			portkit_mbstr_fw(uncomp, 11), uncomp,
			portkit_mbstr_fw(ratio, 5), ratio,
			portkit_mbstr_fw(checks, 7), checks,
			name);
}

void print_adv_helper(FILE* out, uint64_t streams, uint64_t blocks, uint64_t compressed,
		uint64_t uncompressed, uint32_t checks, uint64_t padding)
{
	char checks_text[1024];
	get_check_names(checks_text, checks, true, true);

	fprintf(out, _("  Streams:            %s\n"), uint64_to_str(streams, 0));
	fprintf(out, _("  Blocks:             %s\n"), uint64_to_str(blocks, 0));
	fprintf(out, _("  Compressed size:    %s\n"),
			uint64_to_nicestr(compressed, NICESTR_B, NICESTR_TIB, true, 0));
	fprintf(out, _("  Uncompressed size:  %s\n"),
			uint64_to_nicestr(uncompressed, NICESTR_B, NICESTR_TIB, true, 0));
	fprintf(out, _("  Ratio:              %s\n"), get_ratio(compressed, uncompressed));
	fprintf(out, _("  Check:              %s\n"), checks_text);
	fprintf(out, _("  Stream padding:     %s\n"),
			uint64_to_nicestr(padding, NICESTR_B, NICESTR_TIB, true, 0));
}

/// The first four columns of the stream and block tables.
void put_table_start(line* l, uint64_t stream, uint64_t number, uint64_t comp_offset,
		uint64_t uncomp_offset)
{
	put_literal(l, "    ");
	put_number(l, stream, 6);
	put_literal(l, " ");
	put_number(l, number, 9);
	put_literal(l, " ");
	put_number(l, comp_offset, 15);
	put_literal(l, " ");
	put_number(l, uncomp_offset, 15);
	put_literal(l, " ");
}

void print_memory_summary(FILE* out, uint64_t memory_needed, bool sizes_in_headers)
{
	fprintf(out, _("  Memory needed:      %s MiB\n"),
			uint64_to_str(round_up_to_mib(memory_needed), 0));
	fprintf(out, _("  Sizes in headers:   %s\n"), sizes_in_headers ? _("Yes") : _("No"));
}

/// Prints the stream table; returns the largest check size of the streams.
uint32_t print_stream_table(FILE* out, const list_found* found)
{
	fputs(_("  Streams:\n    Stream    Blocks      CompOffset    UncompOffset"
		"        CompSize      UncompSize  Ratio  Check      Padding"),
			out);
	fputc('\n', out);

	uint32_t check_size_max = 0;
	line l;
	l.len = 0;
	for (size_t i = 0; i < found->stream_count; ++i) {
		const list_stream* stream = &found->streams[i];
		if (lzma_check_size(stream->check) > check_size_max)
			check_size_max = lzma_check_size(stream->check);

		put_table_start(&l, stream->number, stream->block_count, stream->compressed_offset,
				stream->uncompressed_offset);
		put_number(&l, stream->compressed_size, 15);
		put_literal(&l, " ");
		put_number(&l, stream->uncompressed_size, 15);
		put_literal(&l, "  ");
		put_field(&l, get_ratio(stream->compressed_size, stream->uncompressed_size), 5);
		put_literal(&l, "  ");
		put_field(&l, check_name(stream->check, true), 10, true);
		put_literal(&l, " ");
		put_number(&l, stream->padding, 7);
		put_literal(&l, "\n");
		write_lines(out, &l, true);
	}
	write_lines(out, &l);
	return check_size_max;
}

/// The columns of the block table that come from the block's header.
void put_block_details(line* l, const list_found* found, const list_block* block,
		int check_value_width)
{
	const uint32_t check_size = lzma_check_size(block->check);
	const char* check_value = found->text + block->check_value;
	put_padded(l, check_value, strlen(check_value), check_value_width, true);
	put_literal(l, "  ");
	put_number(l, block->header_size, 6);
	put_literal(l, "  ");
	put_padded(l, block->size_flags, strlen(block->size_flags), 5, true);
	put_literal(l, " ");
	put_number(l, block->unpadded_size - block->header_size - check_size, 15);
	put_literal(l, " ");
	put_number(l, round_up_to_mib(block->decoder_memusage), 7);
	put_literal(l, " MiB  ");
	put_text(l, found->text + block->filter_text);
}

/// Prints the block table, with the columns of the headers when the scan
/// read them, up to the first block that it could not read.
void print_block_table(FILE* out, const list_found* found, uint32_t check_size_max)
{
	const bool debug = found->block_headers;
	const int check_value_width = check_size_max > 4 ? static_cast<int>(2 * check_size_max) : 8;

	fputs(_("  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
		"       TotalSize      UncompSize  Ratio  Check"),
			out);
	if (debug)
		fprintf(out, _("      CheckVal %*s Header  Flags        CompSize    MemUsage  Filters"),
				check_value_width - 8, "");
	fputc('\n', out);

	line l;
	l.len = 0;
	for (size_t i = 0; i < found->block_count; ++i) {
		const list_block* block = &found->blocks[i];
		put_table_start(&l, block->stream_number, block->number_in_stream,
				block->compressed_offset, block->uncompressed_offset);
		put_number(&l, block->total_size, 15);
		put_literal(&l, " ");
		put_number(&l, block->uncompressed_size, 15);
		put_literal(&l, "  ");
		put_field(&l, get_ratio(block->total_size, block->uncompressed_size), 5);
		put_literal(&l, "  ");
		put_field(&l, check_name(block->check, true), debug ? 11 : 1, true);
		if (debug)
			put_block_details(&l, found, block, check_value_width);
		put_literal(&l, "\n");
		write_lines(out, &l, true);
	}
	write_lines(out, &l);
}

bool blocks_complete(const list_found* found)
{
	return found->block_count == lzma_index_block_count(found->index);
}

void print_info_adv(FILE* out, const list_found* found)
{
	const lzma_index* index = found->index;
	print_adv_helper(out, lzma_index_stream_count(index), lzma_index_block_count(index),
			lzma_index_file_size(index), lzma_index_uncompressed_size(index),
			lzma_index_checks(index), found->padding_total);

	const uint32_t check_size_max = print_stream_table(out, found);
	if (lzma_index_block_count(index) > 0)
		print_block_table(out, found, check_size_max);

	if (found->block_headers && blocks_complete(found))
		print_memory_summary(out, found->memory_needed, found->sizes_in_headers);
}

void print_robot_streams(FILE* out, const list_found* found)
{
	line l;
	l.len = 0;
	for (size_t i = 0; i < found->stream_count; ++i) {
		const list_stream* stream = &found->streams[i];
		put_literal(&l, "stream");
		put_robot_number(&l, stream->number);
		put_robot_number(&l, stream->block_count);
		put_robot_number(&l, stream->compressed_offset);
		put_robot_number(&l, stream->uncompressed_offset);
		put_robot_number(&l, stream->compressed_size);
		put_robot_number(&l, stream->uncompressed_size);
		put_robot_text(&l, get_ratio(stream->compressed_size, stream->uncompressed_size));
		put_robot_text(&l, check_name(stream->check, false));
		put_robot_number(&l, stream->padding);
		put_literal(&l, "\n");
		write_lines(out, &l, true);
	}
	write_lines(out, &l);
}

void print_robot_blocks(FILE* out, const list_found* found)
{
	line l;
	l.len = 0;
	for (size_t i = 0; i < found->block_count; ++i) {
		const list_block* block = &found->blocks[i];
		put_literal(&l, "block");
		put_robot_number(&l, block->stream_number);
		put_robot_number(&l, block->number_in_stream);
		put_robot_number(&l, block->number_in_file);
		put_robot_number(&l, block->compressed_offset);
		put_robot_number(&l, block->uncompressed_offset);
		put_robot_number(&l, block->total_size);
		put_robot_number(&l, block->uncompressed_size);
		put_robot_text(&l, get_ratio(block->total_size, block->uncompressed_size));
		put_robot_text(&l, check_name(block->check, false));
		if (found->block_headers) {
			put_robot_text(&l, found->text + block->check_value);
			put_robot_number(&l, block->header_size);
			put_robot_text(&l, block->size_flags);
			put_robot_number(&l, block->compressed_size);
			put_robot_number(&l, block->decoder_memusage);
			put_robot_text(&l, found->text + block->filter_text);
		}
		put_literal(&l, "\n");
		write_lines(out, &l, true);
	}
	write_lines(out, &l);
}

void print_info_robot(FILE* out, const list_found* found, const char* name, bool tables)
{
	const lzma_index* index = found->index;
	char checks[1024];
	get_check_names(checks, lzma_index_checks(index), false, false);

	fprintf(out, "name\t%s\n", name);
	fprintf(out, "file\t%llu\t%llu\t%llu\t%llu\t%s\t%s\t%llu\n",
			ull(lzma_index_stream_count(index)), ull(lzma_index_block_count(index)),
			ull(lzma_index_file_size(index)), ull(lzma_index_uncompressed_size(index)),
			get_ratio(lzma_index_file_size(index), lzma_index_uncompressed_size(index)),
			checks, ull(found->padding_total));

	if (tables) {
		print_robot_streams(out, found);
		print_robot_blocks(out, found);
	}

	if (found->block_headers && blocks_complete(found))
		fprintf(out, "summary\t%llu\t%s\n", ull(found->memory_needed),
				found->sizes_in_headers ? "yes" : "no");
}

void update_totals(const list_found* found)
{
	// The sums wrap around silently; they are only shown.
	++totals.files;
	totals.streams += lzma_index_stream_count(found->index);
	totals.blocks += lzma_index_block_count(found->index);
	totals.compressed_size += lzma_index_file_size(found->index);
	totals.uncompressed_size += lzma_index_uncompressed_size(found->index);
	totals.padding_total += found->padding_total;
	totals.check_mask |= lzma_index_checks(found->index);
	if (found->memory_needed > totals.memory_needed)
		totals.memory_needed = found->memory_needed;
	totals.sizes_in_headers = totals.sizes_in_headers && found->sizes_in_headers;
}

void print_totals_basic(FILE* out)
{
	char checks[1024];
	get_check_names(checks, totals.check_mask, false, true);

	fputs("-------------------------------------------------------------------------------\n", out);
	fprintf(out, "%5s %7s  %11s  %11s  %5s  %-7s ",
			uint64_to_str(totals.streams, 0), uint64_to_str(totals.blocks, 1),
			uint64_to_nicestr(totals.compressed_size, NICESTR_B, NICESTR_TIB, false, 2),
			uint64_to_nicestr(totals.uncompressed_size, NICESTR_B, NICESTR_TIB, false, 3),
			get_ratio(totals.compressed_size, totals.uncompressed_size), checks);

	// The plural rules of the catalogues are written for 32-bit counts; the
	// last six digits choose the form of larger ones.
	const unsigned long count = totals.files <= UINT32_MAX
			? static_cast<unsigned long>(totals.files)
			: static_cast<unsigned long>(totals.files % 1000000 + 1000000);
	fprintf(out, ngettext("%s file\n", "%s files\n", count), uint64_to_str(totals.files, 0));
}

void print_totals_adv(FILE* out, bool debug)
{
	fputc('\n', out);
	fputs(_("Totals:"), out);
	fputc('\n', out);
	fprintf(out, _("  Number of files:    %s\n"), uint64_to_str(totals.files, 0));
	print_adv_helper(out, totals.streams, totals.blocks, totals.compressed_size,
			totals.uncompressed_size, totals.check_mask, totals.padding_total);
	if (debug)
		print_memory_summary(out, totals.memory_needed, totals.sizes_in_headers);
}

void print_totals_robot(FILE* out, bool debug)
{
	char checks[1024];
	get_check_names(checks, totals.check_mask, false, false);

	fprintf(out, "totals\t%llu\t%llu\t%llu\t%llu\t%s\t%s\t%llu\t%llu",
			ull(totals.streams), ull(totals.blocks), ull(totals.compressed_size),
			ull(totals.uncompressed_size),
			get_ratio(totals.compressed_size, totals.uncompressed_size), checks,
			ull(totals.padding_total), ull(totals.files));
	if (debug)
		fprintf(out, "\t%llu\t%s", ull(totals.memory_needed), totals.sizes_in_headers ? "yes" : "no");
	fputc('\n', out);
}

bool file_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	return io_pread(static_cast<io_pair*>(src->context), buf, size, pos);
}

} // namespace

void list_print(FILE* out, const list_found* found, const char* name)
{
	plain_numbers = is_plain_number_locale();
	const verbosity_level verbosity = message_verbosity_get();
	if (opt_robot)
		print_info_robot(out, found, name, verbosity >= V_VERBOSE);
	else if (verbosity < V_VERBOSE)
		print_info_basic(out, found, name);
	else
		print_info_adv(out, found);
}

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
	const io_src_rules rules = { true, true, true };
	io_pair* pair = io_open_src(filename, rules);
	if (pair == nullptr)
		return;

	const list_source src = { pair->src_name, static_cast<uint64_t>(pair->src_st.st_size),
		file_read, pair, false };
	// The tables come from the scan, which takes their rows only where
	// they are shown, and reads block headers only where those are shown.
	// A block that cannot be read ends the report after the blocks before
	// it, and the file does not count in the totals.
	const verbosity_level verbosity = message_verbosity_get();
	list_found found = list_found_init();
	if (list_scan_indexes(&found, &src, hardware_memlimit_get(MODE_LIST),
			    verbosity >= V_VERBOSE)) {
		const bool read = verbosity < V_VERBOSE
				|| list_scan_blocks(&found, &src, verbosity >= V_DEBUG);
		list_print(stdout, &found, pair->src_name);
		if (read)
			update_totals(&found);
	}
	list_found_end(&found);

	(void)io_close(pair, false, nullptr);
}

void list_totals()
{
	const bool debug = message_verbosity_get() >= V_DEBUG;
	if (opt_robot) {
		print_totals_robot(stdout, debug);
	} else if (totals.files >= 2) {
		if (message_verbosity_get() >= V_VERBOSE)
			print_totals_adv(stdout, debug);
		else
			print_totals_basic(stdout);
	}
}
