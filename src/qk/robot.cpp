// SPDX-License-Identifier: MIT
#include "qk/robot.hpp"

#include <cinttypes>
#include <cstdio>

namespace {

// The tab goes in front of the field, not after it, so a record never ends in a stray separator
// before its newline.
void number(std::string* out, uint64_t n)
{
	out->push_back('\t');
	// The tab is already out, so an unknown number still takes up its place and the fields after
	// it keep their positions.
	if (n == robot_unknown)
		return;
	// The largest uint64_t has 20 digits, 21 bytes with the terminator, so snprintf never
	// truncates and its result is the exact length to append.
	char buf[24];
	const int length = snprintf(buf, sizeof(buf), "%" PRIu64, n);
	out->append(buf, static_cast<size_t>(length));
}

// Text goes out unescaped, so it must be non-null and hold no tab or newline.
void word(std::string* out, const char* text)
{
	out->push_back('\t');
	out->append(text);
}

/// The type and the escaped name that every record of a file begins with.
void begin(std::string* out, const char* type, const char* name)
{
	// Assigning drops the previous record, so this must come before any field is appended.
	out->assign(type);
	out->push_back('\t');
	robot_escape(out, name);
}

void counts(std::string* out, const robot_counts& c)
{
	number(out, c.in);
	number(out, c.out);
	number(out, c.ms);
}

} // namespace

const char* robot_mode_name(operation_mode mode)
{
	switch (mode) {
	case MODE_COMPRESS:
		return "compress";
	case MODE_DECOMPRESS:
		return "decompress";
	case MODE_TEST:
		return "test";
	// Leaves the switch so that a value outside the enumerators gets a word too.
	case MODE_LIST:
		break;
	}
	return "list";
}

const char* robot_result_name(robot_result result)
{
	switch (result) {
	case robot_result::ok:
		return "ok";
	case robot_result::warning:
		return "warning";
	case robot_result::error:
		return "error";
	case robot_result::skipped:
		return "skipped";
	case robot_result::interrupted:
		break;
	}
	return "interrupted";
}

// Doubling the backslash keeps the escaping reversible: a real tab becomes \t, while a backslash
// followed by the letter t becomes \\t.
void robot_escape(std::string* out, const char* name)
{
	for (const char* p = name; *p != '\0'; ++p) {
		switch (*p) {
		case '\t':
			out->append("\\t");
			break;
		case '\n':
			out->append("\\n");
			break;
		case '\\':
			out->append("\\\\");
			break;
		default:
			out->push_back(*p);
		}
	}
}

void robot_start(std::string* out, const char* name, operation_mode mode, uint64_t size)
{
	begin(out, "start", name);
	word(out, robot_mode_name(mode));
	number(out, size);
	out->push_back('\n');
}

void robot_progress(std::string* out, const char* name, const robot_counts& c, uint64_t done,
		uint64_t of)
{
	begin(out, "progress", name);
	counts(out, c);
	number(out, done);
	number(out, of);
	out->push_back('\n');
}

void robot_end(std::string* out, const char* name, const robot_counts& c, robot_result result,
		int status)
{
	begin(out, "end", name);
	counts(out, c);
	word(out, robot_result_name(result));
	// Status must not be negative: -1 would convert to robot_unknown and leave the field empty.
	number(out, static_cast<uint64_t>(status));
	out->push_back('\n');
}

void robot_totals(std::string* out, uint64_t files, const robot_counts& c, int status)
{
	// Totals belong to no file, so the type is assigned here without begin and no name field
	// follows.
	out->assign("totals");
	number(out, files);
	counts(out, c);
	number(out, static_cast<uint64_t>(status));
	out->push_back('\n');
}

void robot_range(std::string* out, const char* name, uint64_t range_begin, uint64_t range_end,
		const char* how, uint64_t blocks)
{
	begin(out, "range", name);
	number(out, range_begin);
	number(out, range_end);
	word(out, how);
	number(out, blocks);
	out->push_back('\n');
}

void robot_damage_line(std::string* out, const char* name, const robot_damage& d)
{
	begin(out, "damage", name);
	word(out, d.part);
	// An unknown stream or block is 0 and prints as "0", unlike the unknown offsets below, which
	// leave empty fields.
	number(out, d.stream);
	number(out, d.block);
	number(out, d.uncompressed_begin);
	number(out, d.uncompressed_end);
	number(out, d.compressed_begin);
	number(out, d.compressed_end);
	word(out, d.done);
	word(out, d.reason);
	out->push_back('\n');
}

const char* robot_reason_name(lzma_ret ret)
{
	switch (ret) {
	// Salvage stores LZMA_OK as the error when reading the source failed, so here it does not mean
	// success.
	case LZMA_OK:
		return "read-error";
	case LZMA_NO_CHECK:
		return "no-check";
	case LZMA_UNSUPPORTED_CHECK:
		return "unsupported-check";
	case LZMA_MEM_ERROR:
		return "memory";
	case LZMA_MEMLIMIT_ERROR:
		return "memory-limit";
	case LZMA_FORMAT_ERROR:
		return "format";
	case LZMA_OPTIONS_ERROR:
		return "options";
	case LZMA_DATA_ERROR:
		return "corrupt";
	case LZMA_BUF_ERROR:
		return "truncated";
	// Codes that describe no fault in the input, such as LZMA_PROG_ERROR, end up as "bug".
	default:
		break;
	}
	return "bug";
}
