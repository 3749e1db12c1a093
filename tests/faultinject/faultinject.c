/* SPDX-License-Identifier: MIT */
/* Fault injection for the tests, loaded with LD_PRELOAD into the program
 * under test. It makes chosen calls of one system call fail with a chosen
 * errno or transfer fewer bytes, records every call it watches, and can swap
 * a file for a prepared one to imitate a race.
 *
 * Watched calls: read, write, pread (also pread64), open, lseek, fstat, fsync, close, fchown,
 * fchmod, futimes (also futimens), unlink, lstat, fcntl, and the other ways
 * to flush: fdatasync, syncfs and sync (traced with no target, "-"), and
 * the renames and links within directories: renameat2, renameat and linkat
 * (traced with the source as target and the destination as detail), and
 * flistxattr, fgetxattr, fsetxattr and fremovexattr, and getxattr by path
 * (detail: the attribute's name). The
 * calls relative to a directory count as their plain twins: openat as open,
 * unlinkat as unlink, fstatat without following links as lstat; their
 * target is traced as the directory's path, a "/" and the name. Calls
 * on descriptor 2 are neither counted nor failed, so that diagnostics always
 * get out and a run's count does not depend on what it printed. A file
 * created without a name (O_TMPFILE) is traced as "(unnamed)" in its
 * directory until a linkat gives it one (through /proc/self/fd, or of the
 * descriptor itself with AT_EMPTY_PATH, traced with the file behind the
 * descriptor as its target), and by that name (followed through renames)
 * afterwards.
 *
 * Settings, from the environment:
 *   QK_FAULT_CALL   name of the call to disturb (from the list above)
 *   QK_FAULT_N      the first disturbed call, counting from 1 (default 1)
 *   QK_FAULT_COUNT  how many calls are disturbed, -1 for all (default 1)
 *   QK_FAULT_EVERY  disturb every k-th call from the first on (default 1:
 *                   consecutive calls, as a storm of retried EINTRs needs)
 *   QK_FAULT_ERRNO  the errno they fail with, a number or a name such as
 *                   EIO, ENOSPC, EINTR, EACCES (default EIO)
 *   QK_FAULT_NO_TMPFILE  set: every open with O_TMPFILE fails with
 *                   EOPNOTSUPP (counted as opens), as on a file system
 *                   that cannot create files without a name
 *   QK_FAULT_NO_LINKS  set: every renameat2 with RENAME_NOREPLACE fails
 *                   with EINVAL and every linkat with EPERM (both counted),
 *                   as on a file system (many FUSE mounts) that has
 *                   neither
 *   QK_FAULT_SHORT  a byte count: disturbed reads and writes do not fail but
 *                   transfer at most this many bytes
 *   QK_FAULT_TRACE  a file that gets one line per watched call, written as
 *                   the call is made: the call's name, a tab, what it works
 *                   on (the path given, or the file behind the descriptor),
 *                   a tab and details (fcntl: command:argument; lseek:
 *                   offset:whence; read, write: size)
 *   QK_FAULT_SWAP   a path: the file <path>.swap is renamed over it, once,
 *                   right after the first successful lstat of it ...
 *   QK_FAULT_SWAP_BEFORE  ... or, when this names a call, right before the
 *                   first watched call of that kind
 *   QK_FAULT_AT     a call: right before the first watched call of that kind
 *                   (or the QK_FAULT_AT_N-th), once, the shim does what the
 *                   following ask for, in this order, to imitate another
 *                   process at that moment:
 *   QK_FAULT_APPEND   a path: the line "appended\n" is added to that file
 *   QK_FAULT_TRUNCATE a path: that file is cut to half its length
 *   QK_FAULT_REMOVE   a path: that file is deleted
 *   QK_FAULT_REPLACE  a path: the file <path>.swap is renamed over it
 *   QK_FAULT_SIGNAL   a signal number: the process sends it to itself, as a
 *                     user pressing Ctrl-C at that moment would
 *   QK_FAULT_PAUSE    a FIFO: the shim opens it for reading, which waits
 *                     until the test opens it for writing, and reads until
 *                     the test closes it; the test thus learns that the
 *                     program got there and decides when it goes on
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
/* Both the plain and the 64-bit names are defined below, so the plain ones
 * must keep their own meaning. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

enum kind {
	K_READ,
	K_WRITE,
	K_OPEN,
	K_LSEEK,
	K_FSTAT,
	K_FSYNC,
	K_CLOSE,
	K_FCHOWN,
	K_FCHMOD,
	K_FUTIMES,
	K_UNLINK,
	K_LSTAT,
	K_FCNTL,
	K_FDATASYNC,
	K_SYNCFS,
	K_SYNC,
	K_RENAMEAT2,
	K_RENAMEAT,
	K_LINKAT,
	K_FLISTXATTR,
	K_FGETXATTR,
	K_FSETXATTR,
	K_FREMOVEXATTR,
	K_GETXATTR,
	K_PREAD,
	K_COUNT,
	K_NONE = K_COUNT
};

static const char* const kind_names[K_COUNT] = {
	"read",
	"write",
	"open",
	"lseek",
	"fstat",
	"fsync",
	"close",
	"fchown",
	"fchmod",
	"futimes",
	"unlink",
	"lstat",
	"fcntl",
	"fdatasync",
	"syncfs",
	"sync",
	"renameat2",
	"renameat",
	"linkat",
	"flistxattr",
	"fgetxattr",
	"fsetxattr",
	"fremovexattr",
	"getxattr",
	"pread",
};

static struct {
	int ready;
	enum kind call;
	long first;
	long count;
	long every;
	int err;
	long short_size;
	const char* trace;
	enum kind swap_before;
	enum kind at;
	long at_n;
	int no_tmpfile;
	int no_links;
} cfg;

static long calls[K_COUNT];
static int trace_fd = -1;
static int swapped;
static int acted;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static enum kind kind_of(const char* name)
{
	if (name == NULL)
		return K_NONE;
	for (int k = 0; k < K_COUNT; ++k)
		if (strcmp(kind_names[k], name) == 0)
			return (enum kind)k;
	return K_NONE;
}

static int errno_of(const char* text)
{
	static const struct {
		const char* name;
		int value;
	} names[] = {
		{ "EIO", EIO },
		{ "ENOSPC", ENOSPC },
		{ "EINTR", EINTR },
		{ "EACCES", EACCES },
		{ "EPERM", EPERM },
		{ "EAGAIN", EAGAIN },
		{ "EROFS", EROFS },
		{ "EDQUOT", EDQUOT },
		{ "ENOENT", ENOENT },
		{ "EBADF", EBADF },
		{ "EFBIG", EFBIG },
		{ "EINVAL", EINVAL },
		{ "ENOTSUP", ENOTSUP },
		{ "E2BIG", E2BIG },
		{ "ERANGE", ERANGE },
		{ "ENODATA", ENODATA },
	};
	if (text == NULL)
		return EIO;
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
		if (strcmp(names[i].name, text) == 0)
			return names[i].value;
	return atoi(text);
}

static long long_of(const char* name, long fallback)
{
	const char* text = getenv(name);
	return text != NULL && text[0] != '\0' ? atol(text) : fallback;
}

static void configure(void)
{
	if (cfg.ready)
		return;
	cfg.ready = 1;
	cfg.call = kind_of(getenv("QK_FAULT_CALL"));
	cfg.first = long_of("QK_FAULT_N", 1);
	cfg.count = long_of("QK_FAULT_COUNT", 1);
	cfg.every = long_of("QK_FAULT_EVERY", 1);
	if (cfg.every < 1)
		cfg.every = 1;
	cfg.err = errno_of(getenv("QK_FAULT_ERRNO"));
	cfg.short_size = long_of("QK_FAULT_SHORT", 0);
	cfg.trace = getenv("QK_FAULT_TRACE");
	cfg.swap_before = kind_of(getenv("QK_FAULT_SWAP_BEFORE"));
	cfg.at = kind_of(getenv("QK_FAULT_AT"));
	cfg.at_n = long_of("QK_FAULT_AT_N", 1);
	cfg.no_tmpfile = getenv("QK_FAULT_NO_TMPFILE") != NULL;
	cfg.no_links = getenv("QK_FAULT_NO_LINKS") != NULL;
}

/* The names that files created without one were given, by device and
 * inode, for the trace. */
