// Multithreaded coding with --threads: the output stays a valid container
// that every decoder reads, and limits, errors and interrupts behave as they
// do with one thread.

#include <csignal>
#include <gtest/gtest.h>
#include <lzma.h>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

/// Several blocks at preset 0, whose blocks are 768 KiB by default.
const std::string& multi_block_input()
{
	static const std::string data = text_data(3 << 20, 21) + qktest::random_data(1 << 20, 21);
	return data;
}

uint64_t mt_memusage(uint32_t threads, uint32_t preset)
{
	lzma_mt mt = {};
	mt.threads = threads;
	mt.preset = preset;
	mt.check = LZMA_CHECK_CRC64;
	return lzma_stream_encoder_mt_memusage(&mt);
}

uint64_t mib_up(uint64_t n)
{
	return (n + (1 << 20) - 1) >> 20;
}

} // namespace

TEST(Threads, OneThreadWritesExactlyWhatNoOptionWrites)
{
	const std::string data = text_data(300000, 4);
	const run_result plain = qk_stdin({ "-c" }, data);
	for (const char* option : { "-T1", "--threads=1" }) {
		SCOPED_TRACE(option);
		const run_result one = qk_stdin({ "-c", option }, data);
		ASSERT_EQ(one.exit_status, 0) << one.err;
		EXPECT_TRUE(one.out == plain.out);
	}
}

TEST(Threads, ThreadedOutputDecodesEverywhere)
{
	const std::string& data = multi_block_input();
	const run_result packed = qk_stdin({ "-c", "-0", "-T4" }, data);
	ASSERT_EQ(packed.exit_status, 0) << packed.err;
	EXPECT_EQ(packed.err, "");
	// Threads write their block sizes into the headers, so this is not
	// what one thread writes.
	EXPECT_FALSE(packed.out == qk_stdin({ "-c", "-0" }, data).out);

	std::string out;
	ASSERT_TRUE(qk_decompress(packed.out, &out));
	EXPECT_TRUE(out == data);

	for (const char* threads : { "-T1", "-T4", "-T0" }) {
		SCOPED_TRACE(threads);
		const run_result r = qk_stdin({ "-dc", threads }, packed.out);
		EXPECT_EQ(r.exit_status, 0) << r.err;
		EXPECT_TRUE(r.out == data);
	}

	// The list reads the blocks that the threads wrote.
	scratch_dir dir;
	write_file(dir.file("t.qk"), packed.out);
	const run_result listed = qk({ "--robot", "-l", "t.qk" }, dir.path);
	EXPECT_EQ(listed.exit_status, 0) << listed.err;
	const std::string file_line = "\nfile\t1\t";
	const size_t at = listed.out.find(file_line);
	ASSERT_NE(at, std::string::npos) << listed.out;
	EXPECT_GE(std::stoul(listed.out.substr(at + file_line.size())), 4u) << listed.out;
	EXPECT_NE(listed.out.find("\t" + std::to_string(packed.out.size()) + "\t"
				  + std::to_string(data.size()) + "\t"),
			std::string::npos)
			<< listed.out;

#ifdef QKUNPACK_BIN
	run_spec launch;
	launch.program = QKUNPACK_BIN;
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = packed.out;
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_TRUE(r.out == data);
#endif
}

TEST(Threads, LegacyAndRawFormatsStaySingleThreaded)
{
	const std::string data = text_data(100000, 6);
	EXPECT_TRUE(qk_stdin({ "-c", "--format=lzma", "-T4" }, data).out
			== qk_stdin({ "-c", "--format=lzma" }, data).out);
	EXPECT_TRUE(qk_stdin({ "-c", "-q", "--format=raw", "-T4" }, data).out
			== qk_stdin({ "-c", "-q", "--format=raw" }, data).out);
}

// The thread count goes down before the dictionary does.
TEST(Threads, MemoryLimitLowersThreadsFirst)
{
	const std::string data = text_data(100000, 7);
	const uint64_t limit_for_2 = mt_memusage(2, 6);
	run_result r = qk_stdin({ "-c", "-T4", "--memlimit-compress=" + std::to_string(limit_for_2) }, data);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "qk: Reduced the number of threads from 4 to 2 to not exceed the memory usage "
			 "limit of " + std::to_string(mib_up(limit_for_2)) + " MiB\n");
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
			 "limit of " + mib + " MiB\n"
			 "qk: Adjusted LZMA2 dictionary size from 8 MiB to 4 MiB to not exceed the memory "
			 "usage limit of " + mib + " MiB\n");
	EXPECT_TRUE(r.out == qk_stdin({ "-c", "--lzma2=dict=4MiB" }, data).out);

	r = qk_stdin({ "-c", "-T4", "--no-adjust", "--memlimit-compress=" + std::to_string(limit_for_2) }, data);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: Memory usage limit is too low for the given filter setup.\n"
			 "qk: " + std::to_string(mib_up(mt_memusage(4, 6))) + " MiB of memory is required. "
			 "The limit is " + std::to_string(mib_up(limit_for_2)) + " MiB.\n");
}

// The refusal and the memory it names are those of one thread, also when
// the block that needs too much comes late in the file.
TEST(Threads, DecoderMemoryLimitAsWithOneThread)
{
	const std::string small = qk_compress(text_data(1000, 8), LZMA_CHECK_CRC64, 0);
	const std::string large = qk_compress(text_data(1000, 8), LZMA_CHECK_CRC64, 9);
	for (const std::string& packed : { large, small + large }) {
		scratch_dir dir;
		write_file(dir.file("big.qk"), packed);
		const run_result one = qk({ "-d", "--memlimit-decompress=10MiB", "big.qk" }, dir.path);
		const run_result four = qk({ "-d", "-T4", "--memlimit-decompress=10MiB", "big.qk" }, dir.path);
		EXPECT_EQ(one.exit_status, 1);
		EXPECT_EQ(four.exit_status, 1);
		EXPECT_EQ(one.err.rfind("qk: big.qk: Memory usage limit reached\nqk: ", 0), 0u) << one.err;
		EXPECT_NE(one.err.find(" MiB of memory is required. The limit is 10 MiB.\n"), std::string::npos)
				<< one.err;
		EXPECT_EQ(four.err, one.err);
		EXPECT_FALSE(file_exists(dir.file("big")));
		EXPECT_EQ(read_file(dir.file("big.qk")), packed);
	}
}

TEST(Threads, WriteErrorsAndInterrupts)
{
	scratch_dir dir;
	write_file(dir.file("a"), multi_block_input());
	run_spec launch = qk_spec({ "-c", "-0", "-T4", "a" }, dir.path);
	launch.stdout_path = "/dev/full";
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdout): Write error: No space left on device\n");

	write_file(dir.file("big"), qktest::random_data(32 << 20, 12));
	launch = qk_spec({ "-T4", "big", "a" }, dir.path);
	launch.send_signal = SIGINT;
	launch.signal_after = 0.5;
	r = run(launch);
	EXPECT_EQ(r.term_signal, SIGINT);
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(file_exists(dir.file("big.qk")));
	EXPECT_FALSE(file_exists(dir.file("a.qk")));
	EXPECT_EQ(read_file(dir.file("big")).size(), size_t(32) << 20);
}
