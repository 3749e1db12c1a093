// SPDX-License-Identifier: MIT
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "qk/signals.hpp"

#include "qk/batch.hpp"
#include "qk/file_io.hpp"
#include "qk/types.hpp"

// The batch driven as the worker drives it, through the file layer, with a
// flush of the test's own in place of syncfs: the flush sees every output
// closed and no source removed yet, and what it returns decides between
// removing the sources and failing the files.

namespace {

/// What the fake flush saw at each call, and what it returns.
struct flush_record {
	std::vector<std::string> sources;
	int result = 0;
	int calls = 0;
	bool on_directory = true;
	/// Descriptors open on the outputs, or sources already gone, when the
	/// flush ran.
	int outputs_open = 0;
	int sources_gone = 0;
	/// Outputs under their final names at each flush.
	std::vector<int> outputs_named;
};
flush_record seen;

/// How many descriptors of this process are open on files named `suffix`.
int open_on(const std::string& suffix)
{
	int count = 0;
	DIR* dir = opendir("/proc/self/fd");
	for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
		char target[PATH_MAX];
		const ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof(target) - 1);
		if (n <= 0)
			continue;
		const std::string t(target, static_cast<size_t>(n));
		count += t.size() > suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
	}
	if (dir != nullptr)
		closedir(dir);
	return count;
}

int fake_flush(int fd)
{
	++seen.calls;
	struct stat st;
	seen.on_directory = seen.on_directory && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
	seen.outputs_open += open_on(".qk");
	int named = 0;
	for (const std::string& s : seen.sources) {
		seen.sources_gone += access(s.c_str(), F_OK) != 0;
		named += access((s + ".qk").c_str(), F_OK) == 0;
	}
	seen.outputs_named.push_back(named);
	return seen.result;
}

class BatchTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		seen = flush_record {};
		saved_format_ = opt_format;
		opt_format = FORMAT_QK;
		char tmpl[] = "/tmp/qk-batch-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		for (const char* name : { "a", "b", "c", "a.qk", "b.qk", "c.qk" })
			unlink((dir_ + "/" + name).c_str());
		rmdir(dir_.c_str());
		opt_format = saved_format_;
	}

	std::string path(const std::string& name) const
	{
		return dir_ + "/" + name;
	}

	/// Writes the source `name`, then "codes" it as the worker does: read to
	/// its end, output created and written, closed, and its source handed
	/// to `b` when it may go.
	void code(batch* b, const std::string& name)
	{
		const std::string src = path(name);
		const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_EQ(write(fd, "data\n", 5), 5);
		ASSERT_EQ(close(fd), 0);
		seen.sources.push_back(src);

		io_pair* pair = io_open_src(src.c_str(), { true, false, false });
		ASSERT_NE(pair, nullptr);
		batch_prepare(b, pair);
		char buf[64];
		size_t got;
		ASSERT_TRUE(io_read(pair, buf, sizeof(buf), &got));
		ASSERT_EQ(got, 5u);
		ASSERT_TRUE(io_read(pair, buf, sizeof(buf), &got));
		ASSERT_TRUE(pair->src_eof);
		ASSERT_TRUE(io_open_dest(pair));
		batch_output_created(b, pair);
		ASSERT_TRUE(io_write(pair, "packed\n", 7));
		io_done done;
		ASSERT_TRUE(io_close(pair, true, &done));
		batch_add(b, &done);
	}

	bool exists(const std::string& name) const
	{
		return access(path(name).c_str(), F_OK) == 0;
	}

	std::string dir_;
	file_format saved_format_ = FORMAT_AUTO;
};

} // namespace

