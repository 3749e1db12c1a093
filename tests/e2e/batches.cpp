// SPDX-License-Identifier: MIT
// Files replaced in place are made durable in batches: their outputs are
// written one after another, one flush makes a batch durable, and only then
// do its sources go. A batch ends at its bound of bytes, after a second, at
// the end of the run and before a stop on a signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

/// Index of the first call of `kind` on `target` at or after `from`;
/// SIZE_MAX when there is none.
size_t find_call(const std::vector<traced_call>& calls, const std::string& kind,
		const std::string& target, size_t from = 0)
{
	for (size_t i = from; i < calls.size(); ++i)
		if (calls[i].kind == kind && (target.empty() || calls[i].target == target))
			return i;
	return SIZE_MAX;
}

/// Which call of its kind (from 1) the `nth` call of `kind` on `target` is.
long rank_of(const std::vector<traced_call>& calls, const std::string& kind, const std::string& target, int nth)
{
	long rank = 0;
	for (const traced_call& c : calls) {
		if (c.kind != kind)
			continue;
		++rank;
		if (c.target == target && --nth == 0)
			return rank;
	}
	ADD_FAILURE() << "no call " << kind << " on " << target;
	return 0;
}

/// The calls of a clean traced run of `launch` in `dir`, whose files it may
/// change.
std::vector<traced_call> clean_calls(run_spec launch, const scratch_dir& dir)
{
	const std::string trace = dir.file("clean-trace");
	inject_faults(&launch, { { "QK_FAULT_TRACE", trace } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	std::vector<traced_call> calls = traced_calls(trace, dir.path);
	unlink(trace.c_str());
	return calls;
}

/// For each file: its output was closed, then a flush returned, and only then
/// was its source moved away to be removed. Returns the index of the flush
/// that covered each file.
std::vector<size_t> check_flushed_before_removal(const std::vector<traced_call>& calls,
		const std::vector<std::string>& srcs, const std::vector<std::string>& dests)
{
	std::vector<size_t> covering;
	for (size_t i = 0; i < srcs.size(); ++i) {
		SCOPED_TRACE(srcs[i]);
		const size_t closed = find_call(calls, "close", dests[i]);
		const size_t flushed = find_call(calls, "syncfs", "", closed);
		const size_t removed = find_call(calls, "renameat2", srcs[i]);
		EXPECT_NE(closed, SIZE_MAX);
		EXPECT_NE(removed, SIZE_MAX);
		EXPECT_LT(flushed, removed) << "source removed before the flush of its output";
		covering.push_back(flushed);
	}
	return covering;
}

} // namespace

// Three sources of 6 MiB pass the batch's bound of 16 MiB: they are flushed
// together (while the next file is coded); the two small files after them
// form the batch that the end of the run completes. No source goes before
// the flush that covers its output has returned.
TEST(Batches, NoSourceIsRemovedBeforeTheFlushOfItsOutput)
{
	// What counts is the size of the sources: compressed ones that large
	// need data that does not compress.
	const std::string zeros(6 << 20, '\0');
	const std::string noise = qktest::random_data(6 << 20, 5);
	const std::string noise_packed = qk_compress(noise, LZMA_CHECK_CRC64, 0);
	for (bool decompress : { false, true }) {
		SCOPED_TRACE(decompress ? "decompress" : "compress");
		scratch_dir dir;
		const std::string& big = decompress ? noise : zeros;
		std::vector<std::string> plain = { big, big, big, text_data(3000, 1), text_data(4000, 2) };
		std::vector<std::string> srcs;
		std::vector<std::string> dests;
		std::vector<file_expect> after;
		std::vector<std::string> args = { "-0", decompress ? "-d" : "-z" };
		for (size_t i = 0; i < plain.size(); ++i) {
			const std::string name = "f" + std::to_string(i);
			srcs.push_back(decompress ? name + ".qk" : name);
			dests.push_back(decompress ? name : name + ".qk");
			write_file(dir.file(srcs[i]), !decompress ? plain[i] : i < 3 ? noise_packed
										     : qk_compress(plain[i]));
			args.push_back(srcs[i]);
			after.push_back({ srcs[i], absent() });
			after.push_back({ dests[i], decompress ? content(plain[i]) : qk_of(plain[i]) });
		}
		run_spec launch = qk_case(args);
		inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
		check_case(launch, { 0, "", "", after }, &dir);

		const std::vector<traced_call> calls = traced_calls(dir.file("trace"), dir.path);
		check_flushed_before_removal(calls, srcs, dests);
		size_t flushes = 0;
		for (const traced_call& c : calls)
			flushes += c.kind == "syncfs";
		// Two for each batch: the outputs' data, then their names.
		EXPECT_EQ(flushes, 4u);
		// The first batch's sources go after its second flush and before
		// the next batch's first, the others after the last.
		const size_t first = find_call(calls, "syncfs", "", find_call(calls, "syncfs", "") + 1);
		const size_t third = find_call(calls, "syncfs", "", first + 1);
		const size_t last = find_call(calls, "syncfs", "", third + 1);
		for (size_t i = 0; i < srcs.size(); ++i) {
			SCOPED_TRACE(srcs[i]);
			const size_t removed = find_call(calls, "renameat2", srcs[i]);
			EXPECT_LT(i < 3 ? first : last, removed);
			if (i < 3) {
				EXPECT_LT(removed, third);
			}
		}
	}
}

// A batch ends once its first file has waited a second, also while a later
// file is still being coded.
TEST(Batches, ABatchEndsAfterASecond)
{
	scratch_dir dir;
	const auto prepare = [&] {
		write_file(dir.file("first"), "first\n");
		write_file(dir.file("second"), text_data(100000, 3));
	};
	prepare();
	run_spec launch = qk_case({ "-0", "first", "second" });
	launch.cwd = dir.path;
	const long first_read = rank_of(clean_calls(launch, dir), "read", "second", 1);
	unlink(dir.file("first.qk").c_str());
	unlink(dir.file("second.qk").c_str());
	prepare();

	// The first read of the second file waits for the test.
	const run_result result = run_held(launch,
			{ { "QK_FAULT_TRACE", dir.file("trace") }, { "QK_FAULT_AT", "read" }, { "QK_FAULT_AT_N", std::to_string(first_read) } },
			dir.file("hold"), [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); });
	EXPECT_EQ(result.exit_status, 0);
	EXPECT_EQ(result.err, "");

	const std::vector<traced_call> calls = traced_calls(dir.file("trace"), dir.path);
	check_flushed_before_removal(calls, { "first", "second" }, { "first.qk", "second.qk" });
	const size_t first_removed = find_call(calls, "renameat2", "first");
	EXPECT_LT(first_removed, find_call(calls, "close", "second.qk"))
			<< "the first file waited for the second";
	EXPECT_FALSE(file_exists(dir.file("first")));
	EXPECT_FALSE(file_exists(dir.file("second")));
}

