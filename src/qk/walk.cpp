// SPDX-License-Identifier: MIT
#include "qk/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qk/batch.hpp"
#include "qk/file_io.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/suffix.hpp"

namespace {

struct walk_entry {
	std::string name;
	unsigned char type;
};

// Every directory is opened from the descriptor of its parent and never
// through a link, so that one swapped for a link while the walk runs leads
// nowhere.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

/// An open directory of the walk. Entries are all read before any is
/// handled, so below a certain depth the walk lets go of the directory while
/// it walks a subdirectory and comes back to it through "..", checking that
/// it is the same directory: a deep tree then needs no more descriptors than
/// the process may open.
struct walk_held {
	DIR* dir = nullptr;
	int fd = -1;
	struct stat st {};
};

bool walk_dir(int fd, std::string* path, const run_settings& settings, const walk_worker& run,
		size_t depth, int* parent);

/// How many directories a walk keeps open at once: a quarter of the
/// descriptors the process may open, the rest left to the files coded.
size_t walk_depth_held()
{
	static size_t held = 0;
	if (held == 0) {
		struct rlimit rl;
		held = 1024;
		if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur / 4 < held)
			held = rl.rlim_cur / 4 > 0 ? static_cast<size_t>(rl.rlim_cur / 4) : 1;
	}
	return held;
}

void walk_release(walk_held* held)
{
	if (held->dir != nullptr)
		closedir(held->dir);
	else if (held->fd != -1)
		close(held->fd);
	held->dir = nullptr;
	held->fd = -1;
}

/// Reads the names of the open directory `dir`, without "." and "..", in
/// bytewise order. A read error is reported; the names read before it are
/// still walked.
std::vector<walk_entry> read_entries(DIR* dir, const std::string& path)
{
	std::vector<walk_entry> entries;
	while (true) {
		errno = 0;
		const dirent* ent = readdir(dir);
		if (ent == nullptr) {
			if (errno != 0)
				message_error("%s: %s", path.c_str(), strerror(errno));
			break;
		}
		if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
			continue;
		entries.push_back({ ent->d_name, ent->d_type });
	}

	// std::string compares its bytes as unsigned values, as memcmp does.
	std::sort(entries.begin(), entries.end(),
			[](const walk_entry& a, const walk_entry& b) { return a.name < b.name; });
	return entries;
}

/// Stands for an entry whose type could not be found out (errno says why).
constexpr int type_error = -1;

/// The entry's type; asks the file system when the directory did not say.
int entry_type(int dir_fd, const walk_entry& entry)
{
	if (entry.type != DT_UNKNOWN)
		return entry.type;
	struct stat st;
	if (fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return type_error;
	return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
			: S_ISLNK(st.st_mode)                     ? DT_LNK
								  : DT_UNKNOWN;
}

/// Hands one regular file of the directory `dir_fd` to `run`, the calls
/// leading from that descriptor.
void walk_file(int dir_fd, const std::string& path, size_t prefix, const run_settings& settings,
		const walk_worker& run)
{
	// Gone since the directory was read: nothing to do. A second walk of a
	// directory also finds the files that the first one coded still
	// there, waiting for the batch to remove them.
	if (!suffix_walk_accepts(path.c_str()) || (run.waiting != nullptr && batch_name_gone(run.waiting, dir_fd, path.c_str() + prefix)))
		return;
	io_set_dir(dir_fd, prefix);
	run.run(path.c_str(), settings, run.waiting);
	io_set_dir(AT_FDCWD, 0);
}

/// Handles one entry of the directory `held`; false when that directory
/// could not be come back to.
bool walk_entry_at(walk_held* held, const walk_entry& entry, std::string* path,
		const run_settings& settings, const walk_worker& run, size_t depth)
{
	const int dir_fd = held->fd;
	const size_t prefix = path->size();
	*path += entry.name;

	switch (entry_type(dir_fd, entry)) {
	case type_error:
		// Gone since the directory was read: nothing to do.
		if (errno != ENOENT)
			message_error("%s: %s", path->c_str(), strerror(errno));
		break;
	case DT_DIR: {
		const int fd = openat(held->fd, entry.name.c_str(), dir_flags);
		if (fd == -1) {
			message_error("%s: %s", path->c_str(), strerror(errno));
			break;
		}
		if (depth + 1 < walk_depth_held()) {
			walk_dir(fd, path, settings, run, depth + 1, nullptr);
			break;
		}
		int back = -1;
		walk_release(held);
		// Lost below, there is no way back here either.
		if (!walk_dir(fd, path, settings, run, depth + 1, &back))
			back = -1;
		struct stat st;
		if (back == -1 || fstat(back, &st) != 0 || st.st_dev != held->st.st_dev
				|| st.st_ino != held->st.st_ino) {
			if (back != -1)
				close(back);
			path->resize(prefix > 1 ? prefix - 1 : prefix);
			message_error(_("%s: Directory changed during the walk, the rest of it skipped"),
					path->c_str());
			return false;
		}
		held->fd = back;
		break;
	}
	case DT_REG:
		walk_file(held->fd, *path, prefix, settings, run);
		break;
	case DT_LNK:
		message(V_VERBOSE, _("%s: Is a symbolic link, skipping"), path->c_str());
		break;
	default:
		// A FIFO, a device or a socket.
		message(V_VERBOSE, _("%s: Not a regular file, skipping"), path->c_str());
		break;
	}

	path->resize(prefix);
	return true;
}

/// Walks the directory open as `fd` (closed here), whose name is `path`,
/// `depth` levels below the named one. With `parent`, leaves there a new
/// descriptor of the directory's ".." (-1 when that fails); false when the
/// walk lost its way below and the directory's ".." could not be taken.
bool walk_dir(int fd, std::string* path, const run_settings& settings, const walk_worker& run,
		size_t depth, int* parent)
{
	walk_held held;
	held.fd = fd;
	held.dir = fdopendir(fd);
	const bool deep = depth + 1 >= walk_depth_held();
	if (held.dir == nullptr || (deep && fstat(fd, &held.st) != 0)) {
		message_error("%s: %s", path->c_str(), strerror(errno));
		if (parent != nullptr)
			*parent = openat(fd, "..", dir_flags);
		walk_release(&held);
		return true;
	}

	const std::vector<walk_entry> entries = read_entries(held.dir, *path);
	const size_t length = path->size();
	if (path->empty() || path->back() != '/')
		*path += '/';

	for (const walk_entry& entry : entries) {
		if (user_abort)
			break;
		if (!walk_entry_at(&held, entry, path, settings, run, depth))
			break;
	}

	path->resize(length);
	const bool found = held.fd != -1;
	if (parent != nullptr && found)
		*parent = openat(held.fd, "..", dir_flags);
	walk_release(&held);
	return found;
}

} // namespace

void walk_run(const char* name, const run_settings& settings, const walk_worker& run)
{
	struct stat st;
	if (lstat(name, &st) != 0 || !S_ISDIR(st.st_mode)) {
		run.run(name, settings, run.waiting);
		return;
	}

	const int fd = open(name, dir_flags);
	if (fd == -1) {
		message_error("%s: %s", name, strerror(errno));
		return;
	}

	std::string path(name);
	(void)walk_dir(fd, &path, settings, run, 0, nullptr);
}
