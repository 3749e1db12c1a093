// SPDX-License-Identifier: MIT
#include "qk/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "common/portkit.hpp"
#include "qk/file_io_internal.hpp"
#include "qk/types.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/suffix.hpp"
#include "qk/util.hpp"

namespace {

io_pair pair_storage;

bool try_sparse = true;
/// Where the next source's name leads from (io_set_dir).
int next_dir_fd = AT_FDCWD;
size_t next_dir_prefix = 0;

/// Starts the pair of a new file from nothing, so that no field of the
/// previous file survives, not even one added later.
void io_pair_reset(io_pair* pair, const char* src_name)
{
	*pair = io_pair {};
	pair->src_name = src_name;
	pair->src_fd = -1;
	pair->dest_fd = -1;
	pair->dir_fd = next_dir_fd;
	pair->dir_prefix = next_dir_prefix;
	pair->no_follow = next_dir_fd != AT_FDCWD;
	pair->rm_dir_fd = -1;
	pair->wake_ms = -1;
}

/// The name of `name` (the source's or the destination's) in the calls: the
/// part after what stands for the pair's directory.
const char* io_at(const io_pair* pair, const char* name)
{
	return name + pair->dir_prefix;
}

// Warns and returns true when the opened source is of a kind that is not
// read: a directory, or where only regular files are, something other than
// a plain regular file with one link and no special bits (unless
// `odd_files_too`).
[[nodiscard]] bool source_kind_refused(const io_pair* pair, bool reg_files_only, bool odd_files_too)
{
	const mode_t mode = pair->src_st.st_mode;
	if (S_ISDIR(mode)) {
		message_warning(_("%s: Is a directory, skipping"), pair->src_name);
		return true;
	}
	if (!reg_files_only)
		return false;
	if (!S_ISREG(mode)) {
		message_warning(_("%s: Not a regular file, skipping"), pair->src_name);
		return true;
	}
	if (odd_files_too)
		return false;
	if (mode & (S_ISUID | S_ISGID)) {
		message_warning(_("%s: File has setuid or setgid bit set, skipping"),
				pair->src_name);
		return true;
	}
	if (mode & S_ISVTX) {
		message_warning(_("%s: File has sticky bit set, skipping"), pair->src_name);
		return true;
	}
	if (pair->src_st.st_nlink > 1) {
		message_warning(_("%s: Input file has more than one hard link, skipping"),
				pair->src_name);
		return true;
	}
	return false;
}

/// Opens the source by `rules`; false after a warning or an error.
[[nodiscard]] bool io_open_src_real(io_pair* pair, const io_src_rules& rules)
{
	if (pair->src_name == stdin_filename) {
		pair->src_fd = STDIN_FILENO;
		return true;
	}

	// A file found in a walk is never reached through a link, and only a
	// regular file is read there: no open may wait.
	const bool follow_symlinks = rules.follow_symlinks && !pair->no_follow;
	const bool reg_files_only = rules.reg_files_only || pair->no_follow;
	const bool odd_files_too = rules.odd_files_too || !rules.reg_files_only;

	int flags = O_RDONLY | O_NOCTTY;
	if (reg_files_only)
		flags |= O_NONBLOCK;

	// The walk has just read what the entry is; a link put in its place
	// since then is refused by the open itself.
	if (!follow_symlinks && !pair->no_follow) {
		struct stat st;
		if (fstatat(pair->dir_fd, io_at(pair, pair->src_name), &st, AT_SYMLINK_NOFOLLOW) != 0) {
			message_error("%s: %s", pair->src_name, strerror(errno));
			return false;
		}
		if (S_ISLNK(st.st_mode)) {
			message_warning(_("%s: Is a symbolic link, skipping"), pair->src_name);
			return false;
		}
	}
	// A link swapped in after the lstat must not be followed either.
	if (!follow_symlinks)
		flags |= O_NOFOLLOW;

	// Without O_NONBLOCK the open of a FIFO may wait for a writer; the
	// user must be able to interrupt that.
	if (!reg_files_only)
		signals_unblock();

	do {
		pair->src_fd = openat(pair->dir_fd, io_at(pair, pair->src_name), flags);
	} while (pair->src_fd == -1 && errno == EINTR && !user_abort);

	if (!reg_files_only)
		signals_block();

	if (pair->src_fd == -1) {
		if (errno != EINTR)
			message_error("%s: %s", pair->src_name, strerror(errno));
		return false;
	}

	// Where O_NONBLOCK was asked for, only a regular file is kept, and
	// reading one does not heed it.

	if (fstat(pair->src_fd, &pair->src_st) != 0)
		goto error_msg;

	if (!source_kind_refused(pair, reg_files_only, odd_files_too))
		return true;
	goto error;

error_msg:
	message_error("%s: %s", pair->src_name, strerror(errno));
error:
	close(pair->src_fd);
	pair->src_fd = -1;
	return false;
}

/// Opens the destination; false after an error.
[[nodiscard]] bool io_open_dest_real(io_pair* pair)
{
	if (opt_stdout || pair->src_fd == STDIN_FILENO) {
		pair->dest_name = const_cast<char*>("(stdout)");
		pair->dest_fd = STDOUT_FILENO;
	} else {
		pair->dest_name = suffix_get_dest_name(pair->src_name);
		if (pair->dest_name == nullptr)
			return false;

		// The name -f replaces may be a source that waits for its
		// output to become durable: it may go only after that.
		struct stat existing;
		const bool exists = fstatat(pair->dir_fd, io_at(pair, pair->dest_name), &existing,
						    AT_SYMLINK_NOFOLLOW)
				== 0;
		const int looked = exists ? 0 : errno;
		pair->dest_existed = exists;
		if (opt_force && pair->before_replace != nullptr && exists)
			pair->before_replace(pair->before_replace_arg, existing);

		// The output gets its name only when it is complete, and then
		// replaces nothing unless -f says so; what is there is reported
		// now, before anything is coded.
		int err = exists ? (opt_force ? 0 : EEXIST) : (looked == ENOENT ? 0 : looked);
		if (err == 0 && exists && S_ISDIR(existing.st_mode)) {
			message_error(_("%s: Cannot remove: %s"), pair->dest_name, strerror(EISDIR));
			free(pair->dest_name);
			pair->dest_name = nullptr;
			return false;
		}
		if (err == 0) {
			err = io_create_dest(pair);
			// As for a write that finds the disk full: the sources that
			// the batch still holds, or has yet to close, keep their
			// blocks and inodes, and the caller tries the file once more
			// without them.
			pair->full_disk = io_full_disk(err, pair->space_may_come);
		}
		if (err != 0 && !pair->full_disk)
			message_error("%s: %s", pair->dest_name, strerror(err));
		if (err != 0) {
			free(pair->dest_name);
			pair->dest_name = nullptr;
			return false;
		}
	}

	if (fstat(pair->dest_fd, &pair->dest_st) != 0) {
		pair->dest_st.st_dev = 0;
		pair->dest_st.st_ino = 0;
		return true;
	}

	if (!try_sparse || opt_mode != MODE_DECOMPRESS)
		return true;

	if (pair->dest_fd == STDOUT_FILENO) {
		// A hole is a write at a position of our own. That is safe only
		// in a regular file that we write at its end and that nobody else
		// writes: a file opened for appending (`>>`) may be shared with
		// other appending writers, whose data our own positions would
		// overwrite, so it gets every byte through its O_APPEND.
		if (!S_ISREG(pair->dest_st.st_mode))
			return true;
		const int flags = fcntl(STDOUT_FILENO, F_GETFL);
		if (flags == -1 || (flags & O_APPEND))
			return true;
		const off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);
		if (offset == -1 || offset != pair->dest_st.st_size)
			return true;
	}