static struct {
	dev_t dev;
	ino_t ino;
	char path[PATH_MAX];
} named[64];
static int named_count;

static void name_file(int fd, const char* path)
{
	struct stat st;
	if (REAL(fstat)(fd, &st) != 0)
		return;
	int i = 0;
	while (i < named_count && (named[i].dev != st.st_dev || named[i].ino != st.st_ino))
		++i;
	if (i == named_count) {
		if (named_count == (int)(sizeof(named) / sizeof(named[0])))
			return;
		++named_count;
	}
	named[i].dev = st.st_dev;
	named[i].ino = st.st_ino;
	snprintf(named[i].path, sizeof(named[i].path), "%s", path);
}

static void rename_file(const char* from, const char* to)
{
	for (int i = 0; i < named_count; ++i)
		if (strcmp(named[i].path, from) == 0)
			snprintf(named[i].path, sizeof(named[i].path), "%s", to);
}

/* `target` is what /proc/self/fd says of `fd`: "DIR/#INODE (deleted)" for a
 * file created without a name. */
static void unnamed_target(int fd, char* target, size_t size)
{
	const char* deleted = " (deleted)";
	const size_t len = strlen(target);
	const char* slash = strrchr(target, '/');
	if (slash == NULL || slash[1] != '#' || len < strlen(deleted)
			|| strcmp(target + len - strlen(deleted), deleted) != 0)
		return;
	struct stat st;
	if (REAL(fstat)(fd, &st) == 0)
		for (int i = 0; i < named_count; ++i)
			if (named[i].dev == st.st_dev && named[i].ino == st.st_ino) {
				snprintf(target, size, "%s", named[i].path);
				return;
			}
	snprintf(target + (slash + 1 - target), size - (size_t)(slash + 1 - target), "(unnamed)");
}