// Two flushes, through a directory, with every source still there: the
// first while the outputs have no name yet, the second once all of them are
// named and closed; the sources go after it, the outputs stay.
TEST_F(BatchTest, TwoFlushesThenTheSourcesGo)
{
	batch* b = batch_new(true, &fake_flush);
	for (const char* name : { "a", "b", "c" })
		code(b, name);
	EXPECT_EQ(seen.calls, 0);
	struct stat st;
	ASSERT_EQ(stat(path("b").c_str(), &st), 0);
	EXPECT_TRUE(batch_holds(b, st));
	batch_end(b);
	EXPECT_EQ(seen.calls, 2);
	EXPECT_EQ(seen.outputs_named, (std::vector<int> { 0, 3 }))
			<< "an output had its name before its data was flushed";
	EXPECT_TRUE(seen.on_directory) << "the flush went through something else than a directory";
	EXPECT_EQ(seen.outputs_open, 0) << "an output was still open at the flush: its last close was not checked";
	EXPECT_EQ(seen.sources_gone, 0) << "a source went before the flush";
	for (const char* name : { "a", "b", "c" }) {
		SCOPED_TRACE(name);
		EXPECT_FALSE(exists(name));
		EXPECT_TRUE(exists(std::string(name) + ".qk"));
	}
	batch_free(b);
	EXPECT_EQ(seen.calls, 2) << "an empty batch was flushed";
}

// A flush that fails (as a write-back error or a lost close reports)
// fails every file of the batch: outputs removed, sources kept.
TEST_F(BatchTest, AFailedFlushKeepsEverySource)
{
	for (int err : { EIO, ENOSPC }) {
		SCOPED_TRACE(err);
		seen = flush_record {};
		seen.result = err;
		batch* b = batch_new(true, &fake_flush);
		code(b, "a");
		code(b, "b");
		batch_free(b);
		// No output was named, so there is nothing more to flush.
		EXPECT_EQ(seen.calls, 1);
		EXPECT_EQ(seen.outputs_named, std::vector<int> { 0 });
		for (const char* name : { "a", "b" }) {
			SCOPED_TRACE(name);
			EXPECT_TRUE(exists(name));
			EXPECT_FALSE(exists(std::string(name) + ".qk"));
			unlink(path(name).c_str());
		}
	}
}

// Without durability nothing is flushed and each source goes as soon as
// its file is added; a name already gone, or one whose source waits in
// the batch, counts as gone (after the batch has ended).
TEST_F(BatchTest, NoSyncRemovesAtOnceAndWaitingNamesCountAsGone)
{
	batch* quick = batch_new(false, &fake_flush);
	code(quick, "a");
	EXPECT_FALSE(exists("a"));
	EXPECT_TRUE(exists("a.qk"));
	batch_free(quick);
	EXPECT_EQ(seen.calls, 0);

	batch* b = batch_new(true, &fake_flush);
	code(b, "b");
	const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
	EXPECT_TRUE(batch_name_gone(b, dir_fd, "nothing"));
	EXPECT_FALSE(batch_name_gone(b, dir_fd, "a.qk"));
	// b's output has no name until the batch ends.
	EXPECT_TRUE(batch_name_gone(b, dir_fd, "b.qk"));
	EXPECT_EQ(seen.calls, 0);
	EXPECT_TRUE(batch_name_gone(b, dir_fd, "b"));
	EXPECT_EQ(seen.calls, 2);
	EXPECT_TRUE(exists("b.qk"));
	close(dir_fd);
	batch_free(b);
}

// A removed source's last close (which frees its space) may happen beside
// the next file, but by the end of the batch none is left open, with or
// without flushes.
TEST_F(BatchTest, RemovedSourcesAreClosedWhenTheBatchEnds)
{
	for (const bool durable : { false, true }) {
		SCOPED_TRACE(durable ? "durable" : "--no-sync");
		batch* b = batch_new(durable, &fake_flush);
		for (const char* name : { "a", "b", "c" })
			code(b, name);
		batch_end(b);
		for (const char* name : { "a", "b", "c" }) {
			EXPECT_FALSE(exists(name)) << name;
			EXPECT_TRUE(exists(std::string(name) + ".qk")) << name;
		}
		EXPECT_EQ(open_on(" (deleted)"), 0);
		batch_free(b);
		for (const char* name : { "a.qk", "b.qk", "c.qk" })
			unlink(path(name).c_str());
	}
}

// A source changed after it was read is kept at the end of its batch, and
// the output of what it held goes.
TEST_F(BatchTest, ASourceChangedWhileWaitingIsKept)
{
	batch* b = batch_new(true, &fake_flush);
	code(b, "a");
	const int fd = open(path("a").c_str(), O_WRONLY | O_APPEND);
	ASSERT_EQ(write(fd, "more\n", 5), 5);
	close(fd);
	batch_free(b);
	EXPECT_TRUE(exists("a"));
	EXPECT_FALSE(exists("a.qk"));
}