	pair->dest_try_sparse = true;
	return true;
}

/// Closes the destination file and removes it when the file failed. Returns
/// false (after an error, with the destination removed) when it could not be
/// completed.
[[nodiscard]] bool io_close_dest(io_pair* pair, bool success)
{
	if (close(pair->dest_fd) != 0) {
		message_error(_("%s: Closing the file failed: %s"), pair->dest_name, strerror(errno));
		io_remove_dest(pair);
		return false;
	}

	if (!success)
		io_remove_dest(pair);
	return true;
}

/// Writes all of `buf`. Returns false after an error (reported unless the
/// user aborted).
[[nodiscard]] bool io_write_buf(io_pair* pair, const uint8_t* buf, size_t size)
{
	while (size > 0) {
		const ssize_t n = write(pair->dest_fd, buf, size);
		if (n == -1) {
			if (errno == EINTR) {
				if (user_abort)
					return false;
				continue;
			}
			// The SIGPIPE that goes with EPIPE normally ends the run
			// by itself; when it is ignored or blocked nothing would,
			// so the failure must be reported.
			if (errno == EPIPE && user_abort)
				return false;
			// Space may be given back (the sources that wait for a
			// flush): the caller tries the file once more.
			if (io_full_disk(errno, pair->space_may_come)
					&& pair->dest_fd != STDOUT_FILENO) {
				pair->full_disk = true;
				return false;
			}
			message_error(_("%s: Write error: %s"), pair->dest_name, strerror(errno));
			return false;
		}
		buf += n;
		size -= static_cast<size_t>(n);
		pair->dest_bytes_written += static_cast<uint64_t>(n);
		// A signal that arrives once part of the buffer is written does
		// not make write fail: the rest would block again on a reader
		// that has stopped, and the signal would be lost.
		if (size > 0 && user_abort)
			return false;
	}
	return true;
}

