// SPDX-License-Identifier: MIT
// Decoding with --single-stream (the first stream only, whatever follows it
// left alone) and --ignore-check (the integrity check not verified).

#include <gtest/gtest.h>
#include <lzma.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

const std::string& first_data()
{
	static const std::string data = text_data(40000, 11);
	return data;
}

const std::string& first_stream()
{
	static const std::string stream = qk_compress(first_data());
	return stream;
}

/// Where the index of the last stream of `file` starts: the footer's
/// backward size counts it in units of four bytes.
size_t index_start(const std::string& file)
{
	const size_t footer = file.size() - 12;
	const uint8_t* b = bytes_of(file) + footer + 4;
	const uint32_t backward = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
	return footer - (static_cast<size_t>(backward) + 1) * 4;
}

/// `stream` with one bit of its last block's check value flipped (the check
/// is what precedes the index).
std::string damaged_check(std::string stream, size_t check_size)
{
	stream[index_start(stream) - check_size] ^= 0x01;
	return stream;
}

/// `stream` whose first LZMA2 chunk has an invalid control byte.
std::string damaged_data(std::string stream)
{
	const size_t header_size = (static_cast<uint8_t>(stream[12]) + 1) * 4;
	stream[12 + header_size] = 0x03;
	return stream;
}

const char* const kept_warning =
		"qk: f.qk: Data follows the first stream and was not decompressed, not removing\n";

} // namespace

// Whatever follows the first stream is left without a word, with one thread
// and with the threaded decoder, when decompressing and when testing.
TEST(SingleStream, FirstStreamOnlyToStandardOutput)
{
	const std::string other = qk_compress(qktest::random_data(5000, 3), LZMA_CHECK_SHA256, 1);
	const std::string legacy_data = text_data(3000, 4);
	const std::string empty_stream = qk_compress("");
	struct follow_case {
		const char* name;
		std::string input;
		std::string data;
	};
	const follow_case cases[] = {
		{ "concatenated streams", first_stream() + other, first_data() },
		{ "stream padding", first_stream() + std::string(8, '\0'), first_data() },
		{ "padding and a stream", first_stream() + std::string(4, '\0') + other, first_data() },
		{ "trailing garbage", first_stream() + "garbage garbage!", first_data() },
		{ "one stray byte", first_stream() + "x", first_data() },
		{ "empty first stream", empty_stream + other, "" },
		{ "legacy file and garbage", alone_compress(legacy_data) + "garbage", legacy_data },
	};
	for (const follow_case& c : cases) {
		for (const std::vector<std::string>& extra : { std::vector<std::string> {},
				     std::vector<std::string> { "-T2" } }) {
			SCOPED_TRACE(std::string(c.name) + (extra.empty() ? "" : " -T2"));
			check_case(with_stdin(qk_case(with(extra, { "-dc", "--single-stream" })), c.input),
					{ 0, c.data });
			check_case(with_stdin(qk_case(with(extra, { "-t", "--single-stream" })), c.input), { 0 });
		}
	}
}

// Once the first stream is over, nothing more is needed from a pipe when no
// source is to be removed: qk must not wait for whatever comes next (a
// protocol that goes on, a producer that keeps its end open).
TEST(SingleStream, EndsAtTheFirstStreamWithoutWaitingForMoreInput)
{
	for (const char* mode : { "-dc", "-t" }) {
		for (const std::vector<std::string>& extra : { std::vector<std::string> {},
				     std::vector<std::string> { "-T2" } }) {
			SCOPED_TRACE(std::string(mode) + (extra.empty() ? "" : " -T2"));
			run_spec launch = with_stdin(qk_case(with(extra, { mode, "--single-stream" })),
					first_stream() + "more data, long after");
			// The rest comes far later than the run may take.
			launch.stdin_chunk = first_stream().size();
			launch.stdin_interval = 60;
			launch.timeout = 5;
			check_case(launch, { 0, std::string(mode) == "-t" ? "" : first_data() });
		}
	}
}

// Replacing a file keeps it when it holds more than its first stream; the
// output is complete and stays.
TEST(SingleStream, SourceWithMoreDataIsKept)
{
	const std::string with_more = first_stream() + qk_compress("more");
	struct place_case {
		const char* name;
		std::vector<std::string> args;
		std::string input;
		expectation want;
	};
	const place_case cases[] = {
		{ "two streams", { "-d", "--single-stream", "f.qk" }, with_more,
				{ 2, "", kept_warning, { { "f.qk", with_more }, { "f", first_data() } } } },
		{ "padding", { "-d", "--single", "f.qk" }, first_stream() + std::string(4, '\0'),
				{ 2, "", kept_warning,
						{ { "f.qk", first_stream() + std::string(4, '\0') }, { "f", first_data() } } } },
		{ "threads", { "-d", "-T2", "--single-stream", "f.qk" }, with_more,
				{ 2, "", kept_warning, { { "f.qk", with_more }, { "f", first_data() } } } },
		{ "one stream is replaced", { "-d", "--single-stream", "f.qk" }, first_stream(),
				{ 0, "", "", { { "f.qk", absent() }, { "f", first_data() } } } },
		// Nothing would be removed, so there is nothing to warn about.
		{ "kept anyway", { "-dk", "--single-stream", "f.qk" }, with_more,
				{ 0, "", "", { { "f.qk", with_more }, { "f", first_data() } } } },
		{ "-Q", { "-dQ", "--single-stream", "f.qk" }, with_more,
				{ 0, "", kept_warning, { { "f.qk", with_more }, { "f", first_data() } } } },
	};
	for (const place_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("f.qk"), c.input);
		check_case(qk_case(c.args), c.want, &dir);
	}

	// A legacy file with something after it, named as a legacy file.
	scratch_dir dir;
	const std::string legacy = alone_compress("legacy data") + "tail";
	write_file(dir.file("f.lzma"), legacy);
	check_case(qk_case({ "-d", "--single-stream", "f.lzma" }),
			{ 2, "", "qk: f.lzma: Data follows the first stream and was not decompressed, not removing\n",
					{ { "f.lzma", legacy }, { "f", "legacy data" } } },
			&dir);
}

