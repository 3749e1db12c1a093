// SPDX-License-Identifier: MIT
// Multithreaded coding with --threads and blocks of a chosen size: the output
// stays a valid container that every decoder reads, from pipes as from
// files, and limits, errors and interrupts behave as they do with one thread.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>
#include <sstream>
#include <vector>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"

using namespace qktest;

namespace {

/// Several blocks at preset 0, whose blocks are 1 MiB by default.
const std::string& multi_block_input()
{
	static const std::string data = text_data(3 << 20, 21) + qktest::random_data(1 << 20, 21);
	return data;
}

uint64_t mt_memusage(uint32_t threads, uint32_t preset, uint64_t block_size = 0)
{
	lzma_mt mt = {};
	mt.threads = threads;
	mt.preset = preset;
	mt.check = LZMA_CHECK_CRC64;
	mt.block_size = block_size;
	return lzma_stream_encoder_mt_memusage(&mt);
}

/// The most threads, up to liblzma's maximum, whose memory with blocks of
/// `block_size` fits `limit`; 0 when not even one does.
uint32_t threads_within(uint64_t limit, uint32_t preset, uint64_t block_size)
{
	uint32_t threads = 0;
	while (threads < 16384 && mt_memusage(threads + 1, preset, block_size) <= limit)
		++threads;
	return threads;
}

/// liblzma's threaded encoder: blocks of `block_size` with their sizes in
/// their headers, as threaded decoders need.
std::string mt_compress(const std::string& data, uint32_t preset, uint64_t block_size)
{
	lzma_mt mt = {};
	mt.threads = 2;
	mt.preset = preset;
	mt.check = LZMA_CHECK_CRC64;
	mt.block_size = block_size;
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK)
		throw std::runtime_error("lzma_stream_encoder_mt");
	std::string out(data.size() + data.size() / 2 + (1 << 16), '\0');
	strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
	strm.avail_in = data.size();
	strm.next_out = reinterpret_cast<uint8_t*>(&out[0]);
	strm.avail_out = out.size();
	const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
	out.resize(strm.total_out);
	lzma_end(&strm);
	if (ret != LZMA_STREAM_END)
		throw std::runtime_error("lzma_code");
	return out;
}

/// Runs qk with `input` as a regular file on standard input.
run_result qk_file_stdin(const std::vector<std::string>& args, const std::string& input)
{
	scratch_dir dir;
	write_file(dir.file("in"), input);
	run_spec launch = qk_spec(args, dir.path);
	launch.stdin_kind = input_kind::file;
	launch.stdin_data = dir.file("in");
	return run(launch);
}

/// The uncompressed sizes of the blocks that the list shows for `packed`.
std::vector<uint64_t> block_sizes(const std::string& packed)
{
	scratch_dir dir;
	write_file(dir.file("t.qk"), packed);
	const run_result listed = qk({ "--robot", "-lv", "t.qk" }, dir.path);
	EXPECT_EQ(listed.exit_status, 0) << listed.err;
	EXPECT_EQ(listed.err, "");
	std::vector<uint64_t> sizes;
	std::istringstream lines(listed.out);
	std::string line;
	while (std::getline(lines, line)) {
		if (line.rfind("block\t", 0) != 0)
			continue;
		std::istringstream fields(line);
		std::string field;
		for (int i = 0; i < 8; ++i)
			std::getline(fields, field, '\t');
		sizes.push_back(std::stoull(field));
	}
	return sizes;
}

/// Decodes `packed` with qk on one and on several threads, from a pipe and
/// from a file, with qkunpack and with liblzma, and expects `data` each time.
void expect_decodes_everywhere(const std::string& packed, const std::string& data)
{
	std::string out;
	EXPECT_TRUE(qk_decompress(packed, &out));
	EXPECT_TRUE(out == data);

	for (const char* threads : { "-T1", "-T4", "-T0" }) {
		SCOPED_TRACE(threads);
		for (const run_result& r : { qk_stdin({ "-dc", threads }, packed),
				     qk_file_stdin({ "-dc", threads }, packed) }) {
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(r.out == data);
		}
	}

	run_spec launch;
	launch.program = QKUNPACK_BIN;
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = packed;
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == data);
}

} // namespace

