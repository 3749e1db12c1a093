// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "config.hpp"

namespace {

/// The directory of the running program with symbolic links resolved, or ""
/// when it cannot be found. /proc/self/exe is exact; without /proc, argv[0]
/// names the program by a path or, without a slash, through PATH.
std::string program_dir(const char* argv0)
{
	std::string path;
	char buf[4096];
	const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
	if (n > 0 && static_cast<size_t>(n) < sizeof(buf)) {
		path.assign(buf, static_cast<size_t>(n));
	} else if (argv0 != nullptr && *argv0 != '\0') {
		std::string name = argv0;
		if (name.find('/') == std::string::npos) {
			const char* env = getenv("PATH");
			const std::string dirs = env != nullptr ? env : "";
			for (size_t start = 0; start <= dirs.size();) {
				size_t end = dirs.find(':', start);
				if (end == std::string::npos)
					end = dirs.size();
				std::string candidate = end > start ? dirs.substr(start, end - start) : ".";
				candidate += '/';
				candidate += name;
				if (access(candidate.c_str(), X_OK) == 0) {
					name = candidate;
					break;
				}
				start = end + 1;
			}
		}
		if (char* real = realpath(name.c_str(), nullptr)) {
			path = real;
			free(real);
		}
	}
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_dir(const std::string& path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void portkit_nls_init(const char* domain, const char* argv0)
{
	setlocale(LC_ALL, "");

	// QK_LOCALEDIR in the environment points at catalogues that are not
	// installed, such as those of the build tree that the tests use.
	const char* env = getenv("QK_LOCALEDIR");
	std::string dir;
	if (env != nullptr && *env != '\0') {
		dir = env;
	} else {
		// An installed tree carries its catalogues wherever it was put; a
		// program in the build tree has none beside it and falls back.
		const std::string exe_dir = program_dir(argv0);
		const std::string beside = exe_dir + "/" + QK_LOCALEDIR_FROM_BINDIR;
		dir = !exe_dir.empty() && is_dir(beside) ? beside : QK_LOCALEDIR;
	}
	bindtextdomain(domain, dir.c_str());
	textdomain(domain);
}