static void swap_now(const char* path)
{
	swapped = 1;
	char from[PATH_MAX];
	snprintf(from, sizeof(from), "%s.swap", path);
	rename(from, path);
}

/* What another process does at the point QK_FAULT_AT names. The real calls
 * are used, so that nothing of this is counted or traced. */
static void act_now(void)
{
	const int saved = errno;
	acted = 1;
	const char* grow = getenv("QK_FAULT_APPEND");
	if (grow != NULL) {
		const int fd = REAL(open)(grow, O_WRONLY | O_APPEND | O_CLOEXEC);
		if (fd != -1) {
			(void)REAL(write)(fd, "appended\n", 9);
			REAL(close)
			(fd);
		}
	}
	const char* shrink = getenv("QK_FAULT_TRUNCATE");
	if (shrink != NULL) {
		const int fd = REAL(open)(shrink, O_WRONLY | O_CLOEXEC);
		if (fd != -1) {
			const off_t size = REAL(lseek)(fd, 0, SEEK_END);
			if (size > 0)
				(void)ftruncate(fd, size / 2);
			REAL(close)
			(fd);
		}
	}
	const char* gone = getenv("QK_FAULT_REMOVE");
	if (gone != NULL)
		(void)REAL(unlink)(gone);
	const char* replaced = getenv("QK_FAULT_REPLACE");
	if (replaced != NULL) {
		char from[PATH_MAX];
		snprintf(from, sizeof(from), "%s.swap", replaced);
		(void)rename(from, replaced);
	}
	const long sig = long_of("QK_FAULT_SIGNAL", 0);
	if (sig > 0)
		(void)kill(getpid(), (int)sig);
	const char* fifo = getenv("QK_FAULT_PAUSE");
	if (fifo != NULL) {
		const int fd = REAL(open)(fifo, O_RDONLY | O_CLOEXEC);
		if (fd != -1) {
			char byte;
			while (REAL(read)(fd, &byte, 1) > 0) {
			}
			REAL(close)
			(fd);
		}
	}
	errno = saved;
}