// Without threads and block sizes the output is the single-threaded
// encoder's, byte for byte.
TEST(Threads, OneThreadWritesWhatTheSingleThreadedEncoderWrites)
{
	const std::string data = text_data(300000, 4);
	const std::string reference = qk_compress(data, LZMA_CHECK_CRC64, 6);
	for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
			     { "-c" }, { "-c", "-T1" }, { "-c", "--threads=1" } }) {
		SCOPED_TRACE(args.back());
		for (const run_result& r : { qk_stdin(args, data), qk_file_stdin(args, data) }) {
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(r.out == reference);
		}
	}

	// The legacy and raw formats have no threaded encoder.
	for (const char* format : { "--format=lzma", "--format=raw" }) {
		SCOPED_TRACE(format);
		const run_result plain = qk_stdin({ "-c", "-q", format }, data);
		const run_result threaded = qk_stdin({ "-c", "-q", format, "-T4" }, data);
		EXPECT_EQ(plain.exit_status, 0);
		EXPECT_EQ(threaded.exit_status, 0);
		EXPECT_EQ(threaded.err, "");
		EXPECT_TRUE(threaded.out == plain.out);
	}
}

TEST(Threads, ThreadedOutputFromPipeAndFileDecodesEverywhere)
{
	const std::string& data = multi_block_input();
	const run_result piped = qk_stdin({ "-c", "-0", "-T4" }, data);
	const run_result filed = qk_file_stdin({ "-c", "-0", "-T4" }, data);
	for (const run_result& r : { piped, filed }) {
		ASSERT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		// liblzma's 1 MiB blocks at preset 0, sizes in the headers.
		EXPECT_EQ(block_sizes(r.out), std::vector<uint64_t>({ 1 << 20, 1 << 20, 1 << 20, 1 << 20 }));
		expect_decodes_everywhere(r.out, data);
	}
}

// --block-size sets the blocks with and without threads, and one thread
// writes the very layout that several do.
TEST(Threads, BlockSizeSetsTheBlocks)
{
	const std::string data = text_data(2500000, 9);
	const run_result one = qk_stdin({ "-c", "-1", "--block-size=1MiB" }, data);
	const run_result three = qk_file_stdin({ "-c", "-1", "-T3", "--block-size=1048576" }, data);
	for (const run_result& r : { one, three }) {
		ASSERT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.err, "");
	}
	EXPECT_TRUE(one.out == three.out);
	EXPECT_EQ(block_sizes(one.out), std::vector<uint64_t>({ 1 << 20, 1 << 20, 2500000 - (2 << 20) }));
	expect_decodes_everywhere(one.out, data);

	// A block larger than the input is one block.
	const run_result whole = qk_stdin({ "-c", "-1", "--block-size=1GiB" }, data);
	EXPECT_EQ(whole.exit_status, 0);
	EXPECT_EQ(whole.err, "");
	EXPECT_EQ(block_sizes(whole.out), std::vector<uint64_t>({ 2500000 }));

	const run_result zero = qk_stdin({ "-c", "--block-size=0" }, data);
	EXPECT_EQ(zero.exit_status, 1);
	EXPECT_EQ(zero.err, "qk: Value of the option `block-size' must be in the range [1, " + std::to_string(UINT64_C(1) << 47) + "]\n");
	EXPECT_EQ(zero.out, "");
}

// A block larger than a file is the one block of the file's size, and the
// threaded encoder is not made to allocate more. The largest block size
// accepted is one whose memory liblzma can still figure at the highest
// preset, so that it is not refused as an unsupported chain.
TEST(Threads, BlockSizeBeyondTheInput)
{
	const uint64_t largest = UINT64_C(1) << 47;
	lzma_mt mt = {};
	mt.threads = 1;
	mt.preset = 9 | LZMA_PRESET_EXTREME;
	mt.check = LZMA_CHECK_CRC64;
	mt.block_size = largest;
	ASSERT_NE(lzma_stream_encoder_mt_memusage(&mt), UINT64_MAX);

	for (const std::string& data : { std::string("abc"), text_data(100000, 5) }) {
		SCOPED_TRACE(data.size());
		const std::string exact = "--block-size=" + std::to_string(data.size());
		const run_result sized = qk_file_stdin({ "-c", "-1", exact }, data);
		ASSERT_EQ(sized.exit_status, 0) << sized.err;
		EXPECT_EQ(sized.err, "");
		EXPECT_EQ(block_sizes(sized.out), std::vector<uint64_t>({ data.size() }));
		std::string out;
		EXPECT_TRUE(qk_decompress(sized.out, &out));
		EXPECT_TRUE(out == data);

		for (const std::vector<std::string>& args : {
				     std::vector<std::string> { "-c", "-1", "--block-size=1GiB" },
				     std::vector<std::string> { "-c", "-1", "-T2", "--block-size=1GiB" },
				     std::vector<std::string> { "-c", "-1", "--block-size=" + std::to_string(largest) } }) {
			SCOPED_TRACE(args.back());
			const run_result r = qk_file_stdin(args, data);
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(r.out == sized.out);
		}
	}

	const run_result top = qk_file_stdin({ "-c", "-9e", "-T1", "--block-size=" + std::to_string(largest) }, "abc");
	EXPECT_EQ(top.exit_status, 0);
	EXPECT_EQ(top.err, "");
	EXPECT_TRUE(top.out == qk_file_stdin({ "-c", "-9e", "--block-size=3" }, "abc").out);

	const run_result over = qk_stdin({ "-c", "--block-size=" + std::to_string(largest + 1) }, "abc");
	EXPECT_EQ(over.exit_status, 1);
	EXPECT_EQ(over.err, "qk: Value of the option `block-size' must be in the range [1, " + std::to_string(largest) + "]\n");
	EXPECT_EQ(over.out, "");
}

