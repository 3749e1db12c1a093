// SPDX-License-Identifier: MIT
// --range: the bytes of a range of the uncompressed data, through the index
// of a seekable file and decoded from the start otherwise, with one thread
// and with several; damage inside and outside the range; the option's
// errors and its company (--single-stream, --ignore-check, -M, --files).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

/// Where the blocks of a file lie, as liblzma's own index reader sees it.
struct block_place {
	uint64_t compressed_offset;
	uint64_t total_size;
	uint64_t uncompressed_offset;
	uint64_t uncompressed_size;
};

std::vector<block_place> blocks_of(const std::string& file)
{
	std::vector<block_place> places;
	lzma_index* index = liblzma_file_index(file);
	if (index == nullptr) {
		ADD_FAILURE() << "liblzma cannot read the index";
		return places;
	}
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
		places.push_back({ iter.block.compressed_file_offset, iter.block.total_size,
				iter.block.uncompressed_file_offset, iter.block.uncompressed_size });
	lzma_index_end(index, nullptr);
	return places;
}

/// The data of `file` as liblzma decodes it: the reference that every range
/// is cut from.
std::string reference(const std::string& file)
{
	std::string data;
	EXPECT_TRUE(qk_decompress(file, &data));
	return data;
}

/// The bytes of [begin, end) of `data`, as tail and head would cut them.
std::string cut(const std::string& data, uint64_t begin, uint64_t end)
{
	if (begin >= data.size())
		return "";
	return data.substr(begin, end - begin);
}

/// How the input reaches qk.
enum class feed { named,
	redirected,
	piped };

run_spec range_case(const std::vector<std::string>& args, feed how, const std::string& path,
		const std::string& file)
{
	run_spec launch = qk_case(args);
	switch (how) {
	case feed::named:
		launch.args.push_back(path);
		break;
	case feed::redirected:
		launch.stdin_kind = input_kind::file;
		launch.stdin_data = path;
		break;
	case feed::piped:
		launch = with_stdin(launch, file);
		break;
	}
	return launch;
}

const char* feed_name(feed how)
{
	return how == feed::named ? "named" : how == feed::redirected ? "redirected"
								      : "piped";
}

/// A file of many blocks in two streams with padding between them, the
/// second with another check; and a file of one block.
const std::string& many_blocks()
{
	static const std::string file = make_stream({ text_data(30000, 1), text_data(25000, 2), "", qktest::random_data(9000, 3) },
							LZMA_CHECK_CRC64)
			+ zeros(8) + make_stream({ text_data(20000, 4), text_data(7, 5) }, LZMA_CHECK_SHA256, true);
	return file;
}

const std::string& one_block()
{
	static const std::string file = qk_compress(text_data(70000, 6));
	return file;
}

} // namespace

// Every range of the table, from each kind of input, with one thread and
// with three, gives exactly the bytes of the reference decoder; the named
// file is neither removed nor joined by an output file.
TEST(Range, EachRangeGivesTheBytesOfTheData)
{
	struct range_row {
		const char* name;
		std::string text;
		uint64_t begin;
		uint64_t end;
	};
	// 30000 + 25000 + 0 + 9000 in the first stream, 20000 + 7 in the second.
	const uint64_t size = 84007;
	const std::vector<range_row> rows = {
		{ "empty", "100-100", 100, 100 },
		{ "empty by size", "5,0", 5, 5 },
		{ "one byte", "5,1", 5, 6 },
		{ "inside one block", "1000-2000", 1000, 2000 },
		{ "across a block boundary", "29990-30010", 29990, 30010 },
		{ "across the empty block", "54999,2", 54999, 55001 },
		{ "across the streams and the padding", "63990-64010", 63990, 64010 },
		{ "with suffixes", "1KiB,2KiB", 1024, 3072 },
		{ "the last byte", std::to_string(size - 1) + "-", size - 1, size },
		{ "ending past the end", "84000,100", 84000, 84100 },
		{ "starting at the end", std::to_string(size) + "-", size, UINT64_MAX },
		{ "past the end", "1MiB-2MiB", 1 << 20, 2 << 20 },
		{ "the whole file", "0-", 0, UINT64_MAX },
	};
	struct file_row {
		const char* name;
		const std::string& file;
	};
	const file_row files[] = { { "many blocks", many_blocks() }, { "one block", one_block() } };

	for (const file_row& f : files) {
		const std::string data = reference(f.file);
		scratch_dir dir;
		write_file(dir.file("f.qk"), f.file);
		for (const range_row& r : rows) {
			const std::string want = cut(data, r.begin, r.end);
			for (const feed how : { feed::named, feed::redirected, feed::piped })
				for (const char* threads : { "-T1", "-T3" }) {
					SCOPED_TRACE(std::string(f.name) + ", " + r.name + ", " + feed_name(how) + ", "
							+ threads);
					check_case(range_case({ "-d", threads, "--range=" + r.text }, how,
								   dir.file("f.qk"), f.file),
							{ 0, want, "", { { "f.qk", f.file }, { "f", absent() } } }, &dir);
				}
		}
		// Testing reads the same blocks and writes nothing.
		SCOPED_TRACE(f.name);
		check_case(qk_case({ "-t", "-T3", "--range=1000-40000", "f.qk" }), { 0, "", "" }, &dir);
	}
}