TEST(SingleStream, DamagedFirstStreamIsStillAnError)
{
	const std::string rest = qk_compress("rest");
	struct bad_case {
		const char* name;
		std::string input;
		const char* message;
	};
	const bad_case cases[] = {
		{ "corrupt data", damaged_data(first_stream()) + rest, "qk: f.qk: Compressed data is corrupt\n" },
		{ "bad check", damaged_check(first_stream(), 8) + rest, "qk: f.qk: Compressed data is corrupt\n" },
		{ "cut short", first_stream().substr(0, first_stream().size() - 20),
				"qk: f.qk: Unexpected end of input\n" },
	};
	for (const bad_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("f.qk"), c.input);
		check_case(qk_case({ "-d", "--single-stream", "f.qk" }),
				{ 1, "", c.message, { { "f.qk", c.input }, { "f", absent() } } }, &dir);
	}
}

// Without the option the rest of the input still counts, as before.
TEST(SingleStream, WithoutTheOptionTrailingDataIsCorrupt)
{
	const std::string input = first_stream() + "garbage garbage!";
	check_case(with_stdin(qk_case({ "-dc" }), input),
			{ 1, first_data(), "qk: (stdin): Compressed data is corrupt\n" });
	// The option set by an environment variable acts as on the command line.
	run_spec launch = with_stdin(qk_case({ "-dc" }), input);
	launch.env.emplace_back("QK_DEFAULTS", "--single-stream");
	check_case(launch, { 0, first_data() });
}

TEST(IgnoreCheck, DamagedCheckValue)
{
	const std::string crc64 = damaged_check(first_stream(), 8);
	// Blocks that store their sizes, so that threads really decode them.
	const std::vector<std::string> parts = { text_data(30000, 5), qktest::random_data(20000, 6) };
	const std::string sized = damaged_check(make_stream(parts, LZMA_CHECK_CRC32, true), 4);
	const std::string sized_data = parts[0] + parts[1];
	const std::string sha = qk_compress(first_data(), LZMA_CHECK_SHA256, 1);
	const std::string sha_damaged = damaged_check(sha, 32);

	struct check_row {
		const char* name;
		std::vector<std::string> threads;
		const char* option;
		std::string input;
		std::string data;
	};
	const check_row rows[] = {
		{ "crc64", {}, "--ignore-check", crc64, first_data() },
		{ "crc32, threads", { "-T2" }, "--ignore-check", sized, sized_data },
		{ "sha256", {}, "--ignore-check", sha_damaged, first_data() },
		{ "abbreviated", {}, "--ign", crc64, first_data() },
	};
	for (const check_row& r : rows) {
		SCOPED_TRACE(r.name);
		check_case(with_stdin(qk_case(with(r.threads, { "-dc", r.option })), r.input), { 0, r.data });
		check_case(with_stdin(qk_case(with(r.threads, { "-t", r.option })), r.input), { 0 });
		// Without the option the damage is found, as before.
		check_case(with_stdin(qk_case(with(r.threads, { "-t" })), r.input),
				{ 1, "", "qk: (stdin): Compressed data is corrupt\n" });
	}

	// In place: the output replaces the file as usual.
	scratch_dir dir;
	write_file(dir.file("f.qk"), crc64);
	check_case(qk_case({ "-d", "--ignore-check", "f.qk" }),
			{ 0, "", "", { { "f.qk", absent() }, { "f", first_data() } } }, &dir);
}

TEST(IgnoreCheck, DamagedDataIsStillAnError)
{
	const std::string input = damaged_data(first_stream());
	for (const char* threads : { "-T1", "-T2" }) {
		SCOPED_TRACE(threads);
		check_case(with_stdin(qk_case({ threads, "-dc", "--ignore-check" }), input),
				{ 1, "", "qk: (stdin): Compressed data is corrupt\n" });
	}
	scratch_dir dir;
	write_file(dir.file("f.qk"), input);
	check_case(qk_case({ "-d", "--ignore-check", "f.qk" }),
			{ 1, "", "qk: f.qk: Compressed data is corrupt\n", { { "f.qk", input }, { "f", absent() } } },
			&dir);
}

// A check of a type that liblzma does not know is not verified in any case;
// having asked for no verification, the user gets no warning about it.
TEST(IgnoreCheck, UnknownCheckTypeNeedsNoWarning)
{
	const std::string s = unsupported_check_stream("unknown check");

	check_case(with_stdin(qk_case({ "-dc" }), s),
			{ 2, "unknown check",
					"qk: (stdin): Unsupported type of integrity check; not verifying file integrity\n" });
	check_case(with_stdin(qk_case({ "-dc", "--ignore-check" }), s), { 0, "unknown check" });
}