int64_t io_now_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// Waits at most `timeout_ms` milliseconds (-1: without limit) for input
/// on the source, and not beyond the pair's wake-up time. Returns 1 when
/// there is input (a regular file always has, and without a limit the read
/// itself waits), 0 when the time passed first (`woken` set when it was
/// the wake-up time), -1 after an error of the wait or an abort (errno
/// set).
int io_wait_input(io_pair* pair, int timeout_ms)
{
	if ((timeout_ms < 0 && pair->wake_ms < 0) || S_ISREG(pair->src_st.st_mode))
		return 1;
	const int64_t start = io_now_ms();
	while (true) {
		const int64_t now = io_now_ms();
		int64_t wait = timeout_ms < 0 ? -1 : std::max<int64_t>(0, start + timeout_ms - now);
		bool waking = false;
		if (pair->wake_ms >= 0 && (wait < 0 || pair->wake_ms - now < wait)) {
			wait = std::max<int64_t>(0, pair->wake_ms - now);
			waking = true;
		}
		struct pollfd pfd = { pair->src_fd, POLLIN, 0 };
		const int ret = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
		if (ret > 0)
			return 1;
		if (ret == 0 && waking) {
			pair->woken = true;
			return 0;
		}
		if (ret == 0 && io_now_ms() - start >= timeout_ms)
			return 0;
		if (ret < 0 && (errno != EINTR || user_abort))
			return -1;
		if (ret < 0) {
			message_file_io(pair->src_bytes_read, pair->dest_bytes_written);
			message_progress_waiting();
		}
		// A progress signal interrupted the wait, or poll() cannot wait
		// as long: wait for the rest.
	}
}

/// One read of at most `size` bytes, after a wait for input (`wait`),
/// retried when a signal interrupts it without an abort. Stores the count
/// in `*got` (0 at end of file, which sets src_eof, or when the wake-up
/// time passed first); false after an error (reported) or an abort.
[[nodiscard]] bool io_read_once(io_pair* pair, uint8_t* buf, size_t size, bool wait, size_t* got)
{
	*got = 0;
	while (true) {
		if (wait) {
			const int ready = io_wait_input(pair, -1);
			if (ready == 0)
				return true;
			// The signal that ended the wait would not interrupt the read.
			if (ready < 0 && user_abort)
				return false;
		}
		const ssize_t n = read(pair->src_fd, buf, size);
		if (n > 0) {
			pair->src_bytes_read += static_cast<uint64_t>(n);
			*got = static_cast<size_t>(n);
			return true;
		}
		if (n == 0) {
			pair->src_eof = true;
			return true;
		}
		if (errno == EINTR) {
			if (user_abort)
				return false;
			message_file_io(pair->src_bytes_read, pair->dest_bytes_written);
			message_progress_waiting();
			continue;
		}
		message_error(_("%s: Read error: %s"), pair->src_name, strerror(errno));
		pair->src_eof = true;
		return false;
	}
}

} // namespace

void io_init()
{
	portkit_open_stdxxx(1);
	io_output_init();
}

void io_no_sparse()
{
	try_sparse = false;
}

void io_set_dir(int dir_fd, size_t prefix)
{
	next_dir_fd = dir_fd;
	next_dir_prefix = prefix;
}

io_pair* io_open_src(const char* src_name, const io_src_rules& rules)
{
	if (is_empty_filename(src_name))
		return nullptr;

	io_pair* pair = &pair_storage;
	io_pair_reset(pair, src_name);

	signals_block();
	const bool opened = io_open_src_real(pair, rules);
	signals_unblock();

	return opened ? pair : nullptr;
}

uint64_t io_src_size(const io_pair* pair)
{
	struct stat st = pair->src_st;
	if (pair->src_name == stdin_filename && fstat(pair->src_fd, &st) != 0)
		return UINT64_MAX;
	if (!S_ISREG(st.st_mode))
		return UINT64_MAX;
	uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
	if (pair->src_name == stdin_filename) {
		const off_t pos = lseek(pair->src_fd, 0, SEEK_CUR);
		if (pos >= 0 && static_cast<uint64_t>(pos) >= pair->src_bytes_read) {
			const uint64_t start = static_cast<uint64_t>(pos) - pair->src_bytes_read;
			size = start < size ? size - start : 0;
		}
	}
	return size;
}