// With threads and a known input size the input is split so that every
// thread gets a block, in whole 64 KiB, but not into blocks below 512 KiB;
// from a pipe the size is unknown and liblzma's block size (three
// dictionaries) stands.
TEST(Threads, KnownInputSizeIsSplitAmongTheThreads)
{
	const std::string text = text_data(8 << 20, 10);
	const std::vector<std::string> args = { "-c", "--lzma2=preset=0,dict=4MiB" };
	struct split_case {
		const char* threads;
		size_t size;
		bool regular_file;
		std::vector<uint64_t> blocks;
	};
	const split_case cases[] = {
		{ "-T2", 8 << 20, true, { 4 << 20, 4 << 20 } },
		{ "-T4", 8 << 20, true, { 2 << 20, 2 << 20, 2 << 20, 2 << 20 } },
		{ "-T3", 8 << 20, true, { 43 << 16, 43 << 16, (8 << 20) - (86 << 16) } },
		{ "-T4", 1 << 20, true, { 512 << 10, 512 << 10 } },
		{ "-T4", 8 << 20, false, { 8 << 20 } },
	};
	for (const split_case& c : cases) {
		SCOPED_TRACE(std::string(c.threads) + " " + std::to_string(c.size) + (c.regular_file ? " file" : " pipe"));
		const std::string data = text.substr(0, c.size);
		std::vector<std::string> with_threads = args;
		with_threads.push_back(c.threads);
		const run_result r = c.regular_file ? qk_file_stdin(with_threads, data)
						    : qk_stdin(with_threads, data);
		ASSERT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(block_sizes(r.out), c.blocks);
		std::string out;
		EXPECT_TRUE(qk_decompress(r.out, &out));
		EXPECT_TRUE(out == data);
	}
}

// Files of one run get blocks of their own sizes from the one threaded
// encoder: a later file with larger blocks than an earlier one, and then
// smaller ones again, all come out whole.
TEST(Threads, LaterFilesWithLargerBlocksAreCodedWhole)
{
	const std::string small = "a\n";
	const std::string medium = qktest::random_data(3 << 20, 21);
	const std::string large = qktest::random_data(12 << 20, 22);
	scratch_dir dir;
	write_file(dir.file("a"), small);
	write_file(dir.file("m"), medium);
	write_file(dir.file("z"), large);
	write_file(dir.file("b"), small);
	const run_result r = run(qk_spec({ "-1", "-T2", "-k", "a", "m", "z", "b" }, dir.path));
	ASSERT_EQ(r.term_signal, 0) << r.err;
	ASSERT_EQ(r.exit_status, 0) << r.err;
	for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>> {
			     { "a", small }, { "m", medium }, { "z", large }, { "b", small } }) {
		SCOPED_TRACE(name);
		std::string out;
		EXPECT_TRUE(qk_decompress(read_file(dir.file(name + ".qk")), &out));
		EXPECT_TRUE(out == data);
	}
}

// Standard input from a file that a caller has partly read: the blocks are
// cut for what is left, not for the whole file.
TEST(Threads, InputStartedPartWayIntoAFileIsSplitForWhatIsLeft)
{
	const std::string data = text_data(16 << 20, 11);
	scratch_dir dir;
	write_file(dir.file("in"), data);
	run_spec launch = program_case("/bin/sh", "sh",
			{ "-c", "dd bs=1048576 count=8 of=/dev/null 2>/dev/null && exec \"$0\" -c "
				"--lzma2=preset=0,dict=4MiB -T2",
					QK_BIN });
	launch.cwd = dir.path;
	launch.stdin_kind = input_kind::file;
	launch.stdin_data = dir.file("in");
	const run_result r = check_case(launch, { 0, anything(), "" });
	EXPECT_EQ(block_sizes(r.out), (std::vector<uint64_t> { 4 << 20, 4 << 20 }));
	std::string out;
	EXPECT_TRUE(qk_decompress(r.out, &out));
	EXPECT_TRUE(out == data.substr(8 << 20));
}

