#include "qk/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/portkit.hpp"
#include "qk/types.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/suffix.hpp"
#include "qk/util.hpp"

namespace {

io_pair pair_storage;

/// Only the superuser can expect to give a file away, so only then is a
/// failure to set the owner worth a warning.
bool warn_fchown = false;
bool try_sparse = true;
/// Cleared by the user who would rather be fast than safe from a crash just
/// after a source is removed.
bool sync_before_removal = true;

/// Starts the pair of a new file from nothing, so that no field of the
/// previous file survives, not even one added later.
void io_pair_reset(io_pair* pair, const char* src_name)
{
	*pair = io_pair {};
	pair->src_name = src_name;
	pair->src_fd = -1;
	pair->dest_fd = -1;
}

/// Removes `name` only while it still is the file described by `known`, so
/// that a file put in its place meanwhile is never deleted.
void io_unlink(const char* name, const struct stat& known)
{
	struct stat st;
	const int ret = opt_force ? stat(name, &st) : lstat(name, &st);
	if (ret != 0 || st.st_dev != known.st_dev || st.st_ino != known.st_ino) {
		message_error(_("%s: File seems to have been moved, not removing"), name);
		return;
	}

	if (unlink(name) != 0)
		message_error(_("%s: Cannot remove: %s"), name, strerror(errno));
}

void io_copy_attrs(const io_pair* pair)
{
	if (fchown(pair->dest_fd, pair->src_st.st_uid, static_cast<gid_t>(-1)) != 0 && warn_fchown)
		message_warning(_("%s: Cannot set the file owner: %s"), pair->dest_name, strerror(errno));

	mode_t mode;
	if (fchown(pair->dest_fd, static_cast<uid_t>(-1), pair->src_st.st_gid) != 0) {
		message_warning(_("%s: Cannot set the file group: %s"), pair->dest_name, strerror(errno));
		// The file stays in our own group: give group and others only what
		// both of them had, so that nobody gains access.
		const mode_t common = ((pair->src_st.st_mode & 0070) >> 3) & (pair->src_st.st_mode & 0007);
		mode = (pair->src_st.st_mode & 0700) | (common << 3) | common;
	} else {
		mode = pair->src_st.st_mode & 0777;
	}

	if (fchmod(pair->dest_fd, mode) != 0)
		message_warning(_("%s: Cannot set the file permissions: %s"), pair->dest_name,
				strerror(errno));

	struct timeval tv[2];
	tv[0].tv_sec = pair->src_st.st_atim.tv_sec;
	tv[0].tv_usec = pair->src_st.st_atim.tv_nsec / 1000;
	tv[1].tv_sec = pair->src_st.st_mtim.tv_sec;
	tv[1].tv_usec = pair->src_st.st_mtim.tv_nsec / 1000;
	(void)futimes(pair->dest_fd, tv);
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

	const bool follow_symlinks = rules.follow_symlinks;
	const bool reg_files_only = rules.reg_files_only;

	int flags = O_RDONLY | O_NOCTTY;
	if (reg_files_only)
		flags |= O_NONBLOCK;

	if (!follow_symlinks) {
		struct stat st;
		if (lstat(pair->src_name, &st) != 0) {
			message_error("%s: %s", pair->src_name, strerror(errno));
			return false;
		}
		if (S_ISLNK(st.st_mode)) {
			message_warning(_("%s: Is a symbolic link, skipping"), pair->src_name);
			return false;
		}
		// A link swapped in after the lstat must not be followed either.
		flags |= O_NOFOLLOW;
	}

	// Without O_NONBLOCK the open of a FIFO may wait for a writer; the
	// user must be able to interrupt that.
	if (!reg_files_only)
		signals_unblock();

	do {
		pair->src_fd = open(pair->src_name, flags);
	} while (pair->src_fd == -1 && errno == EINTR && !user_abort);

	if (!reg_files_only)
		signals_block();

	if (pair->src_fd == -1) {
		if (errno != EINTR)
			message_error("%s: %s", pair->src_name, strerror(errno));
		return false;
	}

	if (reg_files_only) {
		const int fl = fcntl(pair->src_fd, F_GETFL);
		if (fl == -1 || fcntl(pair->src_fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
			goto error_msg;
	}

	if (fstat(pair->src_fd, &pair->src_st) != 0)
		goto error_msg;

	if (!source_kind_refused(pair, reg_files_only, rules.odd_files_too))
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

		if (opt_force && unlink(pair->dest_name) != 0 && errno != ENOENT) {
			message_error(_("%s: Cannot remove: %s"), pair->dest_name, strerror(errno));
			free(pair->dest_name);
			pair->dest_name = nullptr;
			return false;
		}

		// Exclusive creation never clobbers a file, and 0600 keeps the
		// data private until the final permissions are set at close.
		pair->dest_fd = open(pair->dest_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY,
				S_IRUSR | S_IWUSR);
		if (pair->dest_fd == -1) {
			message_error("%s: %s", pair->dest_name, strerror(errno));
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

/// Flushes `fd` to stable storage. Returns 0 or the errno of the failure. A
/// file system that cannot flush at all says so with one of the accepted
/// errors; there is no other way to make the data durable, so that is no
/// failure of the file.
[[nodiscard]] int io_fsync(int fd)
{
	int ret;
	do {
		ret = fsync(fd);
	} while (ret != 0 && errno == EINTR && !user_abort);
	if (ret == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS)
		return 0;
	return errno;
}

/// Flushes the directory that holds `name`, so that its new entry survives
/// a crash. Returns 0 or the errno of the failure.
[[nodiscard]] int io_sync_dir_of(const char* name)
{
	const char* slash = strrchr(name, '/');
	std::string dir = slash == nullptr ? std::string(".")
			: slash == name    ? std::string("/")
					   : std::string(name, slash);

	// A directory that may be written but not read (a drop box) cannot be
	// opened to be flushed, and no other way exists: its entry is left to
	// the system's own write-back.
	const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return errno == EACCES ? 0 : errno;
	const int err = io_fsync(fd);
	close(fd);
	return err;
}

/// Closes the destination file, on stable storage when `durable`, and
/// removes it when the file failed. Returns false (after an error, with the
/// destination removed) when it could not be completed.
[[nodiscard]] bool io_close_dest(io_pair* pair, bool success, bool durable)
{
	// The source is about to be removed: the new file's data must be on
	// stable storage first, or a crash could lose both copies.
	int err = durable ? io_fsync(pair->dest_fd) : 0;
	if (close(pair->dest_fd) != 0 && err == 0)
		err = errno;
	if (err == 0 && durable)
		err = io_sync_dir_of(pair->dest_name);

	if (err != 0) {
		message_error(_("%s: Closing the file failed: %s"), pair->dest_name, strerror(err));
		io_unlink(pair->dest_name, pair->dest_st);
		return false;
	}

	if (!success)
		io_unlink(pair->dest_name, pair->dest_st);
	return true;
}

bool io_same_time(const struct timespec& a, const struct timespec& b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// The marks of a change to a file's data: its size and times.
bool io_same_contents(const struct stat& a, const struct stat& b)
{
	return a.st_size == b.st_size && io_same_time(a.st_mtim, b.st_mtim)
			&& io_same_time(a.st_ctim, b.st_ctim);
}

/// What the check before a source's removal found.
enum src_check { SRC_UNCHANGED,
	SRC_CHANGED,
	SRC_UNLINKED };

/// Whether the source may be removed (SRC_UNCHANGED) or must stay, after an
/// error: its name no longer leads to the file that was opened, or that file
/// was not read to its end or has changed since it was opened. SRC_UNLINKED
/// says the opened file has no name left at all (deleted, or another file
/// renamed over it): then the output is the only copy of its data. Called
/// once the destination is closed (and flushed, unless that was turned off),
/// so that whatever was written to the source up to this moment is noticed;
/// both the name and the descriptor are looked at.
[[nodiscard]] src_check io_check_src(const io_pair* pair)
{
	struct stat named;
	const int ret = opt_force ? stat(pair->src_name, &named) : lstat(pair->src_name, &named);
	struct stat opened;
	const bool opened_ok = fstat(pair->src_fd, &opened) == 0;

	if (ret != 0 || named.st_dev != pair->src_st.st_dev || named.st_ino != pair->src_st.st_ino) {
		message_error(_("%s: File seems to have been moved, not removing"), pair->src_name);
		return !opened_ok || opened.st_nlink == 0 ? SRC_UNLINKED : SRC_CHANGED;
	}

	if (!opened_ok) {
		message_error("%s: %s", pair->src_name, strerror(errno));
		return SRC_CHANGED;
	}

	// A file grown after the last read, or cut short before it, looks
	// complete to the coder; only its size and times tell.
	if (!pair->src_eof || pair->src_bytes_read != static_cast<uint64_t>(pair->src_st.st_size)
			|| !io_same_contents(named, pair->src_st)
			|| !io_same_contents(opened, pair->src_st)) {
		message_error(_("%s: File changed while being read, not removing"), pair->src_name);
		return SRC_CHANGED;
	}
	return SRC_UNCHANGED;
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
			message_error(_("%s: Write error: %s"), pair->dest_name, strerror(errno));
			return false;
		}
		buf += n;
		size -= static_cast<size_t>(n);
		// A signal that arrives once part of the buffer is written does
		// not make write fail: the rest would block again on a reader
		// that has stopped, and the signal would be lost.
		if (size > 0 && user_abort)
			return false;
	}
	return true;
}

/// One read of at most `size` bytes, retried when a signal interrupts it
/// without an abort. Stores the count in `*got` (0 at end of file, which
/// sets src_eof); false after an error (reported) or an abort.
[[nodiscard]] bool io_read_once(io_pair* pair, uint8_t* buf, size_t size, size_t* got)
{
	*got = 0;
	while (true) {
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
	warn_fchown = geteuid() == 0;
}

void io_no_sparse()
{
	try_sparse = false;
}

void io_no_sync()
{
	sync_before_removal = false;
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

bool io_open_dest(io_pair* pair)
{
	signals_block();
	const bool opened = io_open_dest_real(pair);
	signals_unblock();
	return opened;
}

void io_close(io_pair* pair, bool success)
{
	if (success && pair->dest_try_sparse && pair->dest_pending_sparse > 0) {
		// A file that ends in a hole still needs its full length.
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
	bool remove_src = success && !opt_keep_original && pair->src_fd != STDIN_FILENO
			&& pair->src_fd != -1 && dest_is_file;

	// The output is complete, but the source holds more than it does.
	if (remove_src && pair->src_has_more) {
		message_warning(_("%s: Data follows the first stream and was not decompressed, "
				  "not removing"),
				pair->src_name);
		remove_src = false;
	}

	if (success && dest_is_file)
		io_copy_attrs(pair);

	if (dest_is_file && !io_close_dest(pair, success, remove_src && sync_before_removal)) {
		success = false;
	} else if (remove_src) {
		const src_check found = io_check_src(pair);
		// A source that is still there stays as the only copy of what it
		// now holds, and the output of what it held before goes. One whose
		// data has no name left keeps its output, the only copy of that
		// data: the file fails all the same.
		if (found == SRC_CHANGED)
			io_unlink(pair->dest_name, pair->dest_st);
		success = found == SRC_UNCHANGED;
	}

	if (pair->src_fd != STDIN_FILENO && pair->src_fd != -1) {
		if (success && remove_src && unlink(pair->src_name) != 0)
			message_error(_("%s: Cannot remove: %s"), pair->src_name, strerror(errno));
		close(pair->src_fd);
	}

	if (dest_is_file)
		free(pair->dest_name);

	signals_unblock();
}

bool io_read(io_pair* pair, void* buf, size_t size, size_t* got)
{
	uint8_t* pos = static_cast<uint8_t*>(buf);
	size_t left = size;
	*got = 0;

	while (left > 0) {
		size_t n;
		if (!io_read_once(pair, pos, left, &n))
			return false;
		if (n == 0)
			break;
		pos += n;
		left -= n;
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
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);

	struct pollfd pfd = { pair->src_fd, POLLIN, 0 };
	int wait = timeout_ms;
	while (true) {
		const int ret = poll(&pfd, 1, wait);
		if (ret > 0)
			break;
		if (ret == 0)
			return true;
		if (errno != EINTR) {
			message_error(_("%s: Read error: %s"), pair->src_name, strerror(errno));
			pair->src_eof = true;
			return false;
		}
		if (user_abort)
			return false;
		if (timeout_ms < 0)
			continue;

		// A progress signal interrupted the wait: wait for the rest.
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		const long long passed = (now.tv_sec - start.tv_sec) * 1000LL
				+ (now.tv_nsec - start.tv_nsec) / 1000000;
		if (passed >= timeout_ms)
			return true;
		wait = static_cast<int>(timeout_ms - passed);
	}

	return io_read_once(pair, static_cast<uint8_t*>(buf), size, got);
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