static void trace_line(enum kind k, int fd, const char* path, const char* detail)
{
	const int saved = errno;
	if (trace_fd == -1)
		trace_fd = REAL(open)(cfg.trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (trace_fd == -1) {
		errno = saved;
		return;
	}

	char target[PATH_MAX];
	if (path != NULL) {
		snprintf(target, sizeof(target), "%s", path);
	} else {
		char link[64];
		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		const ssize_t n = readlink(link, target, sizeof(target) - 1);
		if (n >= 0) {
			target[n] = '\0';
			unnamed_target(fd, target, sizeof(target));
		} else {
			snprintf(target, sizeof(target), "fd:%d", fd);
		}
	}

	/* One write per line, so that a run killed by a signal leaves whole
	 * lines only. */
	char line[PATH_MAX + 128];
	const int len = snprintf(line, sizeof(line), "%s\t%s\t%s\n", kind_names[k], target, detail);
	if (len > 0)
		(void)REAL(write)(trace_fd, line, (size_t)len < sizeof(line) ? (size_t)len : sizeof(line) - 1);
	errno = saved;
}

/* Counts the call; returns nonzero when it is to be disturbed. `fd` is -1
 * for calls that take a path. */
static int disturbed(enum kind k, int fd, const char* path, const char* detail)
{
	configure();
	if (fd == 2 || (trace_fd != -1 && fd == trace_fd))
		return 0;

	if (!swapped && cfg.swap_before == k) {
		const char* target = getenv("QK_FAULT_SWAP");
		if (target != NULL)
			swap_now(target);
	}
	const long n = ++calls[k];
	if (!acted && cfg.at == k && n == cfg.at_n)
		act_now();

	if (cfg.trace != NULL)
		trace_line(k, fd, path, detail);

	if (k != cfg.call || n < cfg.first || (n - cfg.first) % cfg.every != 0)
		return 0;
	const long nth = (n - cfg.first) / cfg.every;
	return cfg.count < 0 || nth < cfg.count;
}

/* Disturbs a call that has no byte count: it fails. */
static int fails(enum kind k, int fd, const char* path, const char* detail)
{
	if (!disturbed(k, fd, path, detail) || cfg.short_size > 0)
		return 0;
	errno = cfg.err;
	return 1;
}

/* Disturbs a read or write: returns -1 when it is to fail (errno set), else
 * the size to pass on. */
static ssize_t transfer_size(enum kind k, int fd, size_t size)
{
	char detail[32];
	snprintf(detail, sizeof(detail), "%zu", size);
	if (!disturbed(k, fd, NULL, detail))
		return (ssize_t)size;
	if (cfg.short_size > 0)
		return (ssize_t)((size_t)cfg.short_size < size ? (size_t)cfg.short_size : size);
	errno = cfg.err;
	return -1;
}

ssize_t read(int fd, void* buf, size_t size)
{
	const ssize_t n = transfer_size(K_READ, fd, size);
	if (n == -1)
		return -1;
	return REAL(read)(fd, buf, (size_t)n);
}

ssize_t pread(int fd, void* buf, size_t size, off_t pos)
{
	const ssize_t n = transfer_size(K_PREAD, fd, size);
	if (n == -1)
		return -1;
	return REAL(pread)(fd, buf, (size_t)n, pos);
}

ssize_t pread64(int fd, void* buf, size_t size, off64_t pos)
{
	const ssize_t n = transfer_size(K_PREAD, fd, size);
	if (n == -1)
		return -1;
	return REAL(pread64)(fd, buf, (size_t)n, pos);
}

ssize_t write(int fd, const void* buf, size_t size)
{
	const ssize_t n = transfer_size(K_WRITE, fd, size);
	if (n == -1)
		return -1;
	return REAL(write)(fd, buf, (size_t)n);
}

static int open_common(const char* path, int flags, va_list ap)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE))
		mode = (mode_t)va_arg(ap, int);
	char detail[32];
	snprintf(detail, sizeof(detail), "%#o", (unsigned)flags);
	if (fails(K_OPEN, -1, path, detail))
		return -1;
	if ((flags & O_TMPFILE) == O_TMPFILE && cfg.no_tmpfile) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return REAL(open)(path, flags, mode);
}

