// SPDX-License-Identifier: MIT
/// Safe opening and closing of the source and destination, reading, and
/// writing with holes for runs of zero blocks.
///
/// A function here that can fail returns true on success and false on
/// failure, which it has reported itself (nothing is reported when the user
/// aborted); reads hand their byte count back through `got`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

/// Size of the blocks that are tested for holes: an all-zero block of this
/// size at a multiple of it in the output becomes a hole.
constexpr size_t IO_BLOCK_SIZE = 8192;

/// Size of the coder's input and output buffers: a multiple of
/// IO_BLOCK_SIZE, large enough that system calls cost little next to
/// liblzma's work.
constexpr size_t IO_BUFFER_SIZE = 32 * IO_BLOCK_SIZE;

/// The one file being processed: its source and its destination.
struct io_pair {
	/// The names as shown in messages.
	const char* src_name;
	char* dest_name;
	/// The hidden name of our own that the output has until it is
	/// complete, where it could not be created without a name (or, with
	/// -f, on its way to replace an existing file); null otherwise.
	char* dest_tmp_name;
	/// The output has its final name: it was complete.
	bool dest_named;
	/// Something had the output's final name when it was looked at,
	/// before the output was created (which -f then replaces).
	bool dest_existed;
	/// A finished output whose source may go keeps its descriptor and
	/// gets its name only once its data is durable (io_done_name); the
	/// batch that flushes it says so.
	bool name_later;
	/// The directory that the names lead from: AT_FDCWD, or in a walk the
	/// walk's own descriptor of the file's directory.
	int dir_fd;
	/// Bytes at the start of both names that stand for dir_fd: the names
	/// used in the calls are src_name and dest_name after them.
	size_t dir_prefix;
	/// Symbolic links are never followed and only regular files are
	/// opened, whatever the rules say (a file found in a walk).
	bool no_follow;
	int src_fd;
	int dest_fd;
	bool src_eof;
	bool dest_try_sparse;
	/// Bytes that io_read has delivered from the source.
	uint64_t src_bytes_read;
	/// Bytes that io_write has put out to the destination (holes count).
	uint64_t dest_bytes_written;
	/// The coder stopped at the end of the data while more of the source
	/// follows (--single-stream): the source is kept.
	bool src_has_more;
	/// The source stays whatever happens (--salvage: a recovered file is
	/// still a damaged one, and the source may hold more than was found).
	bool src_keep;
	/// Zero bytes skipped since the last real write: the seek still owed.
	off_t dest_pending_sparse;
	struct stat src_st;
	struct stat dest_st;
	/// A descriptor of our own of the directory that holds the source and
	/// the destination, in which the destination is created and named and
	/// they are removed; -1 until the destination is created or one is to
	/// be removed.
	int rm_dir_fd;
	/// A moment (CLOCK_MONOTONIC, in milliseconds) at which a read that
	/// waits for input hands control back with `woken` set, so that the
	/// caller can do what falls due meanwhile; -1 for never.
	int64_t wake_ms;
	bool woken;
	/// A write that finds the disk full is not reported but noted in
	/// `full_disk`: the caller can make room and try the file again.
	bool space_may_come;
	bool full_disk;
	/// Called with `before_replace_arg` and what is there, signals blocked,
	/// before -f replaces an existing file under the destination's name:
	/// that file may be a source that waits for its output to become
	/// durable.
	void (*before_replace)(void* arg, const struct stat& existing);
	void* before_replace_arg;
};

/// A file whose output is complete and closed and whose source may go once
/// that output is durable: what the checks before the removal need. Owns
/// its names and descriptors (io_done_release).
struct io_done {
	/// The names as shown in messages.
	char* src_name;
	char* dest_name;
	/// A descriptor of our own of the directory that holds both files, and
	/// the bytes at the start of both names that stand for it.
	int dir_fd;
	size_t dir_prefix;
	/// The source's name is checked through a symbolic link.
	bool follow;
	/// The source, still open.
	int src_fd;
	struct stat src_st;
	struct stat dest_st;
	/// The source was read to its end, as many bytes as it had.
	bool read_whole;
	/// The output, complete, until io_done_name names and closes it; -1
	/// when it was named at once. It has no name, or only the hidden one
	/// in `dest_tmp_name`, until then.
	int dest_fd;
	char* dest_tmp_name;
	/// The output has its final name.
	bool dest_named;
	/// -f: an existing file under the final name is replaced (it was
	/// there before the output was created: `dest_existed`).
	bool replace;
	bool dest_existed;
	/// What io_done_name found: the errno of a naming that failed (the
	/// name was taken meanwhile, say), and of a close that failed once
	/// the output was named; 0 when all went well.
	int name_err;
	int close_err;
	/// The rename of the source to a name of our own for its removal may
	/// need a new block of the directory: while `space_may_come` (other
	/// sources are about to be closed), a full disk there is not reported
	/// but noted in `full_disk`, both files left as they were, and the
	/// caller tries the removal once more after those closes.
	bool space_may_come;
	bool full_disk;
};

/// Makes sure descriptors 0, 1 and 2 are open and notes whether the process
/// runs as the superuser. Called right after portkit_progname_init.
void io_init();