// The thread count goes down before the dictionary does.
TEST(Threads, MemoryLimitLowersThreadsFirst)
{
	const std::string data = text_data(100000, 7);
	const uint64_t limit_for_2 = mt_memusage(2, 6);
	run_result r = qk_stdin({ "-c", "-T4", "--memlimit-compress=" + std::to_string(limit_for_2) }, data);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "qk: Reduced the number of threads from 4 to 2 to not exceed the memory usage "
			 "limit of " + std::to_string(mib_up(limit_for_2))
					+ " MiB\n");
	std::string out;
	EXPECT_TRUE(qk_decompress(r.out, &out));
	EXPECT_EQ(out, data);

	// Down to one thread, then the dictionary: with one thread the output
	// is that of the single-threaded encoder.
	lzma_options_lzma opt;
	lzma_lzma_preset(&opt, 6);
	opt.dict_size = 4 << 20;
	const lzma_filter chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	const uint64_t limit_for_4mib = lzma_raw_encoder_memusage(chain);
	const std::string limit = "--memlimit-compress=" + std::to_string(limit_for_4mib);
	r = qk_stdin({ "-c", "-T4", limit }, data);
	EXPECT_EQ(r.exit_status, 0);
	const std::string mib = std::to_string(mib_up(limit_for_4mib));
	EXPECT_EQ(r.err, "qk: Reduced the number of threads from 4 to 1 to not exceed the memory usage "
			 "limit of " + mib
					+ " MiB\n"
					  "qk: Adjusted LZMA2 dictionary size from 8 MiB to 4 MiB to not exceed the memory "
					  "usage limit of "
					+ mib + " MiB\n");
	EXPECT_TRUE(r.out == qk_stdin({ "-c", "--lzma2=dict=4MiB" }, data).out);

	r = qk_stdin({ "-c", "-T4", "--no-adjust", "--memlimit-compress=" + std::to_string(limit_for_2) }, data);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: Memory usage limit is too low for the given filter setup.\n"
			 "qk: " + std::to_string(mib_up(mt_memusage(4, 6)))
					+ " MiB of memory is required. "
					  "The limit is "
					+ std::to_string(mib_up(limit_for_2)) + " MiB.\n");
}

// More threads than liblzma supports are capped, not refused; without a
// limit of the user's the threads are fitted into a quarter of the memory
// with a notice, and with one (even "no limit") nothing is lowered.
TEST(Threads, ThreadCountIsCappedAndFittedToMemory)
{
	const std::string data = text_data(200000, 11);
	const uint64_t quarter = lzma_physmem() / 4;
	const bool lowered = mt_memusage(16384, 0) > quarter;

	run_result r = qk_stdin({ "-c", "-0", "-T99999", "-v" }, data);
	EXPECT_EQ(r.exit_status, 0);
	const std::string notice_start = "qk: Reduced the number of threads from 16384 to ";
	const std::string notice_end = " to use at most a quarter of the physical memory ("
			+ std::to_string(mib_up(quarter)) + " MiB)\n";
	const size_t end = r.err.find(notice_end);
	if (lowered) {
		EXPECT_EQ(r.err.rfind(notice_start, 0), 0u) << r.err;
		ASSERT_NE(end, std::string::npos) << r.err;
		const uint32_t threads = static_cast<uint32_t>(
				std::stoul(r.err.substr(notice_start.size(), end - notice_start.size())));
		EXPECT_LE(mt_memusage(threads, 0), quarter);
		EXPECT_GT(mt_memusage(threads + 1, 0), quarter);
		EXPECT_EQ(r.err.substr(end + notice_end.size()).rfind("(stdin): ", 0), 0u) << r.err;
	} else {
		EXPECT_EQ(end, std::string::npos) << r.err;
	}
	std::string out;
	EXPECT_TRUE(qk_decompress(r.out, &out));
	EXPECT_TRUE(out == data);

	// The notice is for the verbose only and changes no status.
	r = qk_stdin({ "-c", "-0", "-T99999" }, data);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	expect_decodes_everywhere(r.out, data);

	r = qk_stdin({ "-c", "-0", "-T99999", "-v", "--memlimit-compress=0" }, data);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err.rfind("(stdin): ", 0), 0u) << r.err;

	r = qk_stdin({ "-dc", "-T99999" }, mt_compress(data, 0, 50000));
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == data);
}