int open(const char* path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int ret = open_common(path, flags, ap);
	va_end(ap);
	return ret;
}

int open64(const char* path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int ret = open_common(path, flags, ap);
	va_end(ap);
	return ret;
}

static int lseek_fails(int fd, long long offset, int whence)
{
	char detail[48];
	snprintf(detail, sizeof(detail), "%lld:%d", offset, whence);
	return fails(K_LSEEK, fd, NULL, detail);
}

off_t lseek(int fd, off_t offset, int whence)
{
	if (lseek_fails(fd, offset, whence))
		return -1;
	return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
	if (lseek_fails(fd, offset, whence))
		return -1;
	return REAL(lseek64)(fd, offset, whence);
}

int fstat(int fd, struct stat* st)
{
	if (fails(K_FSTAT, fd, NULL, ""))
		return -1;
	return REAL(fstat)(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
	if (fails(K_FSTAT, fd, NULL, ""))
		return -1;
	return REAL(fstat64)(fd, st);
}

int fsync(int fd)
{
	if (fails(K_FSYNC, fd, NULL, ""))
		return -1;
	return REAL(fsync)(fd);
}

int fdatasync(int fd)
{
	if (fails(K_FDATASYNC, fd, NULL, ""))
		return -1;
	return REAL(fdatasync)(fd);
}

int syncfs(int fd)
{
	if (fails(K_SYNCFS, fd, NULL, ""))
		return -1;
	return REAL(syncfs)(fd);
}

/* sync cannot fail; a disturbed one does nothing, as if the system had no
 * dirty data. */
void sync(void)
{
	if (!fails(K_SYNC, -1, "-", ""))
		REAL(sync)
	();
}

int close(int fd)
{
	/* Traced before the descriptor goes, so that its file can be named. */
	if (fails(K_CLOSE, fd, NULL, "")) {
		/* A failed close still releases the descriptor on Linux. */
		const int saved = errno;
		REAL(close)
		(fd);
		errno = saved;
		return -1;
	}
	return REAL(close)(fd);
}

int fchown(int fd, uid_t owner, gid_t group)
{
	char detail[48];
	snprintf(detail, sizeof(detail), "%d:%d", (int)owner, (int)group);
	if (fails(K_FCHOWN, fd, NULL, detail))
		return -1;
	return REAL(fchown)(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
	char detail[16];
	snprintf(detail, sizeof(detail), "%#o", (unsigned)mode);
	if (fails(K_FCHMOD, fd, NULL, detail))
		return -1;
	return REAL(fchmod)(fd, mode);
}

int futimes(int fd, const struct timeval tv[2])
{
	if (fails(K_FUTIMES, fd, NULL, ""))
		return -1;
	return REAL(futimes)(fd, tv);
}

int futimens(int fd, const struct timespec ts[2])
{
	if (fails(K_FUTIMES, fd, NULL, ""))
		return -1;
	return REAL(futimens)(fd, ts);
}

int unlink(const char* path)
{
	if (fails(K_UNLINK, -1, path, ""))
		return -1;
	return REAL(unlink)(path);
}

static int fcntl_common(int (*real)(int, int, ...), int fd, int cmd, va_list ap)
{
	/* Every command this program uses takes an int or nothing; reading a
	 * pointer-sized argument covers the others as glibc itself does. */
	void* arg = va_arg(ap, void*);
	char detail[48];
	snprintf(detail, sizeof(detail), "%d:%ld", cmd, (long)arg);
	if (fails(K_FCNTL, fd, NULL, detail))
		return -1;
	return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	const int ret = fcntl_common(REAL(fcntl), fd, cmd, ap);
	va_end(ap);
	return ret;
}

int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	const int ret = fcntl_common(REAL(fcntl64), fd, cmd, ap);
	va_end(ap);
	return ret;
}

static void maybe_swap(const char* path, int ret)
{
	const char* target = getenv("QK_FAULT_SWAP");
	if (ret != 0 || swapped || cfg.swap_before != K_NONE || target == NULL
			|| strcmp(target, path) != 0)
		return;
	swap_now(path);
}

/* The path that a call relative to `dir` works on, for the trace. */
static const char* at_path(int dir, const char* name, char* buf, size_t size)
{
	if (dir == AT_FDCWD || name[0] == '/')
		return name;
	char link[64];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", dir);
	char target[PATH_MAX];
	const ssize_t n = readlink(link, target, sizeof(target) - 1);
	if (n < 0)
		snprintf(target, sizeof(target), "fd:%d", dir);
	else
		target[n] = '\0';
	snprintf(buf, size, "%s/%s", target, name);
	return buf;
}

static int openat_common(int (*real)(int, const char*, int, ...), int dir, const char* path,
		int flags, va_list ap)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE))
		mode = (mode_t)va_arg(ap, int);
	char detail[32];
	snprintf(detail, sizeof(detail), "%#o", (unsigned)flags);
	char full[PATH_MAX + 64];
	if (fails(K_OPEN, -1, at_path(dir, path, full, sizeof(full)), detail))
		return -1;
	if ((flags & O_TMPFILE) == O_TMPFILE && cfg.no_tmpfile) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return real(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int ret = openat_common(REAL(openat), dir, path, flags, ap);
	va_end(ap);
	return ret;
}