// Ctrl-C while the third file is coded: its incomplete output goes, and the
// batch of the two finished files is completed before the signal ends the
// run; when that flush fails, their outputs go and their sources stay.
TEST(Batches, InterruptMidBatchCompletesTheFinishedFiles)
{
	const std::string third = text_data(600000, 9);
	for (bool flush_fails : { false, true }) {
		SCOPED_TRACE(flush_fails ? "failing flush" : "flush");
		scratch_dir dir;
		const auto prepare = [&] {
			write_file(dir.file("a"), "alpha\n");
			write_file(dir.file("b"), "beta\n");
			write_file(dir.file("c"), third);
		};
		prepare();
		run_spec launch = qk_case({ "-1", "a", "b", "c" });
		launch.cwd = dir.path;
		// The second read of c, once its output exists.
		const long c_read = rank_of(clean_calls(launch, dir), "read", "c", 2);
		for (const char* name : { "a.qk", "b.qk", "c.qk" })
			unlink(dir.file(name).c_str());
		prepare();
		std::vector<std::pair<std::string, std::string>> faults = {
			{ "QK_FAULT_AT", "read" }, { "QK_FAULT_AT_N", std::to_string(c_read) }, { "QK_FAULT_SIGNAL", std::to_string(SIGINT) },
			{ "QK_FAULT_TRACE", dir.file("trace") }
		};
		if (flush_fails)
			faults.insert(faults.end(), { { "QK_FAULT_CALL", "syncfs" }, { "QK_FAULT_ERRNO", "EIO" } });
		inject_faults(&launch, faults);
		if (flush_fails)
			check_case(launch,
					expectation::killed_by(SIGINT,
							"qk: a.qk: Closing the file failed: Input/output error\n"
							"qk: b.qk: Closing the file failed: Input/output error\n",
							{ { "a", "alpha\n" }, { "b", "beta\n" }, { "a.qk", absent() },
									{ "b.qk", absent() }, { "c", third }, { "c.qk", absent() } }),
					&dir);
		else
			check_case(launch,
					expectation::killed_by(SIGINT, "",
							{ { "a", absent() }, { "b", absent() }, { "a.qk", qk_of("alpha\n") },
									{ "b.qk", qk_of("beta\n") }, { "c", third }, { "c.qk", absent() } }),
					&dir);

		// c's output was created, without a name, and never got one; a's
		// and b's got theirs before (a link refused by the kernel and made
		// again through /proc may come first).
		const std::vector<traced_call> calls = traced_calls(dir.file("trace"), dir.path);
		const size_t c_created = find_call(calls, "open", ".", find_call(calls, "read", "c"));
		EXPECT_NE(c_created, SIZE_MAX);
		// The others only once their data was flushed: each name linked
		// (a link the kernel refuses is made again through /proc, to the
		// same name), and c.qk never.
		std::set<std::string> linked;
		std::istringstream trace(read_file(dir.file("trace")));
		for (std::string line; std::getline(trace, line);)
			if (line.compare(0, 7, "linkat\t") == 0)
				linked.insert(line.substr(line.rfind('/') + 1));
		EXPECT_EQ(linked.count("c.qk"), 0u);
		EXPECT_EQ(linked.size(), flush_fails ? 0u : 2u);
		if (!flush_fails)
			check_flushed_before_removal(calls, { "a", "b" }, { "a.qk", "b.qk" });
	}
}

