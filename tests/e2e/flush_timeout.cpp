// SPDX-License-Identifier: MIT
// Compressing with --flush-timeout: input that pauses becomes decodable at
// the other end of the output while the compressor still runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

/// A qk that runs while the test feeds its standard input through a pipe;
/// its standard output and error go to files.
struct live_qk {
	pid_t pid = -1;
	int input = -1;
};

/// Starts qk with `args`, its standard input and output on `in_fd` and
/// `out_fd`, its standard error in the file `err_path`. Descriptors that the
/// test holds must be close-on-exec, so that every pipe sees its end.
pid_t spawn_qk(const std::vector<std::string>& args, int in_fd, int out_fd, const std::string& err_path)
{
	// Everything the child needs is made before the fork.
	std::vector<std::string> env_text = { "LC_ALL=C" };
	for (const char* name : { "PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" })
		if (const char* value = getenv(name))
			env_text.push_back(std::string(name) + "=" + value);
	std::vector<char*> env;
	for (std::string& e : env_text)
		env.push_back(e.data());
	env.push_back(nullptr);
	std::vector<std::string> argv_text = with({ "qk" }, args);
	std::vector<char*> argv;
	for (std::string& a : argv_text)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	const pid_t pid = fork();
	if (pid == 0) {
		const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (err == -1 || dup2(in_fd, 0) == -1 || dup2(out_fd, 1) == -1 || dup2(err, 2) == -1)
			_exit(127);
		signal(SIGPIPE, SIG_DFL);
		execve(QK_BIN, argv.data(), env.data());
		_exit(127);
	}
	if (pid == -1)
		throw std::runtime_error("fork");
	return pid;
}

int pipe_or_throw(int fds[2])
{
	if (pipe2(fds, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe2");
	return fds[1];
}

int create_or_throw(const std::string& path, int flags = 0)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, 0644);
	if (fd == -1)
		throw std::runtime_error("open " + path);
	return fd;
}

live_qk start_qk(const std::vector<std::string>& args, const std::string& out_path,
		const std::string& err_path)
{
	int fds[2];
	pipe_or_throw(fds);
	const int out = create_or_throw(out_path);
	live_qk child;
	child.pid = spawn_qk(args, fds[0], out, err_path);
	close(fds[0]);
	close(out);
	child.input = fds[1];
	return child;
}

void write_all(int fd, const std::string& data)
{
	size_t done = 0;
	while (done < data.size()) {
		const ssize_t n = write(fd, data.data() + done, data.size() - done);
		ASSERT_GT(n, 0) << "the compressor stopped reading";
		done += static_cast<size_t>(n);
	}
}

/// What liblzma's stream decoder makes of `file` so far, and its last
/// result: LZMA_OK when all of it was taken and the stream is not over.
std::pair<std::string, lzma_ret> decode_so_far(const std::string& file)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK)
		return { "", LZMA_PROG_ERROR };
	std::string out;
	uint8_t buf[65536];
	strm.next_in = bytes_of(file);
	strm.avail_in = file.size();
	lzma_ret ret = LZMA_OK;
	do {
		strm.next_out = buf;
		strm.avail_out = sizeof(buf);
		ret = lzma_code(&strm, LZMA_RUN);
		out.append(reinterpret_cast<char*>(buf), sizeof(buf) - strm.avail_out);
	} while (ret == LZMA_OK && (strm.avail_in > 0 || strm.avail_out == 0));
	lzma_end(&strm);
	return { out, ret };
}