// With -v the way taken is named: the blocks read through the index of a
// seekable file, counted from 1; decoding from the start for a pipe, which
// cannot seek, and for a file whose index is damaged. The summary is that
// of decompression, compressed bytes read and bytes written, without a
// ratio (a range reads more than it writes).
TEST(Range, VerboseSaysWhichWayWasTaken)
{
	std::string broken_index = many_blocks();
	broken_index[broken_index.size() - 14] ^= 1;
	scratch_dir dir;
	write_file(dir.file("f.qk"), many_blocks());
	write_file(dir.file("g.qk"), broken_index);
	const std::string data = reference(many_blocks());
	const std::string want = cut(data, 100, 200);
	const std::string by_index = "qk: f.qk: Reading the range through the index: ";
	auto summary_of = [](const std::string& err, const std::string& name) {
		const size_t at = err.rfind(name + ": ");
		return at == std::string::npos ? std::string() : err.substr(at);
	};
	struct way_row {
		const char* range;
		std::string text;
		uint64_t begin;
		uint64_t end;
	};
	const way_row ways[] = {
		{ "100-200", "block 1 of 6", 100, 200 },
		{ "29990-30010", "blocks 1-2 of 6", 29990, 30010 },
		{ "54999,2", "blocks 2-4 of 6", 54999, 55001 },
		{ "1MiB-", "no block of 6", 1 << 20, 1 << 20 },
	};
	for (const way_row& w : ways) {
		SCOPED_TRACE(w.range);
		const std::string range = std::string("--range=") + w.range;
		const std::string bytes = cut(data, w.begin, w.end);
		const std::string written = std::to_string(bytes.size()) + " B\n";
		const run_result r = check_case(qk_case({ "-dcv", range, "f.qk" }),
				{ 0, bytes, glob(by_index + w.text + "\n...") }, &dir);
		const std::string summary = summary_of(r.err, "f.qk");
		EXPECT_NE(summary.find(" / " + written), std::string::npos) << r.err;
		EXPECT_EQ(summary.find(" = "), std::string::npos) << r.err;
		EXPECT_EQ(summary.find(" > "), std::string::npos) << r.err;
	}
	const run_result r = check_case(with_stdin(qk_case({ "-dcv", "--range=100-200" }), many_blocks()),
			{ 0, want,
					glob("qk: (stdin): Standard input cannot seek: decoding from the start "
					     "to reach the range\n...") },
			&dir);
	const std::string summary = summary_of(r.err, "(stdin)");
	EXPECT_NE(summary.find(" / 100 B\n"), std::string::npos) << r.err;
	EXPECT_EQ(summary.find(" = "), std::string::npos) << r.err;
	// Standard input redirected from the file reads through the index.
	run_spec redirected = qk_case({ "-dcv", "--range=100-200" });
	redirected.stdin_kind = input_kind::file;
	redirected.stdin_data = dir.file("f.qk");
	check_case(redirected,
			{ 0, want, glob("qk: (stdin): Reading the range through the index: block 1 of 6\n...") },
			&dir);
	// The damage lies after the range, beyond the block that holds its
	// end: decoding stops before it.
	check_case(qk_case({ "-dcv", "--range=100-200", "g.qk" }),
			{ 0, want,
					glob("qk: g.qk: No usable index: decoding from the start to reach the "
					     "range\n...") },
			&dir);
	// The legacy format and other data have no index to use.
	write_file(dir.file("f.lzma"), alone_compress(data));
	write_file(dir.file("plain"), data);
	for (const auto& [option, name] : { std::pair<const char*, const char*> { "-dcv", "f.lzma" },
			     { "-dcfv", "plain" } })
		check_case(qk_case({ option, "--range=100-200", name }),
				{ 0, want,
						glob(std::string("qk: ") + name
								+ ": The format has no index: decoding from the start to "
								  "reach the range\n...") },
				&dir);
}