// A walk closes each directory when it leaves it; the batch that ends after
// that still removes each source in its own directory, after the flush.
TEST(Batches, ABatchOutlivesTheDirectoriesOfAWalk)
{
	scratch_dir dir;
	ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("tree/inner").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("tree/other").c_str(), 0755), 0);
	const std::vector<std::string> srcs = { "tree/a", "tree/inner/b", "tree/other/c" };
	std::vector<std::string> dests;
	std::vector<file_expect> after;
	for (const std::string& s : srcs) {
		write_file(dir.file(s), "in " + s + "\n");
		dests.push_back(s + ".qk");
		after.push_back({ s, absent() });
		after.push_back({ s + ".qk", qk_of("in " + s + "\n") });
	}
	run_spec launch = qk_case({ "-r", "tree" });
	inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
	check_case(launch, { 0, "", "", after }, &dir);
	const std::vector<size_t> covering = check_flushed_before_removal(traced_calls(dir.file("trace"), dir.path), srcs, dests);
	ASSERT_EQ(covering.size(), 3u);
	EXPECT_EQ(covering[0], covering[2]);
}

// Two hard links of one file in one batch (-f): removing the first name
// changes the file's change time and link count, which must not make the
// second look changed; both names go once their outputs are durable. The
// same holds when decompressing.
TEST(Batches, HardLinksOfOneFileInOneBatch)
{
	for (bool decompress : { false, true }) {
		SCOPED_TRACE(decompress ? "decompress" : "compress");
		scratch_dir dir;
		const std::string data = "shared data\n";
		const std::string in = decompress ? qk_compress(data) : data;
		const char* a = decompress ? "a.qk" : "a";
		const char* b = decompress ? "b.qk" : "b";
		const char* a_out = decompress ? "a" : "a.qk";
		const char* b_out = decompress ? "b" : "b.qk";
		write_file(dir.file(a), in);
		ASSERT_EQ(link(dir.file(a).c_str(), dir.file(b).c_str()), 0);
		std::vector<std::string> args = { "-f", a, b };
		if (decompress)
			args.insert(args.begin(), "-d");
		const content out = decompress ? content(data) : qk_of(data);
		check_case(qk_case(args),
				{ 0, "", "", { { a, absent() }, { b, absent() }, { a_out, out }, { b_out, out } } },
				&dir);
	}
}

