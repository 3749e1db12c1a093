// SPDX-License-Identifier: MIT
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/portkit.hpp"

bool fuzz_exit_allowed = false;

// The real portkit_exit ends the process; the targets must go on with the
// next input. Replacing it at link time leaves the code under test as it is:
// everything up to the exit runs, nothing after it does.
void portkit_exit(int status, int, bool)
{
	if (!fuzz_exit_allowed) {
		fprintf(stderr, "fuzz: the program would have ended here with status %d\n", status);
		abort();
	}
	throw fuzz_exit { status };
}

namespace {

// Messages carry the program's name, as they would after main's first step.
char progname[] = "qk";
char* fake_argv[] = { progname, nullptr };
[[maybe_unused]] const bool progname_set = (portkit_progname_init(fake_argv), true);

std::string scratch;

void remove_scratch()
{
	rmdir(scratch.c_str());
}

} // namespace

const std::string& fuzz_scratch_dir()
{
	if (scratch.empty()) {
		const char* tmp = getenv("TMPDIR");
		std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qkfuzz.XXXXXX";
		if (mkdtemp(&pattern[0]) == nullptr) {
			perror("fuzz: mkdtemp");
			abort();
		}
		scratch = pattern;
		atexit(remove_scratch);
	}
	return scratch;
}

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd == -1) {
		perror("fuzz: open");
		abort();
	}
	while (size > 0) {
		const ssize_t n = write(fd, data, size);
		if (n <= 0) {
			perror("fuzz: write");
			abort();
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
	close(fd);
}

bool fuzz_read_file(const std::string& path, std::string* data)
{
	FILE* f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		return false;
	data->clear();
	char buf[8192];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		data->append(buf, n);
	fclose(f);
	return true;
}

void fuzz_discard_stdout()
{
	fflush(stdout);
	const int fd = open("/dev/null", O_WRONLY);
	if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1) {
		perror("fuzz: /dev/null");
		abort();
	}
	close(fd);
}

void fuzz_require(bool ok, const char* what)
{
	if (ok)
		return;
	fprintf(stderr, "fuzz: property broken: %s\n", what);
	abort();
}