// Damage in a block outside the range changes nothing; damage in a block
// of the range fails the file with decompression's message, after the
// bytes of the range before that block and with nothing of the block.
TEST(Range, OnlyTheCoveringBlocksAreRead)
{
	const std::string file = many_blocks();
	const std::string data = reference(file);
	const std::vector<block_place> places = blocks_of(file);
	ASSERT_EQ(places.size(), 6u);
	const block_place& second = places[1];

	std::string in_data = file;
	in_data[second.compressed_offset + second.total_size / 2] ^= 0x20;
	std::string in_check = file;
	in_check[second.compressed_offset + second.total_size - 3] ^= 0x01;

	scratch_dir dir;
	const std::pair<const char*, const std::string*> cases[] = { { "data", &in_data },
		{ "check", &in_check } };
	for (const auto& [where, damaged] : cases) {
		write_file(dir.file("f.qk"), *damaged);
		for (const char* threads : { "-T1", "-T4" }) {
			SCOPED_TRACE(std::string(where) + ", " + threads);
			check_case(qk_case({ "-dc", threads, "--range=0-30000", "f.qk" }),
					{ 0, cut(data, 0, 30000) }, &dir);
			check_case(qk_case({ "-dc", threads, "--range=60000-", "f.qk" }),
					{ 0, cut(data, 60000, UINT64_MAX) }, &dir);
			check_case(qk_case({ "-dc", threads, "--range=20000-70000", "f.qk" }),
					{ 1, cut(data, 20000, 30000), "qk: f.qk: Compressed data is corrupt\n" },
					&dir);
			check_case(qk_case({ "-t", threads, "--range=30000,1", "f.qk" }),
					{ 1, "", "qk: f.qk: Compressed data is corrupt\n" }, &dir);
		}
	}
}

// Each malformed range ends the run before any file is touched.
TEST(Range, BadRangesAreFatalBeforeAnyFile)
{
	scratch_dir dir;
	write_file(dir.file("f.qk"), one_block());
	const std::string usage = "qk: --range=%s: Not a range (BEGIN-END, BEGIN,SIZE or BEGIN-)\n";
	auto not_a_range = [&](const std::string& text) {
		std::string line = usage;
		line.replace(line.find("%s"), 2, text);
		return line;
	};
	struct bad_row {
		std::string text;
		std::string message;
	};
	const std::vector<bad_row> rows = {
		{ "", not_a_range("") },
		{ "abc", not_a_range("abc") },
		{ "100", not_a_range("100") },
		{ "-100", not_a_range("-100") },
		{ ",100", not_a_range(",100") },
		{ "1-2-3", not_a_range("1-2-3") },
		{ "1-2,3", not_a_range("1-2,3") },
		{ "1,x", not_a_range("1,x") },
		{ "5-3", "qk: --range=5-3: END is below BEGIN\n" },
		{ "1KiB-1000", "qk: --range=1KiB-1000: END is below BEGIN\n" },
		{ "3XiB-", "qk: XiB: Invalid multiplier suffix\n"
			   "qk: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).\n" },
		{ "99999999999999999999-",
				"qk: Value of the option `range' must be in the range [0, 18446744073709551615]\n" },
		{ "18446744073709551615,2", "qk: Value of the option `range' must be in the range [0, 0]\n" },
	};
	for (const bad_row& r : rows) {
		SCOPED_TRACE(r.text);
		check_case(qk_case({ "-d", "--range=" + r.text, "f.qk" }),
				{ 1, "", r.message, { { "f.qk", one_block() }, { "f", absent() } } }, &dir);
	}
	for (const char* mode : { "-z", "-l" }) {
		SCOPED_TRACE(mode);
		check_case(qk_case({ mode, "--range=0-", "f.qk" }),
				{ 1, "", "qk: --range works only when decompressing or testing\n",
						{ { "f.qk", one_block() }, { "f.qk.qk", absent() } } },
				&dir);
	}
}

// --single-stream keeps the range within the first stream; --ignore-check
// lets a block with a wrong check through; a block that needs more memory
// than -M allows gets decompression's message; --files takes the range of
// each file.
TEST(Range, WorksWithTheDecodingOptions)
{
	const std::string file = many_blocks();
	const std::string data = reference(file);
	const std::vector<block_place> places = blocks_of(file);
	scratch_dir dir;
	write_file(dir.file("f.qk"), file);
	for (const feed how : { feed::named, feed::piped }) {
		SCOPED_TRACE(feed_name(how));
		check_case(range_case({ "-dc", "--single-stream", "--range=63990-64010" }, how,
					   dir.file("f.qk"), file),
				{ 0, cut(data, 63990, 64000) }, &dir);
		check_case(range_case({ "-dc", "--single-stream", "--range=64000-" }, how,
					   dir.file("f.qk"), file),
				{ 0, "" }, &dir);
	}

	std::string bad_check = file;
	bad_check[places[0].compressed_offset + places[0].total_size - 1] ^= 0x01;
	write_file(dir.file("c.qk"), bad_check);
	check_case(qk_case({ "-dc", "--ignore-check", "--range=10,20", "c.qk" }), { 0, cut(data, 10, 30) },
			&dir);
	check_case(qk_case({ "-dc", "--range=10,20", "c.qk" }),
			{ 1, "", "qk: c.qk: Compressed data is corrupt\n" }, &dir);

	// The message of the memory limit is that of plain decompression.
	const run_result plain = run(qk_spec({ "-dc", "-M100KiB", "f.qk" }, dir.path));
	ASSERT_EQ(plain.exit_status, 1);
	ASSERT_NE(plain.err.find("Memory usage limit reached"), std::string::npos);
	for (const char* threads : { "-T1", "-T2" }) {
		SCOPED_TRACE(threads);
		check_case(qk_case({ "-dc", threads, "-M100KiB", "--range=10,20", "f.qk" }),
				{ 1, "", plain.err }, &dir);
	}

	write_file(dir.file("g.qk"), one_block());
	write_file(dir.file("names"), "f.qk\ng.qk\n");
	const std::string other = reference(one_block());
	check_case(qk_case({ "-dc", "--range=100,50", "--files=names" }),
			{ 0, cut(data, 100, 150) + cut(other, 100, 150) }, &dir);
	write_file(dir.file("names0"), std::string("g.qk\0f.qk\0", 10));
	check_case(qk_case({ "-t", "--range=100,50", "--files0=names0" }), { 0, "" }, &dir);
}

