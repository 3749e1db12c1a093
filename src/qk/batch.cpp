// SPDX-License-Identifier: MIT
#include "qk/batch.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "qk/signals.hpp"

/// A file system that outputs are written to, with the descriptor by which
/// it is flushed (io_open_flush_fd), opened before the first write of the
/// output that brought it and kept for the whole run, so that each flush
/// reports every write-back error since the one before.
struct batch_fs {
	dev_t dev;
	int fd;
	/// Some file of the batch has its output there.
	bool in_batch;
};

struct batch {
	bool durable;
	batch_flush_fn flush;
	/// Files whose outputs are complete and closed, with their sources still
	/// open, waiting for the flush that lets the sources go.
	std::vector<io_done> files;
	std::vector<batch_fs> fs;
	uint64_t bytes;
	/// When the first of the files joined (CLOCK_MONOTONIC, milliseconds).
	int64_t started_ms;
	size_t files_limit;
};

namespace {

/// Ends a batch when it holds this many files: each keeps its source open
/// until then, and a flush costs a few milliseconds, which 256 small files
/// share as well as any larger number.
constexpr size_t batch_files_max = 256;
/// ... or sources of this many bytes, which stay on disk beside their
/// outputs until the batch ends: coding that much takes far longer than
/// the flush.
constexpr uint64_t batch_bytes_max = UINT64_C(16) << 20;
/// ... or once its first file has waited this long.
constexpr int64_t batch_age_max_ms = 1000;

int64_t batch_now_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// The batch's file limit within the descriptors this process may open:
/// each file in it holds two (its source and its directory), and a walk
/// and the file being coded need some of their own.
size_t batch_files_limit()
{
	struct rlimit rl;
	size_t limit = batch_files_max;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		const rlim_t spare = rl.rlim_cur > 66 ? (rl.rlim_cur - 64) / 2 : 1;
		if (spare < limit)
			limit = static_cast<size_t>(spare);
	}
	return limit;
}

batch_fs* batch_fs_of(batch* b, dev_t dev)
{
	for (batch_fs& fs : b->fs)
		if (fs.dev == dev)
			return &fs;
	return nullptr;
}

/// The moment the batch is due to end, -1 when no file waits.
int64_t batch_due(const batch* b)
{
	return b->files.empty() ? -1 : b->started_ms + batch_age_max_ms;
}

/// Flushes the file system behind `fd` to stable storage. Returns 0 or the
/// errno of the failure. A file system that cannot flush at all says so
/// with one of the accepted errors; there is no other way to make the data
/// durable, so that is no failure of the files.
int batch_syncfs(int fd)
{
	int ret;
	do {
		ret = syncfs(fd);
	} while (ret != 0 && errno == EINTR && !user_abort);
	if (ret == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS)
		return 0;
	return errno;
}

void batch_end_before_replace(void* arg)
{
	batch_end(static_cast<batch*>(arg));
}

} // namespace

batch* batch_new(bool durable, batch_flush_fn flush)
{
	batch* b = new batch {};
	b->durable = durable;
	b->flush = flush != nullptr ? flush : &batch_syncfs;
	b->files_limit = batch_files_limit();
	return b;
}

void batch_free(batch* b)
{
	batch_end(b);
	for (const batch_fs& fs : b->fs)
		close(fs.fd);
	delete b;
}

void batch_prepare(batch* b, io_pair* pair)
{
	pair->before_replace = &batch_end_before_replace;
	pair->before_replace_arg = b;
	batch_tick(b, pair);
}

void batch_output_created(batch* b, const io_pair* pair)
{
	if (!b->durable || pair->dest_fd == -1 || pair->dest_fd == STDOUT_FILENO
			|| pair->src_fd == STDIN_FILENO || batch_fs_of(b, pair->dest_st.st_dev) != nullptr)
		return;
	const int fd = io_open_flush_fd(pair);
	if (fd != -1)
		b->fs.push_back({ pair->dest_st.st_dev, fd, false });
}

void batch_add(batch* b, io_done* done)
{
	if (!b->durable) {
		io_done_remove(done);
		io_done_release(done);
		return;
	}

	batch_fs* fs = batch_fs_of(b, done->dest_st.st_dev);
	if (fs == nullptr) {
		// No descriptor could be spared to flush this output by.
		io_done_fail(done, EMFILE);
		io_done_release(done);
		return;
	}

	fs->in_batch = true;
	if (b->files.empty())
		b->started_ms = batch_now_ms();
	b->files.push_back(*done);
	b->bytes += static_cast<uint64_t>(done->src_st.st_size);
	*done = io_done {};

	if (b->files.size() >= b->files_limit || b->bytes >= batch_bytes_max
			|| batch_now_ms() >= batch_due(b))
		batch_end(b);
}

void batch_tick(batch* b, io_pair* pair)
{
	if (!b->files.empty() && batch_now_ms() >= batch_due(b))
		batch_end(b);
	if (pair == nullptr)
		return;
	pair->wake_ms = batch_due(b);
	pair->woken = false;
	// Standard input cannot be read a second time.
	pair->space_may_come = !b->files.empty() && pair->src_fd != STDIN_FILENO;
}

void batch_wait_input(batch* b, int fd)
{
	while (!b->files.empty() && !user_abort) {
		const int64_t left = batch_due(b) - batch_now_ms();
		struct pollfd pfd = { fd, POLLIN, 0 };
		const int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
		if (ready == 0)
			batch_end(b);
		if (ready >= 0 || errno != EINTR)
			return;
	}
}

void batch_end(batch* b)
{
	if (b->files.empty())
		return;
	signals_block();

	// One flush of each file system makes the outputs and their
	// directory entries durable together, where a flush of each file and
	// of its directory costs a commit of the file system's journal each.
	int err = 0;
	for (batch_fs& fs : b->fs) {
		if (fs.in_batch && err == 0)
			err = b->flush(fs.fd);
		fs.in_batch = false;
	}

	for (io_done& done : b->files) {
		if (err != 0)
			io_done_fail(&done, err);
		else
			io_done_remove(&done);
		io_done_release(&done);
	}
	b->files.clear();
	b->bytes = 0;

	signals_unblock();
}

bool batch_holds(const batch* b, const struct stat& st)
{
	for (const io_done& done : b->files)
		if (done.src_st.st_dev == st.st_dev && done.src_st.st_ino == st.st_ino)
			return true;
	return false;
}

bool batch_name_gone(batch* b, int dir_fd, const char* name)
{
	struct stat st;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT;
	if (!batch_holds(b, st))
		return false;
	// The same file may be there under another name (a hard link with -f),
	// which stays once the batch has removed the one coded.
	batch_end(b);
	return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}