namespace {

/// The flush of a full batch, which must run beside the coding of the next
/// file: it waits (a while at most) for the test to have coded that file.
struct beside_record {
	std::mutex lock;
	std::condition_variable coded;
	bool next_coded = false;
	std::atomic<int> calls { 0 };
	bool waited_for_next = false;
	bool other_thread = false;
	bool signals_blocked = true;
	bool sources_there = true;
	/// At the first batch's second flush: its outputs named, its sources
	/// still there.
	bool named_before_removal = false;
	std::thread::id main_id;
	std::vector<std::string> first_batch;
	int result = 0;
};
beside_record* beside;

int beside_flush(int)
{
	if (beside->calls++ == 0) {
		beside->other_thread = std::this_thread::get_id() != beside->main_id;
		sigset_t mask;
		pthread_sigmask(SIG_BLOCK, nullptr, &mask);
		for (const int sig : signals_termination)
			beside->signals_blocked = beside->signals_blocked && sigismember(&mask, sig) == 1;
		for (const int sig : signals_progress)
			beside->signals_blocked = beside->signals_blocked && sigismember(&mask, sig) == 1;
		std::unique_lock<std::mutex> hold(beside->lock);
		beside->waited_for_next = beside->coded.wait_for(hold, std::chrono::seconds(10),
				[] { return beside->next_coded; });
		for (const std::string& src : beside->first_batch)
			beside->sources_there = beside->sources_there && access(src.c_str(), F_OK) == 0;
	} else if (beside->calls == 2) {
		bool all = true;
		for (const std::string& src : beside->first_batch)
			all = all && access(src.c_str(), F_OK) == 0 && access((src + ".qk").c_str(), F_OK) == 0;
		beside->named_before_removal = all;
	}
	return beside->calls == 1 ? beside->result : 0;
}

/// A batch of at most two files, as a low descriptor limit makes it.
batch* small_batch()
{
	struct rlimit saved;
	EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	struct rlimit low = saved;
	low.rlim_cur = 76;
	EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	batch* b = batch_new(true, &beside_flush);
	EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	return b;
}

} // namespace

// A full batch is flushed by a thread of the batch's own, which takes no
// signal, while the next file is coded; its sources go only once that flush
// has returned (all of them when it succeeds, none when it fails), and the
// last batch is flushed at the end.
TEST_F(BatchTest, AFullBatchIsFlushedBesideTheNextFile)
{
	for (int result : { 0, EIO }) {
		SCOPED_TRACE(result);
		beside_record record;
		record.main_id = std::this_thread::get_id();
		record.first_batch = { path("a"), path("b") };
		record.result = result;
		beside = &record;

		batch* b = small_batch();
		code(b, "a");
		code(b, "b");
		code(b, "c");
		{
			std::lock_guard<std::mutex> hold(record.lock);
			record.next_coded = true;
		}
		record.coded.notify_all();
		batch_free(b);

		// Each batch flushes twice, data then names, unless the first
		// flush fails: then nothing is named.
		EXPECT_EQ(record.calls, result == 0 ? 4 : 3);
		if (result == 0) {
			EXPECT_TRUE(record.named_before_removal)
					<< "the outputs were not named between the flushes";
		}
		EXPECT_TRUE(record.other_thread);
		EXPECT_TRUE(record.signals_blocked);
		EXPECT_TRUE(record.waited_for_next) << "the next file waited for the flush";
		EXPECT_TRUE(record.sources_there) << "a source went before its flush returned";
		for (const char* name : { "a", "b" }) {
			SCOPED_TRACE(name);
			EXPECT_EQ(exists(name), result != 0);
			EXPECT_EQ(exists(std::string(name) + ".qk"), result == 0);
			unlink(path(name).c_str());
		}
		EXPECT_FALSE(exists("c"));
		EXPECT_TRUE(exists("c.qk"));
		for (const char* name : { "a.qk", "b.qk", "c.qk" })
			unlink(path(name).c_str());
		beside = nullptr;
	}
}