// A file written by qk with threads: the blocks it makes are the ones cut.
TEST(Range, FilesOfQkWithBlocks)
{
	const std::string data = text_data(3 << 20, 8);
	scratch_dir dir;
	write_file(dir.file("f"), data);
	check_case(qk_case({ "-k", "-1", "--block-size=256KiB", "f" }), { 0 }, &dir);
	const std::string file = read_file(dir.file("f.qk"));
	ASSERT_EQ(blocks_of(file).size(), 12u);
	// Two threads hold at most four blocks: the later ones wait for room.
	for (const char* threads : { "-T1", "-T2", "-T0" }) {
		SCOPED_TRACE(threads);
		check_case(qk_case({ "-dc", threads, "--range=1000000,1MiB", "f.qk" }),
				{ 0, data.substr(1000000, 1 << 20) }, &dir);
		check_case(qk_case({ "-dc", threads, "--range=0-", "f.qk" }), { 0, data }, &dir);
	}
}

// Other formats and unrecognised data copied with -f are cut the same way;
// sparse output to a regular file gets the same bytes.
TEST(Range, OtherFormatsAndSparseOutput)
{
	const std::string data = text_data(50000, 9);
	scratch_dir dir;
	write_file(dir.file("f.lzma"), alone_compress(data));
	write_file(dir.file("plain"), data);
	for (const feed how : { feed::named, feed::piped }) {
		SCOPED_TRACE(feed_name(how));
		check_case(range_case({ "-dc", "--range=1000,3000" }, how, dir.file("f.lzma"),
					   alone_compress(data)),
				{ 0, data.substr(1000, 3000) }, &dir);
		check_case(range_case({ "-dcf", "--range=49990-" }, how, dir.file("plain"), data),
				{ 0, data.substr(49990) }, &dir);
	}

	// Runs of zeros across blocks: holes in the output, written in whole
	// blocks whatever the range's start.
	const std::string zeroed = text_data(5000, 10) + zeros(300000) + text_data(5000, 11);
	const std::string file = make_stream({ zeroed.substr(0, 100000), zeroed.substr(100000) },
			LZMA_CHECK_CRC32);
	write_file(dir.file("z.qk"), file);
	for (const feed how : { feed::named, feed::piped })
		for (const char* range : { "--range=3001-306000", "--range=0-" }) {
			SCOPED_TRACE(std::string(feed_name(how)) + " " + range);
			run_spec launch = range_case({ "-dc", range }, how, dir.file("z.qk"), file);
			launch.stdout_path = dir.file("out");
			check_case(launch, { 0 }, &dir);
			const std::string got = read_file(dir.file("out"));
			EXPECT_TRUE(got == (std::string(range) == "--range=0-" ? zeroed : zeroed.substr(3001, 303000 - 1)))
					<< got.size() << " bytes";
		}

	// A run that fails after verified bytes that end in whole blocks of
	// zeros keeps them all in a regular file as in a pipe: the hole that
	// ends them gets its length, for a range as for plain decompression.
	const std::string first = text_data(5000, 12) + zeros(60536);
	std::string broken = make_stream({ first, text_data(5000, 13) }, LZMA_CHECK_CRC64, true);
	broken[blocks_of(broken)[1].compressed_offset + 2] ^= 0x10;
	write_file(dir.file("b.qk"), broken);
	for (const feed how : { feed::named, feed::piped })
		for (const auto& [args, skip] : { std::pair<std::vector<std::string>, size_t> { { "-dc", "--range=0-" }, 0 },
				     { { "-dc", "--range=8192-" }, 8192 }, { { "-dc" }, 0 } }) {
			SCOPED_TRACE(std::string(feed_name(how)) + " " + args.back());
			const std::string err = "qk: " + (how == feed::named ? dir.file("b.qk") : "(stdin)")
					+ ": Compressed data is corrupt\n";
			const std::string want = first.substr(skip);
			check_case(range_case(args, how, dir.file("b.qk"), broken), { 1, want, err }, &dir);
			run_spec launch = range_case(args, how, dir.file("b.qk"), broken);
			launch.stdout_path = dir.file("out");
			check_case(launch, { 1, "", err, { { "out", want } } }, &dir);
		}
}