// A list of names that pauses (a slow writer at the other end of a FIFO):
// the batch of the files finished so far still ends after its second, so
// their sources do not wait for the next name.
TEST(Batches, ABatchDoesNotWaitForTheNextName)
{
	scratch_dir dir;
	write_file(dir.file("a"), "alpha\n");
	write_file(dir.file("b"), "beta\n");
	const std::string list = dir.file("list");
	ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
	run_spec launch = qk_case({ "--files0=" + list });
	launch.cwd = dir.path;
	run_result result;
	std::thread runner([&] { result = run(launch); });

	const int fd = open(list.c_str(), O_WRONLY);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(write(fd, "a", 2), 2);
	// The run holds a until its batch ends; give it well beyond the second.
	bool a_gone = false;
	for (int i = 0; i < 100 && !a_gone; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		a_gone = !file_exists(dir.file("a"));
	}
	EXPECT_TRUE(a_gone) << "a's batch waited for the next name";
	EXPECT_TRUE(file_exists(dir.file("a.qk")));
	ASSERT_EQ(write(fd, "b", 2), 2);
	close(fd);
	runner.join();

	EXPECT_EQ(result.exit_status, 0);
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(read_file(dir.file("a.qk")), qk_compress("alpha\n"));
	EXPECT_FALSE(file_exists(dir.file("b")));
	EXPECT_EQ(read_file(dir.file("b.qk")), qk_compress("beta\n"));
}

// A source that pauses (standard input from a slow pipe) does not keep the
// batch of the files finished before it beyond its second either, when
// compressing or decompressing.
TEST(Batches, ABatchDoesNotWaitForASlowInput)
{
	for (bool decompress : { false, true }) {
		SCOPED_TRACE(decompress ? "decompress" : "compress");
		scratch_dir dir;
		const char* src = decompress ? "a.qk" : "a";
		const char* dest = decompress ? "a" : "a.qk";
		write_file(dir.file(src), decompress ? qk_compress("alpha\n") : "alpha\n");
		run_spec launch = qk_case({ decompress ? "-d" : "-z", src, "-" });
		launch.cwd = dir.path;
		launch.stdin_kind = input_kind::bytes;
		// All but the last byte at once, the last after four seconds.
		launch.stdin_data = decompress ? qk_compress("beta\n") : "xy";
		launch.stdin_chunk = launch.stdin_data.size() - 1;
		launch.stdin_interval = 4;
		launch.stdout_path = dir.file("out");
		launch.send_signal = SIGTERM;
		launch.signal_after = 2.5;
		launch.probe_path = dir.file(src);
		const run_result result = run(launch);
		EXPECT_EQ(result.term_signal, SIGTERM);
		EXPECT_FALSE(result.probe_existed) << "the batch waited for the input";
		EXPECT_FALSE(file_exists(dir.file(src)));
		if (decompress)
			EXPECT_EQ(read_file(dir.file(dest)), "alpha\n");
		else
			EXPECT_EQ(read_file(dir.file(dest)), qk_compress("alpha\n"));
	}
}

// -f replaces an existing output, and that may be a source still waiting in
// the batch for the flush of its own output (a.qk, decompressed to a, is
// then the output of a.qk.qk): the batch ends before the output that
// replaces it is coded, or a crash could leave neither a.qk nor a durable a.
TEST(Batches, ForceDoesNotUnlinkASourceBeforeItsFlush)
{
	scratch_dir dir;
	const std::string inner = qk_compress("beta\n");
	write_file(dir.file("a.qk"), qk_compress("alpha\n"));
	write_file(dir.file("a.qk.qk"), qk_compress(inner));
	run_spec launch = qk_case({ "-d", "-f", "a.qk", "a.qk.qk" });
	inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
	check_case(launch,
			{ 0, "", "", { { "a", "alpha\n" }, { "a.qk", inner }, { "a.qk.qk", absent() } } },
			&dir);
	// The new a.qk goes over the old one in a rename of its hidden name.
	const std::string trace = read_file(dir.file("trace"));
	const size_t forced = trace.find("\t" + dir.file("a.qk") + "\n");
	ASSERT_NE(forced, std::string::npos);
	EXPECT_EQ(trace.rfind("\n", forced) + 1, trace.rfind("\nrenameat\t", forced) + 1);
	EXPECT_LT(trace.find("syncfs\t"), forced) << "a.qk went before a was durable";
}