int openat64(int dir, const char* path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int ret = openat_common(REAL(openat64), dir, path, flags, ap);
	va_end(ap);
	return ret;
}

int unlinkat(int dir, const char* path, int flags)
{
	char full[PATH_MAX + 64];
	if (fails(K_UNLINK, -1, at_path(dir, path, full, sizeof(full)), ""))
		return -1;
	return REAL(unlinkat)(dir, path, flags);
}

int lstat(const char* path, struct stat* st)
{
	if (fails(K_LSTAT, -1, path, ""))
		return -1;
	const int ret = REAL(lstat)(path, st);
	maybe_swap(path, ret);
	return ret;
}

int lstat64(const char* path, struct stat64* st)
{
	if (fails(K_LSTAT, -1, path, ""))
		return -1;
	const int ret = REAL(lstat64)(path, st);
	maybe_swap(path, ret);
	return ret;
}

/* Only the form that does not follow links is lstat's twin; the other one
 * is stat's, which is not watched either. */
int fstatat(int dir, const char* path, struct stat* st, int flags)
{
	char full[PATH_MAX + 64];
	if ((flags & AT_SYMLINK_NOFOLLOW)
			&& fails(K_LSTAT, -1, at_path(dir, path, full, sizeof(full)), ""))
		return -1;
	const int ret = REAL(fstatat)(dir, path, st, flags);
	if ((flags & AT_SYMLINK_NOFOLLOW) && dir == AT_FDCWD)
		maybe_swap(path, ret);
	return ret;
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags)
{
	char full[PATH_MAX + 64];
	if ((flags & AT_SYMLINK_NOFOLLOW)
			&& fails(K_LSTAT, -1, at_path(dir, path, full, sizeof(full)), ""))
		return -1;
	const int ret = REAL(fstatat64)(dir, path, st, flags);
	if ((flags & AT_SYMLINK_NOFOLLOW) && dir == AT_FDCWD)
		maybe_swap(path, ret);
	return ret;
}