namespace {

/// `file` (one stream) with its index and footer written anew by liblzma,
/// the uncompressed size of block `block` changed by `delta`: an index
/// that parses, with its CRC, and lies.
std::string with_lying_index(const std::string& file, size_t block, int64_t delta)
{
	lzma_stream_flags flags;
	if (lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(file.data())) != LZMA_OK) {
		ADD_FAILURE() << "no stream header";
		return file;
	}
	lzma_index* index = liblzma_file_index(file);
	lzma_index* lie = lzma_index_init(nullptr);
	if (index == nullptr || lie == nullptr) {
		ADD_FAILURE() << "liblzma cannot read the index";
		return file;
	}
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	uint64_t blocks_end = 0;
	for (size_t i = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++i) {
		const uint64_t size = iter.block.uncompressed_size + (i == block ? delta : 0);
		EXPECT_EQ(lzma_index_append(lie, nullptr, iter.block.unpadded_size, size), LZMA_OK);
		blocks_end = iter.block.compressed_file_offset + iter.block.total_size;
	}
	lzma_index_end(index, nullptr);

	std::string out = file.substr(0, blocks_end);
	std::string tail(lzma_index_size(lie) + LZMA_STREAM_HEADER_SIZE, '\0');
	size_t pos = 0;
	EXPECT_EQ(lzma_index_buffer_encode(lie, reinterpret_cast<uint8_t*>(tail.data()), &pos,
				  tail.size()),
			LZMA_OK);
	flags.backward_size = lzma_index_size(lie);
	EXPECT_EQ(lzma_stream_footer_encode(&flags, reinterpret_cast<uint8_t*>(tail.data() + pos)),
			LZMA_OK);
	lzma_index_end(lie, nullptr);
	return out + tail;
}

} // namespace

// An index whose CRC holds but whose sizes of an earlier block lie would
// put the verified bytes of later blocks at the wrong place: the headers of
// the blocks before the range, where they state their sizes, must agree.
TEST(Range, AnIndexThatLiesAboutEarlierBlocksFails)
{
	const std::string data = text_data(1 << 20, 12);
	scratch_dir dir;
	write_file(dir.file("f"), data);
	check_case(qk_case({ "-k", "-1", "--block-size=128KiB", "f" }), { 0 }, &dir);
	const std::string file = read_file(dir.file("f.qk"));
	ASSERT_EQ(blocks_of(file).size(), 8u);
	// The rebuilding itself changes nothing.
	ASSERT_EQ(with_lying_index(file, 0, 0), file);

	for (const int64_t delta : { 100, -100 }) {
		write_file(dir.file("g.qk"), with_lying_index(file, 0, delta));
		for (const char* threads : { "-T1", "-T3" })
			for (const char* range : { "--range=500000,100", "--range=1048570-" }) {
				SCOPED_TRACE(std::to_string(delta) + " " + threads + " " + range);
				check_case(qk_case({ "-dc", threads, range, "g.qk" }),
						{ 1, "", "qk: g.qk: Compressed data is corrupt\n" }, &dir);
			}
		// The lying block itself is decoded and found out.
		check_case(qk_case({ "-dc", "--range=1000,100", "g.qk" }),
				{ 1, "", "qk: g.qk: Compressed data is corrupt\n" }, &dir);
	}
}

// SIGINT ends a range read by threads while the writing thread is blocked
// on a reader that stalls and the threads wait for room in the ring: they
// are stopped and joined, and the run ends by the signal.
TEST(Range, InterruptWhileThreadsDecodeTheRange)
{
	const std::string data = text_data(16 << 20, 13);
	scratch_dir dir;
	write_file(dir.file("f"), data);
	check_case(qk_case({ "-k", "-0", "--block-size=1MiB", "f" }), { 0 }, &dir);
	const std::string file = read_file(dir.file("f.qk"));
	const std::string fifo = dir.file("out");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Held open and never read: the pipe fills and the ring of held
	// blocks with it.
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	for (const char* threads : { "-T2", "-T4" }) {
		SCOPED_TRACE(threads);
		run_spec launch = qk_case({ "-dc", threads, "--range=100000-", "f.qk" });
		launch.stdout_path = fifo;
		launch.send_signal = SIGINT;
		launch.signal_after = 0.5;
		launch.timeout = 5;
		check_case(launch,
				expectation::killed_by(SIGINT, "", { { "f.qk", file }, { "f", data } }), &dir);
	}
	close(reader);
}

