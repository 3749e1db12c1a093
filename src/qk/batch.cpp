// SPDX-License-Identifier: MIT
#include "qk/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "qk/signals.hpp"
#include "qk/status.hpp"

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

	/// The batch before, full, whose flush runs on the flusher thread
	/// while the next one is coded; its sources go once that flush has
	/// returned, in this thread.
	std::vector<io_done> flushing;
	std::thread flusher;
	std::mutex lock;
	std::condition_variable changed;
	/// Under `lock`: the descriptors to flush, handed to the thread; the
	/// flush's result once it has returned; the end of the thread.
	std::vector<int> flush_fds;
	bool flush_asked;
	bool flush_returned;
	int flush_err;
	bool stop;

	/// The last close of a removed source frees the file's blocks, and on a
	/// file system mounted to discard freed blocks it waits for the device
	/// (about 0.1 ms a file on ext4 here, more than the rest of the removal
	/// of a small file): a thread of its own closes the removed sources
	/// beside the coding of the next file. Under `close_lock`: the
	/// descriptors handed to it, whether it has one in hand, its end.
	std::thread closer;
	std::mutex close_lock;
	std::condition_variable close_changed;
	std::vector<int> close_fds;
	bool close_busy;
	bool close_stop;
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
/// each file in it holds three (its source, its output until it is named,
/// and its directory), two batches may be open at once (one being
/// flushed), and a walk and the file being coded need some of their own.
size_t batch_files_limit()
{
	struct rlimit rl;
	size_t limit = batch_files_max;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		const rlim_t spare = rl.rlim_cur > 70 ? (rl.rlim_cur - 64) / 6 : 1;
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

/// How often a wait for input looks whether the flush of the batch before
/// has returned, so that its sources do not wait for the input.
constexpr int64_t batch_flushing_poll_ms = 20;

/// When a read that waits for input should hand control back: when the
/// batch is due, and while the batch before is being flushed, soon.
int64_t batch_wake(const batch* b)
{
	const int64_t due = batch_due(b);
	if (b->flushing.empty())
		return due;
	const int64_t soon = batch_now_ms() + batch_flushing_poll_ms;
	return due < 0 ? soon : std::min(due, soon);
}

/// Makes the outputs of `files` and then their names durable: one flush of
/// each of `fds` (the file systems they are on) puts their data on disk,
/// then each output is named (and closed), and a second flush puts the
/// names there. Returns 0 or the errno of the first flush that failed.
/// Reports nothing: it may run on the flusher thread.
int batch_make_durable(batch_flush_fn flush, const std::vector<int>& fds,
		std::vector<io_done>* files)
{
	int err = 0;
	for (const int fd : fds)
		if (err == 0)
			err = flush(fd);
	if (err != 0)
		return err;
	bool named = false;
	for (io_done& done : *files) {
		named = named || done.dest_fd != -1;
		io_done_name(&done);
	}
	if (named)
		for (const int fd : fds)
			if (err == 0)
				err = flush(fd);
	return err;
}

/// The closer thread: closes the descriptors handed to it, in order.
void batch_closer(batch* b)
{
	std::unique_lock<std::mutex> hold(b->close_lock);
	while (true) {
		b->close_changed.wait(hold, [b] { return !b->close_fds.empty() || b->close_stop; });
		if (b->close_fds.empty())
			return;
		const int fd = b->close_fds.front();
		b->close_fds.erase(b->close_fds.begin());
		b->close_busy = true;
		hold.unlock();
		close(fd);
		hold.lock();
		b->close_busy = false;
		b->close_changed.notify_all();
	}
}

/// Whether the closer still holds descriptors of removed sources (and the
/// space of their files).
bool batch_closes_pending(batch* b)
{
	std::lock_guard<std::mutex> hold(b->close_lock);
	return !b->close_fds.empty() || b->close_busy;
}

/// Waits until the closer has closed every descriptor handed to it, so that
/// the space of the removed sources is free.
void batch_closes_wait(batch* b)
{
	std::unique_lock<std::mutex> hold(b->close_lock);
	b->close_changed.wait(hold, [b] { return b->close_fds.empty() && !b->close_busy; });
}

/// Starts `thread` running `body` with every hooked signal blocked, so that
/// only the main thread takes them and its handlers and `user_abort` work
/// as without the thread. False when no thread could be started.
[[nodiscard]] bool batch_start_thread(std::thread* thread, void (*body)(batch*), batch* b)
{
	sigset_t hooked;
	sigemptyset(&hooked);
	for (const int sig : signals_termination)
		sigaddset(&hooked, sig);
	for (const int sig : signals_progress)
		sigaddset(&hooked, sig);
	sigset_t saved;
	pthread_sigmask(SIG_BLOCK, &hooked, &saved);
	bool started = true;
	try {
		*thread = std::thread(body, b);
	} catch (const std::system_error&) {
		started = false;
	}
	pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	return started;
}

/// Lets the file go (io_done_release), its source's descriptor through the
/// closer while that holds fewer than a batch's files: the descriptors a
/// batch held pass to the closer, which closes them while the next batch
/// fills (batch_hand_off waits for it before a third batch's worth is
/// open).
void batch_release(batch* b, io_done* done)
{
	if (done->src_fd != -1) {
		std::lock_guard<std::mutex> hold(b->close_lock);
		// Without a thread to spare, the sources are closed here.
		if (b->close_fds.size() < b->files_limit
				&& (b->closer.joinable() || batch_start_thread(&b->closer, batch_closer, b))) {
			b->close_fds.push_back(done->src_fd);
			done->src_fd = -1;
			b->close_changed.notify_all();
		}
	}
	io_done_release(done);
}

/// Tries once more the removal of `done`, which met a full disk while other
/// sources were still to be closed: once the closer has closed them all,
/// their space is free. The source is checked again, and a second failure
/// is reported.
void batch_remove_once_more(batch* b, io_done* done)
{
	batch_closes_wait(b);
	done->space_may_come = false;
	io_done_remove(done);
}

/// Fails or removes the sources of `files` by the flushes' result `err`,
/// in order, and lets them go. A removal that meets a full disk while the
/// other sources of the batch go, or the closer holds some, is tried once
/// more after the rest.
void batch_finish(batch* b, std::vector<io_done>* files, int err)
{
	// What is found here belongs to earlier files, not to the one in
	// hand, whose own result must not take it.
	const exit_status_type in_hand = status_file_get();
	std::vector<io_done> again;
	for (io_done& done : *files) {
		if (err != 0) {
			io_done_fail(&done, err);
		} else {
			done.space_may_come = files->size() > 1 || batch_closes_pending(b);
			io_done_remove(&done);
			if (done.full_disk) {
				again.push_back(done);
				continue;
			}
		}
		batch_release(b, &done);
	}
	files->clear();
	for (io_done& done : again) {
		batch_remove_once_more(b, &done);
		batch_release(b, &done);
	}
	status_file_restore(in_hand);
}

/// Completes the batch before once its flush has returned: at once when it
/// has, otherwise only with `wait`. Returns whether none is left in flight.
bool batch_collect(batch* b, bool wait)
{
	if (b->flushing.empty())
		return true;
	int err;
	{
		std::unique_lock<std::mutex> hold(b->lock);
		if (!b->flush_returned && !wait)
			return false;
		b->changed.wait(hold, [b] { return b->flush_returned; });
		b->flush_returned = false;
		err = b->flush_err;
	}
	signals_block();
	batch_finish(b, &b->flushing, err);
	signals_unblock();
	return true;
}

/// The flusher thread: one flush of each file system handed to it at a
/// time.
void batch_flusher(batch* b)
{
	std::unique_lock<std::mutex> hold(b->lock);
	while (true) {
		b->changed.wait(hold, [b] { return b->flush_asked || b->stop; });
		if (!b->flush_asked)
			return;
		const std::vector<int> fds = b->flush_fds;
		hold.unlock();
		const int err = batch_make_durable(b->flush, fds, &b->flushing);
		hold.lock();
		b->flush_asked = false;
		b->flush_returned = true;
		b->flush_err = err;
		b->changed.notify_all();
	}
}

/// Ends the full batch without waiting for its flush: the flusher thread
/// flushes it while the next batch is coded. The batch before is completed
/// first, so that sources go in order and one flush runs at a time.
void batch_hand_off(batch* b)
{
	// Without a thread to spare, the batch is flushed in place.
	if (!b->flusher.joinable() && !batch_start_thread(&b->flusher, batch_flusher, b)) {
		batch_end(b);
		return;
	}
	(void)batch_collect(b, true);
	// The sources of the batch before are closed while this one filled;
	// their descriptors and this batch's while it is flushed and the next
	// one's would be more than the batch's limit allows for.
	batch_closes_wait(b);
	std::vector<int> fds;
	for (batch_fs& fs : b->fs) {
		if (fs.in_batch)
			fds.push_back(fs.fd);
		fs.in_batch = false;
	}
	b->flushing.swap(b->files);
	b->bytes = 0;
	std::lock_guard<std::mutex> hold(b->lock);
	b->flush_fds = fds;
	b->flush_asked = true;
	b->changed.notify_all();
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

/// Only a file that the batch still holds as a source must wait for its
/// output before -f replaces it; an old output of another run need not end
/// the batch, which would make every file a batch of its own.
void batch_end_before_replace(void* arg, const struct stat& existing)
{
	batch* b = static_cast<batch*>(arg);
	if (batch_holds(b, existing))
		batch_end(b);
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
	if (b->flusher.joinable()) {
		{
			std::lock_guard<std::mutex> hold(b->lock);
			b->stop = true;
			b->changed.notify_all();
		}
		b->flusher.join();
	}
	if (b->closer.joinable()) {
		{
			std::lock_guard<std::mutex> hold(b->close_lock);
			b->close_stop = true;
			b->close_changed.notify_all();
		}
		b->closer.join();
	}
	for (const batch_fs& fs : b->fs)
		close(fs.fd);
	delete b;
}

void batch_prepare(batch* b, io_pair* pair)
{
	pair->name_later = b->durable;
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
		// The sources before may still hold their space in the closer.
		done->space_may_come = batch_closes_pending(b);
		io_done_remove(done);
		if (done->full_disk)
			batch_remove_once_more(b, done);
		batch_release(b, done);
		return;
	}

	batch_fs* fs = batch_fs_of(b, done->dest_st.st_dev);
	if (fs == nullptr) {
		// No descriptor could be spared to flush this output by.
		io_done_fail(done, EMFILE);
		io_done_release(done);
		return;
	}

	(void)batch_collect(b, false);
	fs->in_batch = true;
	if (b->files.empty())
		b->started_ms = batch_now_ms();
	b->files.push_back(*done);
	b->bytes += static_cast<uint64_t>(done->src_st.st_size);
	*done = io_done {};
	done->src_fd = -1;
	done->dir_fd = -1;
	done->dest_fd = -1;

	// A full batch is flushed beside the coding of the next one; one that
	// is only old (its files are slow to come) ends here.
	if (b->files.size() >= b->files_limit || b->bytes >= batch_bytes_max)
		batch_hand_off(b);
	else if (batch_now_ms() >= batch_due(b))
		batch_end(b);
}

void batch_tick(batch* b, io_pair* pair)
{
	(void)batch_collect(b, false);
	if (!b->files.empty() && batch_now_ms() >= batch_due(b))
		batch_end(b);
	if (pair == nullptr)
		return;
	pair->wake_ms = batch_wake(b);
	pair->woken = false;
	// Standard input cannot be read a second time.
	pair->space_may_come = (!b->files.empty() || !b->flushing.empty() || batch_closes_pending(b))
			&& pair->src_fd != STDIN_FILENO;
}

void batch_wait_input(batch* b, int fd)
{
	while ((!b->files.empty() || !b->flushing.empty()) && !user_abort) {
		const int64_t left = batch_wake(b) - batch_now_ms();
		struct pollfd pfd = { fd, POLLIN, 0 };
		const int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
		if (ready == 0)
			batch_tick(b, nullptr);
		if (ready > 0 || (ready < 0 && errno != EINTR))
			return;
	}
}

void batch_end(batch* b)
{
	(void)batch_collect(b, true);
	if (b->files.empty()) {
		batch_closes_wait(b);
		return;
	}
	signals_block();

	// One flush of each file system makes the outputs durable together,
	// and one more their names, where a flush of each file and of its
	// directory costs a commit of the file system's journal each.
	std::vector<int> fds;
	for (batch_fs& fs : b->fs) {
		if (fs.in_batch)
			fds.push_back(fs.fd);
		fs.in_batch = false;
	}
	batch_finish(b, &b->files, batch_make_durable(b->flush, fds, &b->files));
	b->bytes = 0;

	signals_unblock();
	batch_closes_wait(b);
}

bool batch_holds(const batch* b, const struct stat& st)
{
	for (const std::vector<io_done>* files : { &b->files, &b->flushing })
		for (const io_done& done : *files)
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