bool io_open_dest(io_pair* pair)
{
	signals_block();
	const bool opened = io_open_dest_real(pair);
	signals_unblock();
	return opened;
}

bool io_close(io_pair* pair, bool success, io_done* done)
{
	// A file that ends in a hole still needs its full length; standard
	// output keeps what was written before a failure, its last zeros too,
	// and what is written after it must come after them.
	if ((success || pair->dest_fd == STDOUT_FILENO) && pair->dest_try_sparse
			&& pair->dest_pending_sparse > 0) {
		if (lseek(pair->dest_fd, pair->dest_pending_sparse - 1, SEEK_CUR) == -1) {
			message_error(_("%s: Seeking failed when trying to create a sparse file: %s"),
					pair->dest_name, strerror(errno));
			success = false;
		} else {
			const uint8_t zero = 0;
			if (!io_write_buf(pair, &zero, 1))
				success = false;
		}
	}

	signals_block();

	// Standard output and test mode keep the source (the arguments make
	// sure of that), so a removal always has a destination file.
	const bool dest_is_file = pair->dest_fd != -1 && pair->dest_fd != STDOUT_FILENO;
	bool remove_src = success && !opt_keep_original && !pair->src_keep && pair->src_fd != STDIN_FILENO
			&& pair->src_fd != -1 && dest_is_file;

	// The output is complete, but the source holds more than it does.
	const bool has_more = remove_src && pair->src_has_more;
	if (has_more)
		remove_src = false;

	// The output is complete with its attributes before it gets its name;
	// one whose source goes in a durable batch gets it only once its data
	// is on disk, and stays open until then.
	const bool name_later = remove_src && done != nullptr && pair->name_later;
	if (success && dest_is_file
			&& (!io_copy_attrs(pair) || (!name_later && !io_name_dest(pair)))) {
		success = false;
		remove_src = false;
	}
	// Said once, not again for a file that is tried once more.
	if (has_more && !pair->full_disk)
		message_warning(_("%s: Data follows the first stream and was not decompressed, "
				  "not removing"),
				pair->src_name);

	bool may_go = false;
	if (dest_is_file && (!success || !name_later) && !io_close_dest(pair, success)) {
		success = false;
	} else if (remove_src && done != nullptr) {
		// The removal works in a descriptor of our own of the directory
		// (a walk's is closed when the walk leaves it), in which the
		// record names the files.
		const int err = io_open_dir(pair);
		if (err != 0) {
			message_error(_("%s: Cannot remove: %s"), pair->src_name, strerror(err));
			// The output is done all the same, and named now.
			if (name_later)
				(void)io_close_dest(pair, io_name_dest(pair));
		} else {
			*done = io_done {};
			done->src_name = xstrdup(pair->src_name);
			done->dest_name = pair->dest_name;
			done->dir_fd = pair->rm_dir_fd;
			done->dir_prefix = static_cast<size_t>(io_base_name(done->src_name) - done->src_name);
			done->follow = opt_force && !pair->no_follow;
			done->src_fd = pair->src_fd;
			done->src_st = pair->src_st;
			done->dest_st = pair->dest_st;
			done->read_whole = pair->src_eof
					&& pair->src_bytes_read == static_cast<uint64_t>(pair->src_st.st_size);
			done->dest_fd = name_later ? pair->dest_fd : -1;
			done->dest_tmp_name = pair->dest_tmp_name;
			done->dest_named = pair->dest_named;
			done->replace = opt_force;
			done->dest_existed = pair->dest_existed;
			pair->dest_tmp_name = nullptr;
			pair->src_fd = -1;
			pair->rm_dir_fd = -1;
			pair->dest_name = nullptr;
			may_go = true;
		}
	}
	pair->dest_fd = -1;

	if (pair->src_fd != STDIN_FILENO && pair->src_fd != -1)
		close(pair->src_fd);
	io_dir_release(pair->rm_dir_fd);
	pair->src_fd = -1;
	pair->rm_dir_fd = -1;

	if (dest_is_file)
		free(pair->dest_name);
	pair->dest_name = nullptr;
	free(pair->dest_tmp_name);
	pair->dest_tmp_name = nullptr;

	signals_unblock();
	return may_go;
}

namespace {

/// Whether `fd` is open on the file system `dev` (and, unless `ino` is 0,
/// on the file `ino`); closes it otherwise. An output whose status could
/// not be had (`dev` 0) takes what it gets.
bool io_fd_on(int fd, dev_t dev, ino_t ino)
{
	struct stat st;
	if (fd == -1)
		return false;
	if (dev == 0 && ino == 0)
		return true;
	if (fstat(fd, &st) == 0 && st.st_dev == dev && (ino == 0 || st.st_ino == ino))
		return true;
	close(fd);
	return false;
}

} // namespace