namespace {

/// A file of eight blocks of 128 KiB whose headers state their sizes, made
/// by qk, and its data.
struct blocked_file {
	std::string data;
	std::string file;
	std::vector<block_place> places;
};

const blocked_file& eight_blocks()
{
	static const blocked_file made = [] {
		blocked_file b;
		b.data = text_data(1 << 20, 14);
		scratch_dir dir;
		write_file(dir.file("f"), b.data);
		check_case(qk_case({ "-k", "-1", "--block-size=128KiB", "f" }), { 0 }, &dir);
		b.file = read_file(dir.file("f.qk"));
		b.places = blocks_of(b.file);
		return b;
	}();
	return made;
}

/// `file` with 64 bytes in the middle of the data of the block at `place`
/// overwritten.
std::string damaged(const std::string& file, const block_place& place)
{
	std::string out = file;
	out.replace(place.compressed_offset + place.total_size / 2, 64, 64, '\x55');
	return out;
}

} // namespace

// A range that meets a damaged block (its data or its header) writes
// exactly the verified bytes before that block and fails with
// decompression's message, whether the file is read through its index or
// from a pipe, whether the output is a pipe or a regular file (where sparse
// output stages the end of a block of the output), with one thread and with
// several, which read ahead; from a pipe, a range that ends inside the
// damaged block fails too, and one that ends before it stops there.
TEST(Range, AFailingRangeWritesEveryVerifiedByteBeforeTheDamage)
{
	const blocked_file& b = eight_blocks();
	ASSERT_EQ(b.places.size(), 8u);
	std::string header = b.file;
	header[b.places[4].compressed_offset + 2] ^= 0x10;
	const uint64_t start = b.places[4].uncompressed_offset;
	const std::string s = std::to_string(start);
	struct row {
		const char* name;
		std::string range;
		uint64_t begin;
		uint64_t end;
		int status;
	};
	const std::vector<row> rows = {
		{ "ends before the damaged block", "100000,1000", 100000, 101000, 0 },
		{ "ends where the damaged block starts", std::to_string(start - 10) + ",10", start - 10,
				start, 0 },
		{ "824 bytes before the damaged block", std::to_string(start - 824) + ",2000",
				start - 824, start, 1 },
		{ "blocks before it and a partial sparse block", "200000-" + std::to_string(start + 5000),
				200000, start, 1 },
		{ "inside the damaged block", std::to_string(start + 100) + ",50", start, start, 1 },
		{ "to the end", "300000-", 300000, start, 1 },
	};
	scratch_dir dir;
	for (const std::string& file : { damaged(b.file, b.places[4]), header }) {
		write_file(dir.file("f.qk"), file);
		for (const row& r : rows)
			for (const feed how : { feed::named, feed::piped })
				for (const bool to_file : { false, true })
					for (const char* threads : { "-T1", "-T2", "-T4" }) {
						SCOPED_TRACE(std::string(r.name) + ", " + feed_name(how)
								+ (to_file ? ", to a file, " : ", to a pipe, ") + threads
								+ (file == header ? ", header" : ", data"));
						run_spec launch = range_case({ "-dc", threads, "--range=" + r.range }, how,
								dir.file("f.qk"), file);
						const std::string want = cut(b.data, r.begin, r.end);
						const std::string err = r.status == 0 ? ""
										      : "qk: " + (how == feed::named ? dir.file("f.qk") : "(stdin)")
										+ ": Compressed data is corrupt\n";
						if (to_file) {
							launch.stdout_path = dir.file("out");
							check_case(launch, { r.status, "", err, { { "out", want } } }, &dir);
						} else {
							check_case(launch, { r.status, want, err }, &dir);
						}
					}
	}
}