/* A rename or link within directories: traced with its source as the
 * target and its destination as the detail. */
static int link_fails(enum kind k, int from_dir, const char* from, int to_dir, const char* to)
{
	configure();
	const int saved = errno;
	char source[PATH_MAX + 64];
	char dest[PATH_MAX + 64];
	const char* source_path = at_path(from_dir, from, source, sizeof(source));
	const char* dest_path = at_path(to_dir, to, dest, sizeof(dest));
	errno = saved;
	return fails(k, -1, source_path, dest_path);
}

/* Follows the names of files created without one (see unnamed_target). */
static void renamed(int ret, int from_dir, const char* from, int to_dir, const char* to)
{
	if (ret != 0)
		return;
	const int saved = errno;
	char source[PATH_MAX + 64];
	char dest[PATH_MAX + 64];
	rename_file(at_path(from_dir, from, source, sizeof(source)), at_path(to_dir, to, dest, sizeof(dest)));
	errno = saved;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags)
{
	if (link_fails(K_RENAMEAT2, from_dir, from, to_dir, to))
		return -1;
	if (cfg.no_links && (flags & RENAME_NOREPLACE)) {
		errno = EINVAL;
		return -1;
	}
	const int ret = REAL(renameat2)(from_dir, from, to_dir, to, flags);
	renamed(ret, from_dir, from, to_dir, to);
	return ret;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
	if (link_fails(K_RENAMEAT, from_dir, from, to_dir, to))
		return -1;
	const int ret = REAL(renameat)(from_dir, from, to_dir, to);
	renamed(ret, from_dir, from, to_dir, to);
	return ret;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
	const int by_fd = (flags & AT_EMPTY_PATH) && from[0] == '\0';
	char dest[PATH_MAX + 64];
	if (by_fd) {
		configure();
		const int saved = errno;
		const char* dest_path = at_path(to_dir, to, dest, sizeof(dest));
		errno = saved;
		if (fails(K_LINKAT, from_dir, NULL, dest_path))
			return -1;
	} else if (link_fails(K_LINKAT, from_dir, from, to_dir, to)) {
		return -1;
	}
	if (cfg.no_links) {
		errno = EPERM;
		return -1;
	}
	const int ret = REAL(linkat)(from_dir, from, to_dir, to, flags);
	const char* proc = "/proc/self/fd/";
	if (ret == 0 && (by_fd || strncmp(from, proc, strlen(proc)) == 0)) {
		const int saved = errno;
		name_file(by_fd ? from_dir : atoi(from + strlen(proc)), at_path(to_dir, to, dest, sizeof(dest)));
		errno = saved;
	}
	return ret;
}

ssize_t flistxattr(int fd, char* list, size_t size)
{
	if (fails(K_FLISTXATTR, fd, NULL, ""))
		return -1;
	return REAL(flistxattr)(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
	if (fails(K_FGETXATTR, fd, NULL, name))
		return -1;
	return REAL(fgetxattr)(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
	if (fails(K_FSETXATTR, fd, NULL, name))
		return -1;
	return REAL(fsetxattr)(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name)
{
	if (fails(K_FREMOVEXATTR, fd, NULL, name))
		return -1;
	return REAL(fremovexattr)(fd, name);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size)
{
	if (fails(K_GETXATTR, -1, path, name))
		return -1;
	return REAL(getxattr)(path, name, value, size);
}