// Under the quarter of the memory, a file is fitted with the blocks it gets
// (a small file: the 512 KiB floor), not with liblzma's default of three
// dictionaries (192 MiB at -9), which only input of unknown size gets.
TEST(Threads, SoftBoundFitsTheBlocksOfTheFile)
{
	const std::string data = text_data(100000, 13);
	const uint64_t quarter = lzma_physmem() / 4;
	const uint32_t fit_file = threads_within(quarter, 9, 512 << 10);
	const uint32_t fit_default = threads_within(quarter, 9, 0);
	if (fit_file >= 16384 || fit_file == fit_default || fit_default < 1)
		GTEST_SKIP() << "the quarter of this machine's memory does not tell the block sizes apart";
	const std::string notice_end = " to use at most a quarter of the physical memory ("
			+ std::to_string(mib_up(quarter)) + " MiB)\n";

	struct soft_case {
		uint32_t threads;
		bool regular_file;
		uint32_t fitted;
	};
	const soft_case cases[] = {
		{ fit_file, true, fit_file },
		{ fit_file + 1, true, fit_file },
		{ fit_file, false, fit_default },
	};
	for (const soft_case& c : cases) {
		SCOPED_TRACE(std::to_string(c.threads) + (c.regular_file ? " file" : " pipe"));
		const std::vector<std::string> args = { "-c", "-9", "-v", "-T" + std::to_string(c.threads) };
		const run_result r = c.regular_file ? qk_file_stdin(args, data) : qk_stdin(args, data);
		EXPECT_EQ(r.exit_status, 0);
		std::string notice;
		if (c.fitted != c.threads)
			notice = "qk: Reduced the number of threads from " + std::to_string(c.threads)
					+ " to " + std::to_string(c.fitted) + notice_end;
		EXPECT_EQ(r.err.substr(0, notice.size()), notice);
		EXPECT_EQ(r.err.substr(notice.size()).rfind("(stdin): ", 0), 0u) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), notice.empty() ? 1 : 2) << r.err;
		std::string out;
		EXPECT_TRUE(qk_decompress(r.out, &out));
		EXPECT_TRUE(out == data);
	}
}

// A limit of the user's is met for each file with the blocks that file gets,
// fewer threads first; only input of unknown size is fitted with the blocks
// of --block-size or liblzma's default.
TEST(Threads, MemoryLimitFitsTheBlocksOfEachFile)
{
	const std::string reduced = "qk: Reduced the number of threads from ";
	auto limit_text = [](uint64_t limit) {
		return " to not exceed the memory usage limit of " + std::to_string(mib_up(limit)) + " MiB\n";
	};

	// A small file gets the 512 KiB floor, not the default of 24 MiB at -6.
	{
		const std::string data = text_data(100000, 13);
		const uint64_t limit = mt_memusage(4, 6);
		const uint32_t fit = std::min<uint32_t>(threads_within(limit, 6, 512 << 10), 8);
		ASSERT_GT(fit, 4u);
		const std::vector<std::string> args = { "-c", "-T8", "--memlimit-compress=" + std::to_string(limit) };
		const run_result file = qk_file_stdin(args, data);
		EXPECT_EQ(file.exit_status, 0);
		EXPECT_EQ(file.err, fit == 8 ? "" : reduced + "8 to " + std::to_string(fit) + limit_text(limit));
		const run_result pipe = qk_stdin(args, data);
		EXPECT_EQ(pipe.exit_status, 0);
		EXPECT_EQ(pipe.err, reduced + "8 to 4" + limit_text(limit));
		for (const run_result* r : { &file, &pipe }) {
			std::string out;
			EXPECT_TRUE(qk_decompress(r->out, &out) && out == data);
		}
	}

	// A block size far beyond the file: the file gets one block of its own
	// size; from a pipe nothing fits.
	{
		const std::string data = text_data(300000, 14);
		const std::vector<std::string> args = { "-c", "-1", "-T2", "--block-size=1GiB", "-M", "200MiB" };
		const run_result file = qk_file_stdin(args, data);
		EXPECT_EQ(file.exit_status, 0);
		EXPECT_EQ(file.err, "");
		EXPECT_EQ(block_sizes(file.out), std::vector<uint64_t>({ data.size() }));
		const run_result pipe = qk_stdin(args, data);
		EXPECT_EQ(pipe.exit_status, 1);
		EXPECT_EQ(pipe.out, "");
		// Preset 1 has the smallest dictionary there is to shrink to.
		EXPECT_EQ(pipe.err, reduced + "2 to 1" + limit_text(200 << 20) + "qk: Memory usage limit is too low for the given filter setup.\n"
										 "qk: "
						+ std::to_string(mib_up(mt_memusage(1, 1, 1 << 30))) + " MiB of memory is required. The limit is 200 MiB.\n");
	}

	// In one run a small and a large file: the large one, whose blocks are
	// full, gets one thread, with the notice; the small one before it two.
	{
		scratch_dir dir;
		const std::string small = text_data(1 << 20, 15);
		const std::string large = text_data(6 << 20, 16);
		write_file(dir.file("small"), small);
		write_file(dir.file("large"), large);
		const uint64_t limit = mt_memusage(2, 1, 4 << 20) - 1;
		ASSERT_LE(mt_memusage(2, 1, 1 << 20), limit);
		ASSERT_LE(mt_memusage(1, 1, 4 << 20), limit);
		check_case(qk_case({ "-1", "-T2", "--block-size=4MiB", "--memlimit-compress=" + std::to_string(limit), "small", "large" }),
				{ 0, "", reduced + "2 to 1" + limit_text(limit),
						{ { "small.qk", qk_of(small) }, { "large.qk", qk_of(large) } } },
				&dir);
		EXPECT_EQ(block_sizes(read_file(dir.file("large.qk"))), std::vector<uint64_t>({ 4 << 20, 2 << 20 }));
	}
}