// Old outputs of another run that -f replaces are not sources of the
// batch: they do not end it, so the files still share one batch.
TEST(Batches, ForceOverOldOutputsKeepsOneBatch)
{
	scratch_dir dir;
	std::vector<std::string> args = { "-f" };
	std::vector<file_expect> after;
	for (const char* name : { "a", "b", "c" }) {
		write_file(dir.file(name), std::string(name) + "\n");
		write_file(dir.file(std::string(name) + ".qk"), "old output\n");
		args.push_back(name);
		after.push_back({ name, absent() });
		after.push_back({ std::string(name) + ".qk", qk_of(std::string(name) + "\n") });
	}
	run_spec launch = qk_case(args);
	inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
	check_case(launch, { 0, "", "", after }, &dir);
	const std::vector<traced_call> calls = traced_calls(dir.file("trace"), dir.path);
	// One batch: its outputs' data, then their names.
	EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const traced_call& c) { return c.kind == "syncfs"; }),
			2);
}

// The last close of each output is its own, checked: when it fails (as a
// network file system's close does that loses the file's tail), that file
// fails, its output goes and its source stays; the other files of the
// batch are done.
TEST(Batches, AFailedLastCloseOfAnOutputFailsItsFile)
{
	for (bool decompress : { false, true }) {
		SCOPED_TRACE(decompress ? "decompress" : "compress");
		scratch_dir dir;
		const std::vector<std::string> plain = { text_data(3000, 1), qktest::random_data(9000, 2), "" };
		const std::vector<std::string> names = { "a", "b", "c" };
		const auto prepare = [&] {
			for (size_t i = 0; i < names.size(); ++i) {
				const std::string& n = names[i];
				unlink(dir.file(decompress ? n : n + ".qk").c_str());
				write_file(dir.file(decompress ? n + ".qk" : n), decompress ? qk_compress(plain[i]) : plain[i]);
			}
		};
		prepare();
		run_spec launch = qk_case({ decompress ? "-d" : "-z", decompress ? "a.qk" : "a", decompress ? "b.qk" : "b",
				decompress ? "c.qk" : "c" });
		launch.cwd = dir.path;
		const std::vector<traced_call> calls = clean_calls(launch, dir);

		for (size_t f = 0; f < names.size(); ++f) {
			const std::string src = decompress ? names[f] + ".qk" : names[f];
			const std::string dest = decompress ? names[f] : names[f] + ".qk";
			size_t closes = 0;
			for (const traced_call& c : calls)
				closes += c.kind == "close" && c.target == dest;
			EXPECT_EQ(closes, 1u) << dest << ": another descriptor of the output is closed after it";
			for (size_t nth = 1; nth <= closes; ++nth) {
				SCOPED_TRACE(dest + " close " + std::to_string(nth));
				prepare();
				run_spec failing = launch;
				inject_faults(&failing, { { "QK_FAULT_CALL", "close" }, { "QK_FAULT_N", std::to_string(rank_of(calls, "close", dest, static_cast<int>(nth))) }, { "QK_FAULT_ERRNO", "EIO" } });
				std::vector<file_expect> after;
				for (size_t i = 0; i < names.size(); ++i) {
					const std::string s = decompress ? names[i] + ".qk" : names[i];
					const std::string d = decompress ? names[i] : names[i] + ".qk";
					const std::string in = decompress ? qk_compress(plain[i]) : plain[i];
					if (i == f) {
						after.push_back({ s, in });
						after.push_back({ d, absent() });
					} else {
						after.push_back({ s, absent() });
						after.push_back({ d, decompress ? content(plain[i]) : qk_of(plain[i]) });
					}
				}
				check_case(failing, { 1, "", "qk: " + dest + ": Closing the file failed: Input/output error\n", after },
						&dir);
			}
		}
	}
}
