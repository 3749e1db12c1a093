/* Fault injection for the tests, loaded with LD_PRELOAD into the program
 * under test. It makes the N-th call of one chosen system call fail with a
 * chosen errno, and can swap a file for a prepared symbolic link right after
 * the program has looked at it, to imitate a race.
 *
 * Settings, from the environment:
 *   QK_FAULT_CALL   name of the call: read, write, open, lseek, fstat, fsync,
 *                   close, fchown, fchmod, futimes, unlink
 *   QK_FAULT_N      the first call that fails, counting from 1
 *   QK_FAULT_COUNT  how many calls in a row fail (default 1)
 *   QK_FAULT_ERRNO  the errno they fail with (default EIO)
 *   QK_FAULT_SWAP   a path: after the first successful lstat of it, the file
 *                   <path>.swap is renamed over it
 */
#ifndef _GNU_SOURCE
#	define _GNU_SOURCE
#endif
/* Both the plain and the 64-bit names are defined below, so the plain ones
 * must keep their own meaning. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

static long calls;

/* Returns nonzero when this call of `name` is to fail; errno is then set. */
static int should_fail(const char *name)
{
	const char *call = getenv("QK_FAULT_CALL");
	if (call == NULL || strcmp(call, name) != 0)
		return 0;

	const char *n_text = getenv("QK_FAULT_N");
	const char *count_text = getenv("QK_FAULT_COUNT");
	const char *errno_text = getenv("QK_FAULT_ERRNO");
	const long n = n_text != NULL ? atol(n_text) : 1;
	const long count = count_text != NULL ? atol(count_text) : 1;

	++calls;
	if (calls < n || calls >= n + count)
		return 0;
	errno = errno_text != NULL ? atoi(errno_text) : EIO;
	return 1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t read(int fd, void *buf, size_t size)
{
	if (should_fail("read"))
		return -1;
	return REAL(read)(fd, buf, size);
}

ssize_t write(int fd, const void *buf, size_t size)
{
	if (should_fail("write"))
		return -1;
	return REAL(write)(fd, buf, size);
}

static int open_common(const char *name, const char *path, int flags, va_list ap)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE))
		mode = (mode_t)va_arg(ap, int);
	if (should_fail(name))
		return -1;
	return REAL(open)(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int ret = open_common("open", path, flags, ap);
	va_end(ap);
	return ret;
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int ret = open_common("open", path, flags, ap);
	va_end(ap);
	return ret;
}

off_t lseek(int fd, off_t offset, int whence)
{
	if (should_fail("lseek"))
		return -1;
	return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
	if (should_fail("lseek"))
		return -1;
	return REAL(lseek64)(fd, offset, whence);
}

int fstat(int fd, struct stat *st)
{
	if (should_fail("fstat"))
		return -1;
	return REAL(fstat)(fd, st);
}

int fstat64(int fd, struct stat64 *st)
{
	if (should_fail("fstat"))
		return -1;
	return REAL(fstat64)(fd, st);
}

int fsync(int fd)
{
	if (should_fail("fsync"))
		return -1;
	return REAL(fsync)(fd);
}

int close(int fd)
{
	if (should_fail("close")) {
		/* A failed close still releases the descriptor on Linux. */
		const int saved = errno;
		REAL(close)(fd);
		errno = saved;
		return -1;
	}
	return REAL(close)(fd);
}

int fchown(int fd, uid_t owner, gid_t group)
{
	if (should_fail("fchown"))
		return -1;
	return REAL(fchown)(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
	if (should_fail("fchmod"))
		return -1;
	return REAL(fchmod)(fd, mode);
}

int futimes(int fd, const struct timeval tv[2])
{
	if (should_fail("futimes"))
		return -1;
	return REAL(futimes)(fd, tv);
}

int unlink(const char *path)
{
	if (should_fail("unlink"))
		return -1;
	return REAL(unlink)(path);
}

static void maybe_swap(const char *path, int ret)
{
	static int swapped;
	const char *target = getenv("QK_FAULT_SWAP");
	if (ret != 0 || swapped || target == NULL || strcmp(target, path) != 0)
		return;
	swapped = 1;
	char from[4096];
	snprintf(from, sizeof(from), "%s.swap", path);
	rename(from, path);
}

int lstat(const char *path, struct stat *st)
{
	const int ret = REAL(lstat)(path, st);
	maybe_swap(path, ret);
	return ret;
}

int lstat64(const char *path, struct stat64 *st)
{
	const int ret = REAL(lstat64)(path, st);
	maybe_swap(path, ret);
	return ret;
}
