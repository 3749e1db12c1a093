// SPDX-License-Identifier: MIT
// The output half of file_io: the directory descriptors in which outputs
// are made and files removed, what a finished output gets from its source
// (owner and group, extended attributes and the access list, mode, times),
// its creation without a name or under a hidden name, its final name, and
// the checks before a source's removal with the removals by a name of our
// own. The io_pair, its opening, reading, writing and closing, which call
// on this, are in file_io.cpp.
#include "qk/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/xattr.h>
#include <utility>
#include <vector>
#include <unistd.h>

#include "qk/file_io_internal.hpp"
#include "qk/types.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/util.hpp"

namespace {

/// Only the superuser can expect to give a file away, so only then is a
/// failure to set the owner worth a warning.
bool warn_fchown = false;

/// A directory opened by io_open_dir outside a walk, shared by the files of
/// that name in a row (one open for a thousand files named in one
/// directory) for as long as any of them holds it.
struct shared_dir {
	std::string name;
	int fd;
	size_t users;
};
/// The last one opened, and those that files waiting for their removal
/// still hold.
std::vector<shared_dir> shared_dirs;

/// The counter that makes the names under which files are removed unique
/// within this process; the batch's thread names outputs too.
std::atomic<unsigned int> removal_serial { 0 };

/// This process's id, asked once: it names every file of ours.
long io_pid()
{
	static const long pid = static_cast<long>(getpid());
	return pid;
}

/// Renames `from` to `to` within `dir_fd` unless `to` exists. `from_ours`
/// says that `from` is a name of our own, which may then be moved by a new
/// link and the removal of the old one where the system cannot rename
/// without replacing, and where it has no hard links either, by a rename
/// after a look that `to` is free (as any other name always is). Returns 0
/// or the errno of the failure (EEXIST when `to` is taken).
[[nodiscard]] int io_rename_noreplace(int dir_fd, const char* from, const char* to, bool from_ours)
{
	int ret;
	do {
		ret = renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE);
	} while (ret != 0 && errno == EINTR && !user_abort);
	if (ret == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
		return errno;

	if (from_ours) {
		if (linkat(dir_fd, from, dir_fd, to, 0) == 0)
			return unlinkat(dir_fd, from, 0) == 0 ? 0 : errno;
		// A file system without hard links (many FUSE mounts) leaves
		// only the check and the rename below.
		if (errno != EPERM && errno != ENOTSUP && errno != EMLINK && errno != EXDEV
				&& errno != ENOSYS && errno != EINVAL)
			return errno;
	}

	// Removing the old name after a new link would remove whatever was
	// put there meanwhile; a plain rename moves the one file it finds. Our
	// own name only needs to be free.
	struct stat st;
	if (fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
		return EEXIST;
	if (errno != ENOENT)
		return errno;
	return renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

/// What became of a removal by io_remove_checked.
enum removal { REMOVED,
	/// The name did not lead to the expected file, which is left alone.
	NOT_THE_FILE,
	/// The file is the expected one, but its data changed: kept.
	CHANGED,
	/// A call failed (errno in `*err`): nothing was removed.
	REMOVAL_FAILED,
	/// ... the rename to the name of our own, which left everything as it
	/// was (a rename there and back changes the file's change time).
	NOT_MOVED };

/// Removes the entry `base` of `dir_fd` only if it is the file `known`
/// (device and inode; with `contents`, also the size and modification time:
/// the rename itself sets the change time). The entry
/// is first moved to a name of our own, so that what is checked is what is
/// removed: a file renamed onto `base` meanwhile is moved back untouched.
/// `follow` checks what a symbolic link leads to (the link is removed).
[[nodiscard]] removal io_remove_checked(int dir_fd, const char* name, const struct stat& known,
		bool contents, bool follow, int* err)
{
	const char* base = io_base_name(name);
	char temp[64];
	int ret;
	do {
		snprintf(temp, sizeof(temp), ".qk-rm-%ld-%u", io_pid(), ++removal_serial);
		ret = io_rename_noreplace(dir_fd, base, temp, false);
	} while (ret == EEXIST);
	if (ret == ENOENT)
		return NOT_THE_FILE;
	if (ret != 0) {
		*err = ret;
		return NOT_MOVED;
	}

	struct stat st;
	removal result = REMOVED;
	if (fstatat(dir_fd, temp, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
		*err = errno;
		result = REMOVAL_FAILED;
	} else if (st.st_dev != known.st_dev || st.st_ino != known.st_ino) {
		result = NOT_THE_FILE;
	} else if (contents
			&& (st.st_size != known.st_size
					|| st.st_mtim.tv_sec != known.st_mtim.tv_sec
					|| st.st_mtim.tv_nsec != known.st_mtim.tv_nsec)) {
		result = CHANGED;
	} else {
		do {
			ret = unlinkat(dir_fd, temp, 0);
		} while (ret != 0 && errno == EINTR && !user_abort);
		if (ret == 0)
			return REMOVED;
		*err = errno;
		result = REMOVAL_FAILED;
	}

	// Whatever it is goes back under its name, replacing nothing that has
	// appeared there meanwhile.
	const int back = io_rename_noreplace(dir_fd, temp, base, true);
	if (back != 0)
		message_error(_("%s: Cannot put the file back under its name, it is kept as %s: %s"),
				name, (std::string(name, base) + temp).c_str(), strerror(back));
	return result;
}

/// Removes the destination `dest_name` (the file `dest_st`) from the
/// directory `dir_fd`, only while its name still leads to that file, so
/// that a file put in its place meanwhile is never deleted. `err` is the
/// errno of a failure to open the directory, 0 when it is open.
void io_remove_dest_in(int dir_fd, const char* dest_name, const struct stat& dest_st, int err = 0)
{
	removal found = REMOVAL_FAILED;
	if (err == 0)
		found = io_remove_checked(dir_fd, dest_name, dest_st, false, false, &err);
	if (found == NOT_THE_FILE)
		message_error(_("%s: File seems to have been moved, not removing"), dest_name);
	else if (found != REMOVED)
		message_error(_("%s: Cannot remove: %s"), dest_name, strerror(err));
}

/// Whether an extended attribute could not be copied because the system
/// refuses it (no extended attributes on that file system, no permission,
/// too large for it) rather than because something went wrong.
bool xattr_refused(int err)
{
	return err == ENOTSUP || err == EPERM || err == E2BIG || err == ERANGE;
}

/// The name of the access list among the extended attributes.
constexpr const char* acl_access_name = "system.posix_acl_access";

/// The name of a directory's default access list, which new files in it
/// inherit as their own.
constexpr const char* acl_default_name = "system.posix_acl_default";

/// The directory last looked at by io_dir_gives_acl, by its name as shown
/// and its file system, and what it was found to do.
struct acl_look {
	std::string dir;
	dev_t dev = 0;
	bool gives = false;
};
acl_look last_acl_look;

/// Whether the directory of the pair's output gives new files an access
/// list (it has a default one), looked at once for the files of one
/// directory in a row. The look goes through /proc/self/fd: the
/// directory's descriptor is a path only. Where it cannot be had, the
/// answer is yes, which costs the files a removal that finds nothing.
bool io_dir_gives_acl(const io_pair* pair)
{
	const std::string dir = io_dir_part(pair->dest_name);
	if (!last_acl_look.dir.empty() && last_acl_look.dir == dir
			&& last_acl_look.dev == pair->dest_st.st_dev)
		return last_acl_look.gives;
	char proc[64];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", pair->rm_dir_fd);
	if (getxattr(proc, acl_default_name, nullptr, 0) >= 0) {
		last_acl_look = { dir, pair->dest_st.st_dev, true };
		return true;
	}
	if (errno != ENODATA && errno != ENOTSUP)
		return true;
	last_acl_look = { dir, pair->dest_st.st_dev, false };
	return false;
}

/// What io_copy_xattrs could not copy.
struct xattr_loss {
	/// The errno of the first refusal, 0 when everything was copied.
	int err = 0;
	/// The source's access list did not reach the output: its mode bits
	/// for the group are then the list's mask, not the group's rights.
	bool acl_lost = false;
	/// The list's value, empty when it could not even be read.
	std::string acl;
	/// The source has an access list that reached the output: whatever
	/// the output inherited from its directory is replaced.
	bool acl_copied = false;
};

/// Lists and values are at most 64 KiB on Linux (XATTR_LIST_MAX,
/// XATTR_SIZE_MAX), so one call with a buffer of that size reads each.
constexpr size_t xattr_max = 65536;

/// Copies every extended attribute of the opened source to the output by
/// their descriptors; a file without any costs one flistxattr. Records what
/// the system refused in `*loss`; returns false after reporting any other
/// failure.
[[nodiscard]] bool io_copy_xattrs(const io_pair* pair, xattr_loss* loss)
{
	static std::vector<char> names(xattr_max);
	static std::vector<char> value(xattr_max);

	// The length comes first: given a buffer, the kernel allocates one of
	// that size for every call, also for a file without any.
	ssize_t len;
	do {
		len = flistxattr(pair->src_fd, nullptr, 0);
		if (len > 0)
			len = flistxattr(pair->src_fd, names.data(), names.size());
	} while (len == -1 && errno == EINTR && !user_abort);
	if (len == -1) {
		// A file system without them has none to copy.
		if (errno == ENOTSUP)
			return true;
		if (!xattr_refused(errno))
			goto error;
		// Whether the source has an access list is not known: the
		// output gets none of the group's rights.
		loss->err = errno;
		loss->acl_lost = true;
		return true;
	}

	for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(strlen(&names[at])) + 1) {
		const char* name = &names[at];
		const bool is_acl = strcmp(name, acl_access_name) == 0;
		ssize_t size;
		do {
			size = fgetxattr(pair->src_fd, name, value.data(), value.size());
		} while (size == -1 && errno == EINTR && !user_abort);
		int ret = -1;
		if (size != -1) {
			do {
				ret = fsetxattr(pair->dest_fd, name, value.data(),
						static_cast<size_t>(size), 0);
			} while (ret != 0 && errno == EINTR && !user_abort);
		}
		if (ret == 0) {
			loss->acl_copied = loss->acl_copied || is_acl;
			continue;
		}
		// Removed since it was listed. The access list's mask may
		// still be the mode's group bits: the group gets nothing.
		if (size == -1 && errno == ENODATA) {
			loss->acl_lost = loss->acl_lost || is_acl;
			continue;
		}
		if (!xattr_refused(errno))
			goto error;
		if (loss->err == 0)
			loss->err = errno;
		if (is_acl) {
			loss->acl_lost = true;
			if (size != -1)
				loss->acl.assign(value.data(), static_cast<size_t>(size));
		}
	}
	return true;

error:
	message_error(_("%s: Cannot copy the extended attributes: %s"), pair->dest_name,
			strerror(errno));
	return false;
}

/// The rights (mode bits 077) that the access list `acl` (its value as the
/// system stores it) gives the owning group and others: what the group's
/// own entry allows within the mask, and the entry for others. An
/// unreadable list gives the group nothing and others what the mode says.
mode_t acl_group_other(const std::string& acl, mode_t mode)
{
	constexpr uint16_t tag_group_obj = 0x04;
	constexpr uint16_t tag_mask = 0x10;
	constexpr uint16_t tag_other = 0x20;
	const auto le16 = [&acl](size_t at) {
		return static_cast<uint16_t>(static_cast<uint8_t>(acl[at])
				| static_cast<uint8_t>(acl[at + 1]) << 8);
	};

	mode_t group = 0;
	mode_t mask = 07;
	mode_t other = mode & 07;
	// A version word, then entries of tag, rights and an id.
	if (acl.size() < 4 || (acl.size() - 4) % 8 != 0)
		return other;
	for (size_t at = 4; at < acl.size(); at += 8) {
		const mode_t perm = le16(at + 2) & 07;
		switch (le16(at)) {
		case tag_group_obj:
			group = perm;
			break;
		case tag_mask:
			mask = perm;
			break;
		case tag_other:
			other = perm;
			break;
		default:
			break;
		}
	}
	return ((group & mask) << 3) | other;
}

/// Whether files are created without a name here: linking one into place
/// may have to go through /proc/self/fd, so without that it is never tried.
bool io_tmpfile_usable()
{
	static const bool usable = access("/proc/self/fd", X_OK) == 0;
	return usable;
}

/// Links the file without a name `fd` as `name` in `dir_fd`, which must be
/// free. Returns 0 or the errno of the failure.
[[nodiscard]] int io_link_tmpfile(int fd, int dir_fd, const char* name)
{
	// By the descriptor itself, which spares the lookup of a path through
	// /proc. Linux allows that to the process that opened the file (since
	// 6.10) or with CAP_DAC_READ_SEARCH; otherwise it fails with ENOENT,
	// and the path is taken for the rest of the run.
	static bool by_descriptor = true;
	int ret;
	if (by_descriptor) {
		do {
			ret = linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
		} while (ret != 0 && errno == EINTR && !user_abort);
		if (ret == 0 || errno != ENOENT)
			return ret == 0 ? 0 : errno;
		by_descriptor = false;
	}

	char proc[64];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
	do {
		ret = linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW);
	} while (ret != 0 && errno == EINTR && !user_abort);
	return ret == 0 ? 0 : errno;
}

/// Gives an output a new hidden name of our own, `.qk-tmp-PID-N` beside
/// its final name `name` (as shown) in `dir_fd`: creates it there with
/// mode 0600 (`tmpfile_fd` -1, the descriptor in `*created_fd`) or links
/// the file without a name `tmpfile_fd` there. Stores the name as shown in
/// `*tmp_name`. Returns 0 or the errno of the failure.
[[nodiscard]] int io_hidden_name(int dir_fd, const char* name, int tmpfile_fd, int* created_fd,
		char** tmp_name)
{
	char temp[64];
	int err;
	do {
		snprintf(temp, sizeof(temp), ".qk-tmp-%ld-%u", io_pid(), ++removal_serial);
		if (tmpfile_fd != -1) {
			err = io_link_tmpfile(tmpfile_fd, dir_fd, temp);
			continue;
		}
		do {
			*created_fd = openat(dir_fd, temp,
					O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, S_IRUSR | S_IWUSR);
		} while (*created_fd == -1 && errno == EINTR && !user_abort);
		err = *created_fd == -1 ? errno : 0;
	} while (err == EEXIST);
	if (err == 0)
		*tmp_name = xstrdup((std::string(name, io_base_name(name)) + temp).c_str());
	return err;
}

/// Gives the complete output `fd` in `dir_fd` its final name `name` (as
/// shown): a link to the file without a name, or the rename of its hidden
/// name `*tmp_name` (then freed and null), neither of which replaces
/// anything. With `replace` (-f), a file under that name is replaced in
/// one rename, so its name holds the old file or the new one, complete, at
/// every moment; the output then passes through a hidden name only when
/// the name is taken (`existed`: it was at the look before the output was
/// created), so that a kill where nothing is replaced leaves no hidden
/// name either. Returns 0 or the errno of the failure (the output then
/// keeps no name but its hidden one). Reports nothing.
[[nodiscard]] int io_name_output(int dir_fd, int fd, const char* name, char** tmp_name,
		bool replace, bool existed)
{
	const char* base = io_base_name(name);
	int err = EEXIST;
	if (!replace || !existed) {
		err = *tmp_name == nullptr ? io_link_tmpfile(fd, dir_fd, base)
					   : io_rename_noreplace(dir_fd, io_base_name(*tmp_name), base, true);
	}
	if (err == EEXIST && replace) {
		err = 0;
		if (*tmp_name == nullptr)
			err = io_hidden_name(dir_fd, name, fd, nullptr, tmp_name);
		if (err == 0)
			err = renameat(dir_fd, io_base_name(*tmp_name), dir_fd, base) == 0 ? 0 : errno;
	}
	if (err == 0) {
		free(*tmp_name);
		*tmp_name = nullptr;
	}
	return err;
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
	SRC_UNLINKED,
	/// The removal itself failed: source and output both stay.
	SRC_KEPT,
	/// The removal met a full disk while space may come: nothing was
	/// done or reported, and it may be tried again.
	SRC_FULL_DISK };

/// Whether the source may be removed (SRC_UNCHANGED) or must stay, after an
/// error: its name no longer leads to the file that was opened, or that file
/// was not read to its end or has changed since it was opened. SRC_UNLINKED
/// says the opened file has no name left at all (deleted, or another file
/// renamed over it): then the output is the only copy of its data. Called
/// once the destination is closed (and flushed, unless that was turned off),
/// so that whatever was written to the source up to this moment is noticed;
/// both the name and the descriptor are looked at.
[[nodiscard]] src_check io_check_src(const io_done& done)
{
	struct stat named;
	const int ret = fstatat(done.dir_fd, done.src_name + done.dir_prefix, &named,
			done.follow ? 0 : AT_SYMLINK_NOFOLLOW);
	struct stat opened;
	const bool opened_ok = fstat(done.src_fd, &opened) == 0;

	// The name may have been checked just before the file lost it: the
	// descriptor tells that the data has no name left.
	if (ret != 0 || named.st_dev != done.src_st.st_dev || named.st_ino != done.src_st.st_ino
			|| (opened_ok && opened.st_nlink == 0)) {
		message_error(_("%s: File seems to have been moved, not removing"), done.src_name);
		return !opened_ok || opened.st_nlink == 0 ? SRC_UNLINKED : SRC_CHANGED;
	}

	if (!opened_ok) {
		message_error("%s: %s", done.src_name, strerror(errno));
		return SRC_CHANGED;
	}

	// A file grown after the last read, or cut short before it, looks
	// complete to the coder; only its size and times tell.
	if (!done.read_whole || !io_same_contents(named, done.src_st)
			|| !io_same_contents(opened, done.src_st)) {
		message_error(_("%s: File changed while being read, not removing"), done.src_name);
		return SRC_CHANGED;
	}
	return SRC_UNCHANGED;
}

/// Removes the source that io_check_src found unchanged, making sure that
/// what is removed is the very file that was read and that it did not
/// change since that check. Reports what keeps it, but for a full disk
/// while space may come (SRC_FULL_DISK).
[[nodiscard]] src_check io_remove_src(const io_done& done)
{
	int err = 0;
	const removal found = io_remove_checked(done.dir_fd, done.src_name, done.src_st, true,
			done.follow, &err);
	switch (found) {
	case REMOVED:
		return SRC_UNCHANGED;
	case NOT_THE_FILE:
		// What is under the name now was not read; the opened file may
		// have no name left, so its output stays.
		message_error(_("%s: File seems to have been moved, not removing"), done.src_name);
		return SRC_UNLINKED;
	case CHANGED:
		message_error(_("%s: File changed while being read, not removing"), done.src_name);
		return SRC_CHANGED;
	case NOT_MOVED:
		if (io_full_disk(err, done.space_may_come))
			return SRC_FULL_DISK;
		break;
	case REMOVAL_FAILED:
		break;
	}
	message_error(_("%s: Cannot remove: %s"), done.src_name, strerror(err));
	return SRC_KEPT;
}

/// The output of a source that has to stay goes, unless the data that was
/// read no longer has any name: then the output is its only copy.
void io_remove_dest_of_kept_src(const io_done& done)
{
	struct stat opened;
	if (fstat(done.src_fd, &opened) == 0 && opened.st_nlink > 0)
		io_remove_dest_in(done.dir_fd, done.dest_name, done.dest_st);
}

/// Removes the output of `done`, by whatever name it has: none (it goes
/// with its descriptor), its hidden one, or its final one.
void io_done_remove_dest(io_done* done)
{
	if (done->dest_fd != -1) {
		close(done->dest_fd);
		done->dest_fd = -1;
	}
	if (done->dest_named)
		io_remove_dest_in(done->dir_fd, done->dest_name, done->dest_st);
	else if (done->dest_tmp_name != nullptr)
		io_remove_dest_in(done->dir_fd, done->dest_tmp_name, done->dest_st);
}

} // namespace

bool io_full_disk(int err, bool space_may_come)
{
	return (err == ENOSPC || err == EDQUOT) && space_may_come;
}

/// Notes whether the process runs as the superuser (io_init).
void io_output_init()
{
	warn_fchown = geteuid() == 0;
}

/// The last component of `name`: the entry in its directory.
const char* io_base_name(const char* name)
{
	const char* slash = strrchr(name, '/');
	return slash == nullptr ? name : slash + 1;
}

/// The directory part of `name`, "." when it has none.
std::string io_dir_part(const char* name)
{
	const char* slash = strrchr(name, '/');
	return slash == nullptr         ? std::string(".")
			: slash == name ? std::string("/")
					: std::string(name, slash);
}

/// Gives up one hold of a descriptor that io_open_dir gave.
void io_dir_release(int fd)
{
	if (fd == -1)
		return;
	for (size_t i = 0; i < shared_dirs.size(); ++i) {
		if (shared_dirs[i].fd != fd)
			continue;
		if (--shared_dirs[i].users == 0 && i + 1 != shared_dirs.size()) {
			close(fd);
			shared_dirs.erase(shared_dirs.begin() + static_cast<std::ptrdiff_t>(i));
		}
		return;
	}
	close(fd);
}

/// Opens, once, a descriptor of our own of the directory that holds the
/// pair's files: in a walk a copy of the walk's, which it closes when it
/// leaves the directory; outside one the directory of the name, shared
/// with the files named in it before while they hold it. Everything that
/// is removed is found relative to it, so a path that is redirected
/// meanwhile only leads to an entry that fails the identity check. The
/// descriptor is a path only: a directory that may be written but not read
/// (a drop box) is no obstacle. Returns 0 or the errno of the failure.
[[nodiscard]] int io_open_dir(io_pair* pair)
{
	if (pair->rm_dir_fd != -1)
		return 0;

	if (pair->dir_fd != AT_FDCWD) {
		pair->rm_dir_fd = dup(pair->dir_fd);
		return pair->rm_dir_fd == -1 ? errno : 0;
	}

	std::string dir = io_dir_part(pair->src_name);
	if (!shared_dirs.empty() && shared_dirs.back().name == dir) {
		++shared_dirs.back().users;
		pair->rm_dir_fd = shared_dirs.back().fd;
		return 0;
	}
	int fd;
	do {
		fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	} while (fd == -1 && errno == EINTR && !user_abort);
	if (fd == -1)
		return errno;
	if (!shared_dirs.empty() && shared_dirs.back().users == 0) {
		close(shared_dirs.back().fd);
		shared_dirs.pop_back();
	}
	shared_dirs.push_back({ std::move(dir), fd, 1 });
	pair->rm_dir_fd = fd;
	return 0;
}

/// Removes the destination `pair` created (io_remove_dest_in). An output
/// that never had a name goes with its descriptor; one that has only its
/// hidden name is removed by that.
void io_remove_dest(io_pair* pair)
{
	const char* name = pair->dest_named ? pair->dest_name : pair->dest_tmp_name;
	if (name == nullptr)
		return;
	const int err = io_open_dir(pair);
	io_remove_dest_in(pair->rm_dir_fd, name, pair->dest_st, err);
}

/// Copies owner and group (a change of owner clears capabilities and
/// set-id bits, so first), then the extended attributes with the access
/// list, then mode and times, so that the output ends as the source is. What
/// the system refuses is a warning, and the output is then never more open
/// than the source; any other failure is an error, reported, and false.
[[nodiscard]] bool io_copy_attrs(const io_pair* pair)
{
	// An owner or group the new file already has (the common case of
	// one's own files) costs no call: each would be an update of the inode.
	const bool known = pair->dest_st.st_ino != 0;
	if ((!known || pair->dest_st.st_uid != pair->src_st.st_uid)
			&& fchown(pair->dest_fd, pair->src_st.st_uid, static_cast<gid_t>(-1)) != 0
			&& warn_fchown)
		message_warning(_("%s: Cannot set the file owner: %s"), pair->dest_name, strerror(errno));

	const bool group_set = (known && pair->dest_st.st_gid == pair->src_st.st_gid)
			|| fchown(pair->dest_fd, static_cast<uid_t>(-1), pair->src_st.st_gid) == 0;
	if (!group_set)
		message_warning(_("%s: Cannot set the file group: %s"), pair->dest_name, strerror(errno));

	xattr_loss loss;
	if (!io_copy_xattrs(pair, &loss))
		return false;
	if (loss.err != 0)
		message_warning(_("%s: Cannot copy the extended attributes: %s"), pair->dest_name,
				strerror(loss.err));

	// A new file inherits the default access list of its directory; the
	// output has the source's list or none, and the mode below then
	// means what it says.
	if (!loss.acl_copied && io_dir_gives_acl(pair)
			&& fremovexattr(pair->dest_fd, acl_access_name) != 0 && errno != ENODATA
			&& errno != ENOTSUP) {
		message_error(_("%s: Cannot copy the extended attributes: %s"), pair->dest_name,
				strerror(errno));
		return false;
	}

	// With an access list the mode's group bits are its mask, which may
	// grant more than the group's own entry; without the list, those bits
	// would be the group's.
	const mode_t src_mode = pair->src_st.st_mode;
	mode_t group_other = loss.acl_lost ? acl_group_other(loss.acl, src_mode) : src_mode & 0077;
	if (!group_set) {
		// The file stays in our own group: give group and others only what
		// both of them had, so that nobody gains access.
		const mode_t common = (group_other >> 3) & group_other & 07;
		group_other = (common << 3) | common;
	}
	const mode_t mode = (src_mode & 0700) | group_other;

	if (fchmod(pair->dest_fd, mode) != 0)
		message_warning(_("%s: Cannot set the file permissions: %s"), pair->dest_name,
				strerror(errno));

	// The rights of the group and of others are what the output must not
	// exceed, whatever failed above.
	struct stat st;
	const int err = fstat(pair->dest_fd, &st) != 0     ? errno
			: (st.st_mode & 0077 & ~mode) != 0 ? EPERM
							   : 0;
	if (err != 0) {
		message_error(_("%s: Cannot set the file permissions: %s"), pair->dest_name,
				strerror(err));
		return false;
	}

	struct timeval tv[2];
	tv[0].tv_sec = pair->src_st.st_atim.tv_sec;
	tv[0].tv_usec = pair->src_st.st_atim.tv_nsec / 1000;
	tv[1].tv_sec = pair->src_st.st_mtim.tv_sec;
	tv[1].tv_usec = pair->src_st.st_mtim.tv_nsec / 1000;
	(void)futimes(pair->dest_fd, tv);
	return true;
}

/// Creates the output in the directory of its final name (the source's),
/// found through a descriptor of our own: without a name where the file
/// system can (O_TMPFILE), so that nothing of it can ever be seen or left,
/// otherwise under a hidden name of our own. Mode 0600 keeps the data
/// private until the final permissions are set. Returns 0 or the errno of
/// the failure.
[[nodiscard]] int io_create_dest(io_pair* pair)
{
	const int err = io_open_dir(pair);
	if (err != 0)
		return err;
	if (io_tmpfile_usable()) {
		do {
			pair->dest_fd = openat(pair->rm_dir_fd, ".", O_WRONLY | O_TMPFILE | O_NOCTTY,
					S_IRUSR | S_IWUSR);
		} while (pair->dest_fd == -1 && errno == EINTR && !user_abort);
		if (pair->dest_fd != -1)
			return 0;
		// What a file system or kernel that cannot says.
		if (errno != ENOTSUP && errno != EISDIR && errno != EINVAL)
			return errno;
	}
	return io_hidden_name(pair->rm_dir_fd, pair->dest_name, -1, &pair->dest_fd,
			&pair->dest_tmp_name);
}

/// Gives the pair's complete output its final name (io_name_output).
/// Returns false after an error (the output then keeps no name but its
/// hidden one, which io_remove_dest removes), unreported when it is a full
/// disk while space may come (`full_disk`).
[[nodiscard]] bool io_name_dest(io_pair* pair)
{
	const int err = io_name_output(pair->rm_dir_fd, pair->dest_fd, pair->dest_name,
			&pair->dest_tmp_name, opt_force, pair->dest_existed);
	if (err != 0) {
		// The new name may need a new block of the directory: as for a
		// write that finds the disk full, the file is tried once more
		// once the sources that hold their space are gone.
		pair->full_disk = io_full_disk(err, pair->space_may_come);
		if (!pair->full_disk)
			message_error("%s: %s", pair->dest_name, strerror(err));
		return false;
	}
	pair->dest_named = true;
	return true;
}

void io_done_remove(io_done* done)
{
	signals_block();
	if (done->name_err != 0 || done->close_err != 0) {
		if (done->name_err != 0)
			message_error("%s: %s", done->dest_name, strerror(done->name_err));
		else
			message_error(_("%s: Closing the file failed: %s"), done->dest_name,
					strerror(done->close_err));
		io_done_remove_dest(done);
		signals_unblock();
		return;
	}
	src_check found = io_check_src(*done);
	if (found == SRC_UNCHANGED)
		found = io_remove_src(*done);
	done->full_disk = found == SRC_FULL_DISK;
	// A source that is still there stays as the only copy of what it
	// now holds, and the output of what it held before goes. One whose
	// data has no name left keeps its output, the only copy of that
	// data: the file fails all the same. A removal that failed leaves
	// both, as the file was coded all right.
	if (found == SRC_CHANGED)
		io_remove_dest_of_kept_src(*done);
	signals_unblock();
}

void io_done_name(io_done* done)
{
	if (done->dest_fd == -1)
		return;
	done->name_err = io_name_output(done->dir_fd, done->dest_fd, done->dest_name,
			&done->dest_tmp_name, done->replace, done->dest_existed);
	done->dest_named = done->name_err == 0;
	// An output without a name goes with its last descriptor.
	if (close(done->dest_fd) != 0 && done->name_err == 0)
		done->close_err = errno;
	done->dest_fd = -1;
}

void io_done_fail(io_done* done, int err)
{
	signals_block();
	message_error(_("%s: Closing the file failed: %s"), done->dest_name, strerror(err));
	io_done_remove_dest(done);
	signals_unblock();
}

void io_done_release(io_done* done)
{
	if (done->dest_fd != -1)
		close(done->dest_fd);
	free(done->dest_tmp_name);
	// The batch may have handed the source's descriptor to its closer.
	if (done->src_fd != -1)
		close(done->src_fd);
	io_dir_release(done->dir_fd);
	free(done->dest_name);
	free(done->src_name);
	*done = io_done {};
	done->src_fd = -1;
	done->dir_fd = -1;
	done->dest_fd = -1;
}