// A block that cannot be allocated is told with the memory it needs.
TEST(Threads, BlockThatCannotBeAllocatedNamesItsMemory)
{
	const uint64_t largest = UINT64_C(1) << 47;
	run_spec launch = qk_spec({ "-c", "-1", "--block-size=" + std::to_string(largest) });
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = "abc";
	// Under the address sanitizer, too, the allocation is to fail as it
	// does for everyone else, not end the program.
	const char* asan = getenv("ASAN_OPTIONS");
	launch.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1");
	run_result r = run(launch);
	// ... which says so in a line of its own.
	if (r.err.compare(0, 2, "==") == 0)
		r.err.erase(0, r.err.find('\n') + 1);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdin): Cannot allocate memory\nqk: " + std::to_string(mib_up(mt_memusage(1, 1, largest))) + " MiB of memory is required. The limiter is disabled.\n");
}

// The refusal and the memory it names are those of one thread, also from a
// pipe and when the refused block comes in a later stream.
TEST(Threads, DecoderMemoryLimitAsWithOneThread)
{
	const std::string text = text_data(300000, 8);
	const std::string small = mt_compress(text, 0, 100000);
	const std::string large = mt_compress(text, 9, 100000);
	const std::string unsized = qk_compress(text, LZMA_CHECK_CRC64, 9);

	lzma_options_lzma opt;
	lzma_lzma_preset(&opt, 9);
	const lzma_filter chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	const std::string need = std::to_string(mib_up(lzma_raw_decoder_memusage(chain)));

	struct refusal_case {
		const char* name;
		std::string packed;
		std::string written;
	};
	const refusal_case cases[] = {
		{ "first block", large, "" },
		{ "no sizes in the headers", unsized, "" },
		{ "later stream", small + large, text },
		{ "later stream, no sizes", small + unsized, text },
	};
	for (const refusal_case& c : cases) {
		SCOPED_TRACE(c.name);
		const std::vector<std::string> args = { "-dc", "--memlimit-decompress=10MiB" };
		const std::vector<std::string> threaded = { "-dc", "-T4", "--memlimit-decompress=10MiB" };
		const run_result one = qk_stdin(args, c.packed);
		for (const run_result& r : { one, qk_stdin(threaded, c.packed),
				     qk_file_stdin(threaded, c.packed) }) {
			EXPECT_EQ(r.exit_status, 1);
			EXPECT_EQ(r.err, "qk: (stdin): Memory usage limit reached\n"
					 "qk: " + need + " MiB of memory is required. The limit is 10 MiB.\n");
			EXPECT_TRUE(r.out == c.written);
		}
	}

	// Decoding into a file: nothing is left behind.
	scratch_dir dir;
	write_file(dir.file("big.qk"), small + large);
	const run_result r = qk({ "-d", "-T4", "--memlimit-decompress=10MiB", "big.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: big.qk: Memory usage limit reached\n"
			 "qk: " + need + " MiB of memory is required. The limit is 10 MiB.\n");
	EXPECT_FALSE(file_exists(dir.file("big")));
	EXPECT_EQ(read_file(dir.file("big.qk")), small + large);
}

TEST(Threads, WriteErrors)
{
	scratch_dir dir;
	write_file(dir.file("a"), multi_block_input());
	run_spec launch = qk_spec({ "-c", "-0", "-T4", "a" }, dir.path);
	launch.stdout_path = "/dev/full";
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdout): Write error: No space left on device\n");
}

