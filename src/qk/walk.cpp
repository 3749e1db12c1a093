#include "qk/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

void walk_dir(int fd, std::string* path, void (*run)(const char*));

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
void walk_file(int dir_fd, const std::string& path, size_t prefix, void (*run)(const char*))
{
	if (!suffix_walk_accepts(path.c_str()))
		return;
	io_set_dir(dir_fd, prefix);
	run(path.c_str());
	io_set_dir(AT_FDCWD, 0);
}

void walk_entry_at(int dir_fd, const walk_entry& entry, std::string* path,
		void (*run)(const char*))
{
	const size_t prefix = path->size();
	*path += entry.name;

	switch (entry_type(dir_fd, entry)) {
	case type_error:
		// Gone since the directory was read: nothing to do.
		if (errno != ENOENT)
			message_error("%s: %s", path->c_str(), strerror(errno));
		break;
	case DT_DIR: {
		const int fd = openat(dir_fd, entry.name.c_str(), dir_flags);
		if (fd == -1)
			message_error("%s: %s", path->c_str(), strerror(errno));
		else
			walk_dir(fd, path, run);
		break;
	}
	case DT_REG:
		walk_file(dir_fd, *path, prefix, run);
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
}

/// Walks the directory open as `fd` (closed here), whose name is `path`.
void walk_dir(int fd, std::string* path, void (*run)(const char*))
{
	DIR* dir = fdopendir(fd);
	if (dir == nullptr) {
		message_error("%s: %s", path->c_str(), strerror(errno));
		close(fd);
		return;
	}

	const std::vector<walk_entry> entries = read_entries(dir, *path);
	const size_t length = path->size();
	if (path->empty() || path->back() != '/')
		*path += '/';

	for (const walk_entry& entry : entries) {
		if (user_abort)
			break;
		walk_entry_at(dirfd(dir), entry, path, run);
	}

	path->resize(length);
	closedir(dir);
}

} // namespace

void walk_run(const char* name, void (*run)(const char*))
{
	struct stat st;
	if (lstat(name, &st) != 0 || !S_ISDIR(st.st_mode)) {
		run(name);
		return;
	}

	const int fd = open(name, dir_flags);
	if (fd == -1) {
		message_error("%s: %s", name, strerror(errno));
		return;
	}

	std::string path(name);
	walk_dir(fd, &path, run);
}