// Decoded from the start, a range is verified to the end of the block that
// holds its end and no further: a block whose header states no sizes (the
// one-thread encoder's) is found by its chunks, across streams and their
// padding, and a legacy file is decoded to its end.
TEST(Range, DecodedFromTheStartVerifiesTheBlockThatHoldsTheEnd)
{
	// Two streams without sizes in their block headers, padding between
	// them; the third block of the second stream is damaged.
	const std::vector<std::string> parts = { text_data(40000, 15), text_data(40000, 16),
		text_data(40000, 17), text_data(40000, 18), text_data(40000, 19) };
	const std::string data = parts[0] + parts[1] + parts[2] + parts[3] + parts[4];
	const std::string whole = make_stream({ parts[0], parts[1] }, LZMA_CHECK_CRC32) + zeros(4)
			+ make_stream({ parts[2], parts[3], parts[4] }, LZMA_CHECK_CRC64);
	const std::vector<block_place> places = blocks_of(whole);
	ASSERT_EQ(places.size(), 5u);
	const std::string file = damaged(whole, places[4]);
	scratch_dir dir;
	write_file(dir.file("f.qk"), file);
	struct row {
		const char* range;
		uint64_t begin;
		uint64_t end;
		int status;
	};
	const row rows[] = {
		{ "100,100", 100, 200, 0 },
		{ "79990,20", 79990, 80010, 0 },
		{ "85000,1000", 85000, 86000, 0 },
		{ "119990,20", 119990, 120010, 0 },
		{ "150000,20000", 150000, 160000, 1 },
		{ "165000,10", 160000, 160000, 1 },
	};
	for (const row& r : rows)
		for (const char* threads : { "-T1", "-T2" }) {
			SCOPED_TRACE(std::string(r.range) + " " + threads);
			check_case(with_stdin(qk_case({ "-dc", threads, std::string("--range=") + r.range }), file),
					{ r.status, cut(data, r.begin, r.end),
							r.status == 0 ? "" : "qk: (stdin): Compressed data is corrupt\n" },
					&dir);
		}

	// A block has verified once the decoder takes the next one's header
	// (one thread checks a block before it reads on, and so do threads for
	// a block whose header states no sizes, which they decode alone), and
	// with threads once its decoded bytes match its CRC: a damaged header
	// there does not fail the range, whatever the check. The same holds
	// for the last block before a damaged index.
	std::string next_header = whole;
	next_header[places[3].compressed_offset + 2] ^= 0x10;
	std::string sha = make_stream({ parts[0], parts[1] }, LZMA_CHECK_SHA256);
	sha[blocks_of(sha)[1].compressed_offset + 2] ^= 0x10;
	const blocked_file& b = eight_blocks();
	std::string index = b.file;
	index[index.size() - LZMA_STREAM_HEADER_SIZE - 5] ^= 0x10;
	write_file(dir.file("index.qk"), index);
	for (const char* threads : { "-T1", "-T2" }) {
		SCOPED_TRACE(threads);
		check_case(with_stdin(qk_case({ "-dc", threads, "--range=119990,10" }), next_header),
				{ 0, cut(data, 119990, 120000) }, &dir);
		check_case(with_stdin(qk_case({ "-dc", threads, "--range=119990,11" }), next_header),
				{ 1, cut(data, 119990, 120000), "qk: (stdin): Compressed data is corrupt\n" }, &dir);
		check_case(with_stdin(qk_case({ "-dc", threads, "--range=39990-" }), sha),
				{ 1, cut(data, 39990, 40000), "qk: (stdin): Compressed data is corrupt\n" }, &dir);
		check_case(qk_case({ "-dc", threads, "--range=1000000-", "index.qk" }),
				{ 1, cut(b.data, 1000000, UINT64_MAX), "qk: index.qk: Compressed data is corrupt\n" },
				&dir);
	}

	// One block without sizes, damaged after the range: to its end.
	std::string one = qk_compress(text_data(200000, 20), LZMA_CHECK_CRC64, 1);
	one.replace(one.size() - 2000, 64, 64, '\x55');
	std::string legacy = alone_compress(text_data(200000, 20), 1);
	legacy.replace(legacy.size() - 2000, 64, 64, '\x55');
	write_file(dir.file("one.qk"), one);
	write_file(dir.file("f.lzma"), legacy);
	for (const feed how : { feed::named, feed::piped })
		for (const auto& [name, bytes] : { std::pair<const char*, const std::string*> { "one.qk", &one },
				     { "f.lzma", &legacy } }) {
			SCOPED_TRACE(std::string(name) + " " + feed_name(how));
			const std::string shown = how == feed::named ? dir.file(name) : "(stdin)";
			check_case(range_case({ "-dc", "--range=0,1000" }, how, dir.file(name), *bytes),
					{ 1, "", "qk: " + shown + ": Compressed data is corrupt\n" }, &dir);
		}
}

// Decoded from the start, a range holds a block's part within half the
// memory limit: a longer part goes out as it is decoded, and the damage at
// its block's end still fails the file.
TEST(Range, DecodedFromTheStartHoldsWithinHalfTheMemoryLimit)
{
	const std::string data = text_data(1 << 20, 21);
	std::string file = make_stream({ data }, LZMA_CHECK_CRC64, true);
	file.replace(file.size() - 200, 64, 64, '\x55');
	scratch_dir dir;
	for (const char* threads : { "-T1", "-T2" })
		for (const char* limit : { "-M1MiB", "-M4MiB" }) {
			SCOPED_TRACE(std::string(threads) + " " + limit);
			const run_result got = check_case(with_stdin(qk_case({ "-dc", threads, limit, "--range=0-" }), file),
					{ 1, anything(), "qk: (stdin): Compressed data is corrupt\n" }, &dir);
			// What goes out unverified may end in what the damage made of it.
			if (std::string(limit) == "-M1MiB")
				EXPECT_TRUE(got.out.size() > (512u << 10)
						&& got.out.compare(0, 512 << 10, data, 0, 512 << 10) == 0)
						<< got.out.size();
			else
				EXPECT_EQ(got.out, "");
		}
}