// A block of 32 MiB of random data at -9e takes far longer than the few
// seconds allowed here; once all of it is in liblzma's hands, neither an
// interrupt nor the progress line may wait for it.
TEST(Threads, InterruptStopsMidBlock)
{
	const std::string big = qktest::random_data(32 << 20, 12);
	const std::vector<std::string> slow = { "-9e", "-T2", "--block-size=32MiB" };
	using clock = std::chrono::steady_clock;

	// From a pipe, one thread and two blocks: once the first block has
	// been read, the second waits for the thread.
	run_spec launch = qk_spec({ "-c", "-9e", "-T1", "--block-size=16MiB" });
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = big;
	launch.send_signal = SIGINT;
	launch.signal_after_input = 16 << 20;
	clock::time_point start = clock::now();
	run_result r = run(launch);
	EXPECT_LT(clock::now() - start, std::chrono::seconds(5));
	EXPECT_EQ(r.term_signal, SIGINT);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes written";

	// Files, with the progress line on a terminal: the signal comes with
	// the first status line, drawn about a second into the block. The
	// output goes, the source stays, the next file is not started.
	scratch_dir dir;
	write_file(dir.file("big"), big);
	write_file(dir.file("c"), "never\n");
	std::vector<std::string> args = slow;
	for (const char* name : { "-v", "big", "c" })
		args.push_back(name);
	launch = qk_spec(args, dir.path);
	launch.stderr_pty = true;
	launch.send_signal = SIGINT;
	const std::string header = "big (1/2)\n";
	launch.signal_after_err = header.size() + 1;
	start = clock::now();
	r = run(launch);
	EXPECT_LT(clock::now() - start, std::chrono::seconds(5));
	EXPECT_EQ(r.term_signal, SIGINT);
	EXPECT_EQ(r.err.rfind(header, 0), 0u) << r.err;
	EXPECT_NE(r.err.find(" %"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("(2/2)"), std::string::npos) << r.err;
	EXPECT_FALSE(file_exists(dir.file("big.qk")));
	EXPECT_FALSE(file_exists(dir.file("c.qk")));
	EXPECT_TRUE(read_file(dir.file("big")) == big);
	EXPECT_EQ(read_file(dir.file("c")), "never\n");
}

// -T0 means the processors this process may run on: under a mask of one,
// the single-threaded encoder's very bytes; under a mask of two, two
// threads, as -vv says, which -vv also says for decompression.
TEST(Threads, ZeroMeansTheProcessorsOfTheAffinityMask)
{
	cpu_set_t saved;
	ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
	std::vector<int> allowed;
	for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
		if (CPU_ISSET(cpu, &saved))
			allowed.push_back(cpu);

	// Three blocks of 1 MiB at preset 0: work for two threads.
	const std::string data = text_data(5 << 19, 12);
	scratch_dir dir;
	write_file(dir.file("f"), data);
	for (size_t count : { size_t { 1 }, size_t { 2 } }) {
		SCOPED_TRACE(std::to_string(count) + " processors");
		if (allowed.size() < count)
			continue;
		cpu_set_t mask;
		CPU_ZERO(&mask);
		for (size_t i = 0; i < count; ++i)
			CPU_SET(allowed[i], &mask);
		// The child inherits the mask.
		ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
		const run_result c = qk({ "-c", "-0", "-T0", "-vv", "f" }, dir.path);
		const run_result d = qk_stdin({ "-dc", "-T0", "-vv" }, c.out);
		ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);

		const std::string line = count == 1 ? "qk: Using 1 thread\n" : "qk: Using 2 threads\n";
		EXPECT_EQ(c.exit_status, 0) << c.err;
		EXPECT_NE(c.err.find(line), std::string::npos) << c.err;
		EXPECT_NE(d.err.find(line), std::string::npos) << d.err;
		EXPECT_TRUE(d.out == data);
		if (count == 1)
			EXPECT_TRUE(c.out == qk_compress(data, LZMA_CHECK_CRC64, 0));
		else
			EXPECT_EQ(block_sizes(c.out), (std::vector<uint64_t> { 1 << 20, 1 << 20, 1 << 19 }));
	}
	if (allowed.size() < 2)
		GTEST_SKIP() << "only one processor to run on: two threads not tried";
}