/// Waits, for at most 20 seconds, until `path` decodes to at least `size`
/// bytes or to something that is not a running stream; returns what it
/// decodes to then.
std::pair<std::string, lzma_ret> wait_decodable(const std::string& path, size_t size)
{
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (true) {
		const auto seen = decode_so_far(read_file(path));
		if (seen.first.size() >= size || seen.second != LZMA_OK
				|| std::chrono::steady_clock::now() > give_up)
			return seen;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

/// Waits, for at most 20 seconds, until the file `path` holds at least
/// `size` bytes; returns what it holds then.
std::string wait_size(const std::string& path, size_t size)
{
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (true) {
		const std::string seen = read_file(path);
		if (seen.size() >= size || std::chrono::steady_clock::now() > give_up)
			return seen;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

int wait_status(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) == -1)
		;
	return status;
}

const std::string& burst_data()
{
	static const std::string data = text_data(3000, 1) + text_data(20000, 2)
			+ qktest::random_data(300000, 3) + text_data(100, 4);
	return data;
}
const size_t burst_ends[] = { 3000, 23000, 323000, 323100 };

} // namespace

// Each burst can be decoded by another reader before the next one is
// written, and the finished file holds everything.
TEST(FlushTimeout, EveryBurstIsDecodableBeforeTheNext)
{
	signal(SIGPIPE, SIG_IGN);
	for (const char* threads : { "-T1", "-T2" }) {
		SCOPED_TRACE(threads);
		scratch_dir dir;
		const std::string out = dir.file("out.qk");
		live_qk qk = start_qk({ threads, "--flush-timeout=50" }, out, dir.file("err"));

		size_t begin = 0;
		for (size_t end : burst_ends) {
			SCOPED_TRACE("burst up to " + std::to_string(end));
			write_all(qk.input, burst_data().substr(begin, end - begin));
			const auto seen = wait_decodable(out, end);
			// All of it and no more; the stream is still open.
			EXPECT_EQ(seen.first.size(), end);
			EXPECT_TRUE(seen.first == burst_data().substr(0, end));
			EXPECT_EQ(seen.second, LZMA_OK);
			begin = end;
		}

		close(qk.input);
		const int status = wait_status(qk.pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		EXPECT_EQ(read_file(dir.file("err")), "");
		std::string all;
		EXPECT_TRUE(qk_decompress(read_file(out), &all));
		EXPECT_TRUE(all == burst_data());
	}
}

// A decoder that reads the compressor through a pipe passes each flushed
// burst on as soon as it arrives, with threads as without, and whichever
// encoder wrote the blocks.
TEST(FlushTimeout, DecoderFromAPipeWritesEachBurstAsItArrives)
{
	signal(SIGPIPE, SIG_IGN);
	struct pipe_case {
		std::vector<std::string> compress;
		std::vector<std::string> decompress;
	};
	const pipe_case cases[] = {
		{ {}, { "-dc" } },
		{ {}, { "-dc", "-T2" } },
		{ { "-T2" }, { "-dc", "-T2" } },
	};
	for (const pipe_case& c : cases) {
		std::string trace = "qk -c";
		for (const std::string& a : c.compress)
			trace += " " + a;
		trace += " | qk";
		for (const std::string& a : c.decompress)
			trace += " " + a;
		SCOPED_TRACE(trace);
		scratch_dir dir;
		const std::string out = dir.file("out");
		int input[2];
		int packed[2];
		pipe_or_throw(input);
		pipe_or_throw(packed);
		// Appended to, the file gets no holes, and then the output is
		// written as it comes, as to a pipe or a terminal; output that
		// may get holes waits for whole buffers.
		const int out_fd = create_or_throw(out, O_APPEND);
		const pid_t compressor = spawn_qk(with(c.compress, { "-c", "--flush-timeout=50" }),
				input[0], packed[1], dir.file("err.compress"));
		const pid_t decompressor = spawn_qk(c.decompress, packed[0], out_fd, dir.file("err.decompress"));
		for (int fd : { input[0], packed[0], packed[1], out_fd })
			close(fd);

		size_t begin = 0;
		for (size_t end : burst_ends) {
			SCOPED_TRACE("burst up to " + std::to_string(end));
			write_all(input[1], burst_data().substr(begin, end - begin));
			const std::string seen = wait_size(out, end);
			EXPECT_EQ(seen.size(), end);
			EXPECT_TRUE(seen == burst_data().substr(0, end));
			begin = end;
		}

		close(input[1]);
		for (const pid_t pid : { compressor, decompressor }) {
			const int status = wait_status(pid);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		}
		EXPECT_EQ(read_file(dir.file("err.compress")), "");
		EXPECT_EQ(read_file(dir.file("err.decompress")), "");
		EXPECT_TRUE(read_file(out) == burst_data());
	}
}

// Without the option nothing comes out before the end: the first burst is
// far smaller than what the encoder holds back.
TEST(FlushTimeout, WithoutTheOptionOutputWaitsForTheEnd)
{
	signal(SIGPIPE, SIG_IGN);
	scratch_dir dir;
	const std::string out = dir.file("out.qk");
	live_qk qk = start_qk({}, out, dir.file("err"));
	write_all(qk.input, burst_data().substr(0, burst_ends[0]));
	// A bounded look: a flush after 50 ms would long have shown.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(read_file(out), "");
	close(qk.input);
	EXPECT_EQ(wait_status(qk.pid), 0);
	EXPECT_EQ(read_file(out), qk_compress(burst_data().substr(0, burst_ends[0])));
}

// A signal ends the run as without the option: silently, by the signal,
// whether it comes while a flush is owed or after one.
TEST(FlushTimeout, InterruptBehavesAsWithoutTheOption)
{
	const std::string data = burst_data().substr(0, burst_ends[1]);
	struct interrupt_case {
		const char* name;
		std::vector<std::string> args;
		bool after_output;
	};
	const interrupt_case cases[] = {
		{ "without the option", {}, false },
		{ "while a flush is owed", { "--flush-timeout=60000" }, false },
		{ "after a flush", { "--flush-timeout=20" }, true },
		{ "after a flush, threads", { "-T2", "--flush-timeout=20" }, true },
	};
	for (const interrupt_case& c : cases) {
		SCOPED_TRACE(c.name);
		run_spec launch = with_stdin(qk_case(c.args), data);
		// The second piece would come long after the signal.
		launch.stdin_chunk = burst_ends[0];
		launch.stdin_interval = 30;
		launch.send_signal = SIGINT;
		if (c.after_output)
			launch.signal_after_output = 1;
		else
			launch.signal_after_input = burst_ends[0];
		expectation want = expectation::killed_by(SIGINT);
		if (c.after_output)
			want.out = anything();
		const run_result r = check_case(launch, want);
		if (c.after_output) {
			const auto seen = decode_so_far(r.out);
			EXPECT_TRUE(seen.first == data.substr(0, burst_ends[0]));
			EXPECT_EQ(seen.second, LZMA_OK);
		}
	}
}

TEST(FlushTimeout, WriteErrorBehavesAsWithoutTheOption)
{
	// Two pieces: with the option the first is written, and fails, alone.
	const std::string data = burst_data().substr(0, 2 * burst_ends[0]);
	for (const std::vector<std::string>& args : { std::vector<std::string> {},
			     std::vector<std::string> { "--flush-timeout=20" },
			     std::vector<std::string> { "-T2", "--flush-timeout=20" } }) {
		SCOPED_TRACE(args.empty() ? "without" : args.back());
		run_spec launch = with_stdin(qk_case(args), data);
		launch.stdin_chunk = burst_ends[0];
		launch.stdin_interval = 0.3;
		launch.stdout_path = "/dev/full";
		check_case(launch, { 1, "", "qk: (stdout): Write error: No space left on device\n" });
	}
}

// Regular files go through the same reads: the file is replaced as usual,
// also when it takes many reads.
TEST(FlushTimeout, RegularFileIsReplacedAsUsual)
{
	const std::string data = burst_data();
	for (const std::vector<std::string>& args : { std::vector<std::string> { "--flush-timeout=20", "f" },
			     std::vector<std::string> { "-T2", "--flush=20", "f" } }) {
		SCOPED_TRACE(args[0]);
		scratch_dir dir;
		write_file(dir.file("f"), data);
		check_case(qk_case(args), { 0, "", "", { { "f", absent() }, { "f.qk", qk_of(data) } } }, &dir);
	}
}

// Only .qk output can be flushed; the other formats refuse the option before
// any file is touched, and decompressing ignores it.
TEST(FlushTimeout, OtherFormatsRefuseIt)
{
	const char* const refused = "qk: --flush-timeout works only when compressing to the .qk format\n";
	struct option_case {
		const char* name;
		std::vector<std::string> args;
		const char* qk_opt;
		expectation want;
	};
	const std::string plain = "plain text";
	const option_case cases[] = {
		{ "legacy", { "--flush-timeout=100", "--format=lzma", "f" }, nullptr,
				{ 1, "", refused, { { "f", plain }, { "f.lzma", absent() } } } },
		{ "raw", { "--flush-timeout=1", "--format=raw", "--lzma2", "-S.raw", "f" }, nullptr,
				{ 1, "", refused, { { "f", plain }, { "f.raw", absent() } } } },
		{ "from QK_OPT", { "--format=alone", "f" }, "--flush=5",
				{ 1, "", refused, { { "f", plain }, { "f.lzma", absent() } } } },
		{ "bad number", { "--flush-timeout=-1", "f" }, nullptr,
				{ 1, "", "qk: -1: Value is not a non-negative decimal integer\n",
						{ { "f", plain }, { "f.qk", absent() } } } },
		{ "0 is off", { "--flush-timeout=0", "--format=lzma", "f" }, nullptr,
				{ 0, "", "", { { "f", absent() }, { "f.lzma", decodes_to(alone_decompress, plain) } } } },
	};
	for (const option_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("f"), plain);
		run_spec launch = qk_case(c.args);
		if (c.qk_opt != nullptr)
			launch.env.emplace_back("QK_OPT", c.qk_opt);
		check_case(launch, c.want, &dir);
	}

	scratch_dir dir;
	write_file(dir.file("f.lzma"), alone_compress(plain));
	check_case(qk_case({ "-d", "--flush-timeout=100", "f.lzma" }),
			{ 0, "", "", { { "f", plain }, { "f.lzma", absent() } } }, &dir);
}

// Input that never pauses for the whole timeout is flushed all the same, at
// the first moment that nothing is ready: a steady trickle must not hold its
// data back until the end.
TEST(FlushTimeout, SteadyTrickleIsFlushedWhileItLasts)
{
	const std::string data = text_data(8000, 9);
	run_spec launch = with_stdin(qk_case({ "--flush-timeout=200" }), data);
	// 80 pieces, one every 30 ms: 2.4 s of input, never idle for 200 ms.
	launch.stdin_chunk = 100;
	launch.stdin_interval = 0.03;
	launch.send_signal = SIGINT;
	launch.signal_after_output = 1;
	expectation want = expectation::killed_by(SIGINT);
	want.out = anything();
	const run_result r = check_case(launch, want);
	const auto seen = decode_so_far(r.out);
	EXPECT_GT(seen.first.size(), 0u);
	EXPECT_LT(seen.first.size(), data.size());
	EXPECT_TRUE(seen.first == data.substr(0, seen.first.size()));
	EXPECT_EQ(seen.second, LZMA_OK);
}