namespace {

/// `file` with the header of the block at `place` rewritten to state
/// `uncompressed` bytes, its CRC32 made anew: a header that holds and lies.
std::string with_lying_header(const std::string& file, const block_place& place, lzma_vli uncompressed)
{
	std::string out = file;
	uint8_t* at = reinterpret_cast<uint8_t*>(out.data()) + place.compressed_offset;
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block {};
	block.version = 1;
	block.header_size = lzma_block_header_size_decode(at[0]);
	block.check = LZMA_CHECK_CRC64;
	block.filters = filters;
	EXPECT_EQ(lzma_block_header_decode(&block, nullptr, at), LZMA_OK);
	const uint32_t size = block.header_size;
	block.uncompressed_size = uncompressed;
	EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
	EXPECT_EQ(block.header_size, size);
	EXPECT_EQ(lzma_block_header_encode(&block, at), LZMA_OK);
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		free(filters[i].options);
	return out;
}

} // namespace

// The header of a block before the range that fails its own CRC32 (or is
// zeroed) says nothing against the index: the range is read; a header that
// holds and states other sizes than the index, or that holds and is no
// valid header, fails the range; a range that covers the damaged header
// fails, but for an empty one.
TEST(Range, ADamagedHeaderOfAnEarlierBlockDoesNotFailTheRange)
{
	const blocked_file& b = eight_blocks();
	ASSERT_EQ(b.places.size(), 8u);
	const block_place& second = b.places[1];
	std::string bad_crc = b.file;
	bad_crc[second.compressed_offset + 3] ^= 0x10;
	std::string zeroed = b.file;
	zeroed.replace(second.compressed_offset, 8, 8, '\0');
	const std::string lying = with_lying_header(b.file, second, second.uncompressed_size + 1);
	ASSERT_NE(lying, b.file);
	// A header whose CRC32 holds and which states a compressed size of 0:
	// not damaged, but no header liblzma accepts.
	std::string invalid = b.file;
	const size_t header_size = lzma_block_header_size_decode(static_cast<uint8_t>(invalid[second.compressed_offset]));
	std::string header(header_size, '\0');
	header[0] = invalid[second.compressed_offset];
	header.replace(1, 5, std::string("\x40\x00\x21\x01\x08", 5));
	const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(header.data()), header_size - 4, 0);
	for (size_t i = 0; i < 4; ++i)
		header[header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
	invalid.replace(second.compressed_offset, header_size, header);

	scratch_dir dir;
	const std::pair<const char*, const std::string*> good[] = { { "crc", &bad_crc },
		{ "zeroed", &zeroed } };
	for (const auto& [name, file] : good) {
		write_file(dir.file("f.qk"), *file);
		for (const char* threads : { "-T1", "-T3" }) {
			SCOPED_TRACE(std::string(name) + " " + threads);
			check_case(qk_case({ "-dc", threads, "--range=700000,1000", "f.qk" }),
					{ 0, cut(b.data, 700000, 701000) }, &dir);
			check_case(qk_case({ "-dc", threads, "--range=1048570-", "f.qk" }),
					{ 0, cut(b.data, 1048570, UINT64_MAX) }, &dir);
			check_case(qk_case({ "-dc", threads, "--range=100000,100000", "f.qk" }),
					{ 1, cut(b.data, 100000, second.uncompressed_offset),
							"qk: f.qk: Compressed data is corrupt\n" },
					&dir);
		}
	}
	// An empty range needs no byte of the data: the first block's damaged
	// header fails it neither through the index nor from a pipe.
	std::string first = b.file;
	first[b.places[0].compressed_offset + 2] ^= 0x10;
	write_file(dir.file("f.qk"), first);
	for (const feed how : { feed::named, feed::piped })
		for (const char* threads : { "-T1", "-T3" }) {
			SCOPED_TRACE(std::string("empty ") + feed_name(how) + " " + threads);
			check_case(range_case({ "-dc", threads, "--range=0-0" }, how, dir.file("f.qk"), first),
					{ 0 }, &dir);
		}
	for (const auto& [name, file] : { std::pair<const char*, const std::string*> { "lying", &lying },
			     { "invalid", &invalid } }) {
		write_file(dir.file("f.qk"), *file);
		for (const char* threads : { "-T1", "-T3" }) {
			SCOPED_TRACE(std::string(name) + " " + threads);
			check_case(qk_case({ "-dc", threads, "--range=700000,1000", "f.qk" }),
					{ 1, "", "qk: f.qk: Compressed data is corrupt\n" }, &dir);
		}
	}
}