// -vv says how many threads code each file and why fewer than asked; once
// for a run of files that all get the same.
TEST(Threads, DebugLineSaysHowManyAndWhyFewer)
{
	scratch_dir dir;
	write_file(dir.file("small"), "small\n");
	write_file(dir.file("tiny"), "tiny\n");
	write_file(dir.file("big"), text_data(5 << 19, 13));
	const uint64_t below_two = mt_memusage(2, 0) - 1;
	struct line_case {
		std::vector<std::string> args;
		std::string line;
	};
	const line_case cases[] = {
		{ { "-k", "-0", "-T4", "small", "tiny" }, "qk: Using 1 of 4 threads: the input makes only 1 block\n" },
		{ { "-k", "-0", "-T8", "big" }, "qk: Using 5 of 8 threads: the input makes only 5 blocks\n" },
		{ { "-k", "-0", "-T4", "big" }, "qk: Using 4 threads\n" },
		{ { "-k", "-0", "-T3", "--format=lzma", "small" }, "qk: Using 1 of 3 threads: only .qk files are coded by threads\n" },
		{ { "-k", "-0", "-T4", "--memlimit-compress=" + std::to_string(below_two), "big" },
				"qk: Using 1 of 4 threads: the memory usage limit (" + std::to_string(mib_up(below_two))
						+ " MiB) holds no more\n" },
		{ { "-k", "-0", "big" }, "qk: Using 1 thread\n" },
	};
	for (const line_case& c : cases) {
		SCOPED_TRACE(c.args.back());
		const run_result r = qk(with({ "-vv", "-f" }, c.args), dir.path);
		size_t count = 0;
		for (size_t at = r.err.find("qk: Using "); at != std::string::npos; at = r.err.find("qk: Using ", at + 1))
			++count;
		EXPECT_EQ(count, 1u) << r.err;
		EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
	}
}

// The -vv memory lines are those of the threads and the dictionary that code
// the file, not of the chain before it was fitted: one thread for a file of
// one block (of no more than the file), the shrunk dictionary under a limit; once for files alike.
TEST(Threads, DebugMemoryLinesAreThoseOfTheFittedEncoder)
{
	scratch_dir dir;
	write_file(dir.file("small"), "small\n");
	write_file(dir.file("tiny"), "tiny\n");
	write_file(dir.file("text"), text_data(100000, 7));

	lzma_options_lzma opt;
	lzma_lzma_preset(&opt, 6);
	const lzma_filter preset_chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	const uint64_t dec_6 = lzma_raw_decoder_memusage(preset_chain);
	opt.dict_size = 4 << 20;
	const uint64_t limit_for_4mib = lzma_raw_encoder_memusage(preset_chain);
	const uint64_t dec_4mib = lzma_raw_decoder_memusage(preset_chain);
	auto lines = [](uint64_t usage, const std::string& limit, uint64_t dec) {
		return "qk: " + std::to_string(mib_up(usage)) + " MiB of memory is required. " + limit
				+ "\nqk: Decompression will need " + std::to_string(mib_up(dec)) + " MiB of memory.\n";
	};
	const std::string none = "The limiter is disabled.";
	struct memory_case {
		std::vector<std::string> args;
		std::string lines;
	};
	const memory_case cases[] = {
		{ { "-T9", "small", "tiny" }, lines(mt_memusage(1, 6, 512 << 10), none, dec_6) },
		{ { "-T2", "--block-size=64KiB", "small" }, lines(mt_memusage(1, 6, 6), none, dec_6) },
		{ { "-T4", "--memlimit-compress=" + std::to_string(limit_for_4mib), "text" },
				lines(limit_for_4mib, "The limit is " + std::to_string(mib_up(limit_for_4mib)) + " MiB.",
						dec_4mib) },
	};
	for (const memory_case& c : cases) {
		SCOPED_TRACE(c.args.back());
		const run_result r = qk(with({ "-vv", "-c" }, c.args), dir.path);
		EXPECT_EQ(r.exit_status, 0) << r.err;
		EXPECT_NE(r.err.find(c.lines), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("of memory is required"), r.err.rfind("of memory is required")) << r.err;
	}
}