/// Turns sparse output off for the whole run (--no-sparse).
void io_no_sparse();

/// Makes the following sources lead from the open directory `dir_fd`: the
/// first `prefix` bytes of each name stand for it, no symbolic link is
/// followed and only a regular file is opened. io_set_dir(AT_FDCWD, 0)
/// goes back to names as they stand.
void io_set_dir(int dir_fd, size_t prefix);

/// What kinds of source io_open_src accepts. A directory never is.
struct io_src_rules {
	/// Only a regular file is read (anything else is skipped with a
	/// warning), and opening one never waits for the writer of a FIFO put
	/// in its place; otherwise any kind but a directory is read.
	bool reg_files_only;
	/// A symbolic link is followed; otherwise it is skipped with a warning.
	bool follow_symlinks;
	/// A regular file with the set-user-ID, set-group-ID or sticky bit or
	/// with more than one link is read too; otherwise it is skipped with a
	/// warning where only regular files are read.
	bool odd_files_too;
};

/// Checks and opens the source by `rules`; null (after a warning or an
/// error) when the file is skipped or cannot be opened. `src_name` may be
/// stdin_filename.
[[nodiscard]] io_pair* io_open_src(const char* src_name, const io_src_rules& rules);

/// The size of the source when it is a regular file, also one redirected to
/// standard input (there only what lies after the offset at which this
/// input started: a caller may have read part of the file before us);
/// UINT64_MAX when it has none.
[[nodiscard]] uint64_t io_src_size(const io_pair* pair);

/// Selects standard output or creates the destination: without a name
/// (or under a hidden name of our own) in the directory of its final name,
/// which must be free unless -f replaces what is there; io_close names it
/// once it is complete. Returns false after reporting an error.
[[nodiscard]] bool io_open_dest(io_pair* pair);

/// Finishes the file: on success completes the destination, copies the
/// attributes (owner and group, extended attributes and access list, mode
/// and times), gives it its final name and closes it; on failure removes
/// the incomplete destination, which never had the final name. Returns
/// true when the source may go: then `*done` holds the file, its source
/// still open, for whoever removes the source once the output is durable
/// (io_done_remove). With `done` null, the source always stays.
[[nodiscard]] bool io_close(io_pair* pair, bool success, io_done* done);

/// Removes the source of `done` if it is still the file that was read to
/// its end, unchanged, by the name it had; otherwise keeps it, and removes
/// the output too unless the data that was read has no name left (the
/// output is then its only copy). Reports what keeps the source. An output
/// that could not be named or closed (io_done_name) is reported and
/// removed, and its source stays. A full disk while space may come leaves
/// both as they were, unreported (`full_disk`).
void io_done_remove(io_done* done);

/// Gives the complete output of `done` its final name, replacing nothing
/// (with -f, what had the name when it was looked at), and closes it;
/// records what failed in `done` instead of reporting it (io_done_remove
/// does), so that it may run in a thread of its own. Does nothing for an
/// output named already.
void io_done_name(io_done* done);

/// Fails the file of `done` whose output could not be made durable (`err`):
/// reports it and removes the output; the source stays.
void io_done_fail(io_done* done, int err);

/// Closes the descriptors of `done` and frees its names.
void io_done_release(io_done* done);

/// Opens a descriptor by which the file system of the pair's destination
/// can be flushed, without a copy of the destination's descriptor (whose
/// last close must be the checked one): the destination's directory, or,
/// where that cannot be read (a drop box), the destination opened again
/// for reading through its descriptor (it may have no name yet). -1 when
/// neither opens.
[[nodiscard]] int io_open_flush_fd(const io_pair* pair);

/// Reads until `size` bytes are in or end of file, and stores the count in
/// `*got` (short only at end of file, which sets src_eof, or when the
/// pair's wake-up time passed while the input paused, which sets woken). Returns false
/// after an error has been reported or when the user aborted; `*got` is 0
/// then.
[[nodiscard]] bool io_read(io_pair* pair, void* buf, size_t size, size_t* got);

/// Waits at most `timeout_ms` milliseconds (-1: without limit) for input,
/// then reads once, at most `size` (> 0) bytes, so that what arrives is taken at
/// once. Stores the count in `*got` (0 with src_eof set at end of file; 0
/// without it when the time, or the pair's wake-up time, passed with no
/// input). Returns false after an
/// error has been reported or when the user aborted; `*got` is 0 then.
[[nodiscard]] bool io_read_within(io_pair* pair, void* buf, size_t size, int timeout_ms,
		size_t* got);

/// Reads exactly `size` bytes at offset `pos`. Returns false after
/// reporting an error or a short file.
[[nodiscard]] bool io_pread(io_pair* pair, void* buf, size_t size, uint64_t pos);

/// Writes all of buf, turning whole zero blocks (IO_BLOCK_SIZE bytes each,
/// counted from the start of buf) into holes when sparse output is active. Returns false on error (reported unless the user
/// aborted or the pipe's reader went away together with its signal).
[[nodiscard]] bool io_write(io_pair* pair, const void* buf, size_t size);

/// True when all IO_BLOCK_SIZE bytes of `buf` are zero.
[[nodiscard]] bool is_sparse(const void* buf);