int io_open_flush_fd(const io_pair* pair)
{
	const dev_t dev = pair->dest_st.st_dev;
	// The directory the output is created in, without a second lookup of
	// its path.
	const int in = pair->rm_dir_fd != -1 ? pair->rm_dir_fd : pair->dir_fd;
	const std::string dir = in != AT_FDCWD ? std::string(".") : io_dir_part(pair->dest_name);
	int fd = openat(in, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (io_fd_on(fd, dev, 0))
		return fd;
	// The output may have no name yet: it is opened again through its
	// descriptor, as a file of its own.
	char proc[64];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", pair->dest_fd);
	fd = open(proc, O_RDONLY | O_NOCTTY | O_CLOEXEC);
	return io_fd_on(fd, dev, pair->dest_st.st_ino) ? fd : -1;
}

bool io_read(io_pair* pair, void* buf, size_t size, size_t* got)
{
	uint8_t* pos = static_cast<uint8_t*>(buf);
	size_t left = size;
	*got = 0;

	while (left > 0) {
		size_t n;
		if (!io_read_once(pair, pos, left, true, &n))
			return false;
		if (n == 0)
			break;
		pos += n;
		left -= n;
		if (pair->woken)
			break;
		// As for writes: a signal during a partial read must not wait
		// for the rest of the buffer.
		if (left > 0 && user_abort)
			return false;
	}

	*got = size - left;
	return true;
}

bool io_read_within(io_pair* pair, void* buf, size_t size, int timeout_ms, size_t* got)
{
	*got = 0;
	const int ready = io_wait_input(pair, timeout_ms);
	if (ready == 0)
		return true;
	if (ready < 0) {
		if (user_abort)
			return false;
		message_error(_("%s: Read error: %s"), pair->src_name, strerror(errno));
		pair->src_eof = true;
		return false;
	}
	return io_read_once(pair, static_cast<uint8_t*>(buf), size, false, got);
}

bool io_pread(io_pair* pair, void* buf, size_t size, uint64_t pos)
{
	const off_t offset = static_cast<off_t>(pos);
	if (lseek(pair->src_fd, offset, SEEK_SET) != offset) {
		message_error(_("%s: Error seeking the file: %s"), pair->src_name, strerror(errno));
		return false;
	}

	size_t amount;
	if (!io_read(pair, buf, size, &amount))
		return false;

	if (amount != size) {
		message_error(_("%s: Unexpected end of file"), pair->src_name);
		return false;
	}

	return true;
}

bool is_sparse(const void* buf)
{
	const uint8_t* bytes = static_cast<const uint8_t*>(buf);
	for (size_t i = 0; i < IO_BLOCK_SIZE; i += sizeof(uint64_t)) {
		uint64_t word;
		memcpy(&word, bytes + i, sizeof(word));
		if (word != 0)
			return false;
	}
	return true;
}

bool io_write(io_pair* pair, const void* buf, size_t size)
{
	const uint8_t* bytes = static_cast<const uint8_t*>(buf);
	if (!pair->dest_try_sparse)
		return io_write_buf(pair, bytes, size);

	// The caller's buffers start at multiples of the block size in the
	// output (only the last write of a file is short), so testing blocks
	// from the start of `buf` finds exactly the holes that block-sized
	// writes would. Runs of data blocks go out in one write.
	size_t pos = 0;
	while (pos < size) {
		if (size - pos >= IO_BLOCK_SIZE && is_sparse(bytes + pos)) {
			pair->dest_pending_sparse += static_cast<off_t>(IO_BLOCK_SIZE);
			pair->dest_bytes_written += IO_BLOCK_SIZE;
			pos += IO_BLOCK_SIZE;
			continue;
		}

		size_t end = pos;
		do {
			end += size - end < IO_BLOCK_SIZE ? size - end : IO_BLOCK_SIZE;
		} while (end < size && !(size - end >= IO_BLOCK_SIZE && is_sparse(bytes + end)));

		if (pair->dest_pending_sparse > 0) {
			if (lseek(pair->dest_fd, pair->dest_pending_sparse, SEEK_CUR) == -1) {
				message_error(_("%s: Seeking failed when trying to create a sparse "
						"file: %s"),
						pair->dest_name, strerror(errno));
				return false;
			}
			pair->dest_pending_sparse = 0;
		}

		if (!io_write_buf(pair, bytes + pos, end - pos))
			return false;
		pos = end;
	}

	return true;
}
