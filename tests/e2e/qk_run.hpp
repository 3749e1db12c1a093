// SPDX-License-Identifier: MIT
/// Shorthands for running the qk program of the build tree in the tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/runner.hpp"

namespace qktest {

/// A run of qk with `args` in `cwd`.
inline run_spec qk_spec(const std::vector<std::string>& args, const std::string& cwd = "")
{
	run_spec launch;
	launch.program = QK_BIN;
	launch.argv0 = "qk";
	launch.args = args;
	launch.cwd = cwd;
	return launch;
}

inline run_result qk(const std::vector<std::string>& args, const std::string& cwd = "")
{
	return run(qk_spec(args, cwd));
}

/// Runs qk with `input` on standard input.
inline run_result qk_stdin(const std::vector<std::string>& args, const std::string& input,
		const std::string& cwd = "")
{
	run_spec launch = qk_spec(args, cwd);
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = input;
	return run(launch);
}

/// Loads the fault-injection library into the run, with its settings.
inline void inject_faults(run_spec* launch,
		const std::vector<std::pair<std::string, std::string>>& settings)
{
	launch->env.emplace_back("LD_PRELOAD", FAULTINJECT_LIB);
	// The sanitizer runtime wants to come first; the library does not use it.
	const char* asan = getenv("ASAN_OPTIONS");
	launch->env.emplace_back("ASAN_OPTIONS",
			std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
	launch->env.insert(launch->env.end(), settings.begin(), settings.end());
}

/// A call in the fault library's trace: its kind, what it worked on (relative
/// to the run's directory when inside it), and which call of its kind it
/// was (from 1).
struct traced_call {
	std::string kind;
	std::string target;
	long rank;
};

/// The calls of the trace file `trace` of a run in `dir`.
inline std::vector<traced_call> traced_calls(const std::string& trace, const std::string& dir)
{
	std::vector<traced_call> calls;
	std::map<std::string, long> seen;
	std::istringstream in(read_file(trace));
	std::string line;
	while (std::getline(in, line)) {
		const size_t tab1 = line.find('\t');
		const size_t tab2 = line.find('\t', tab1 + 1);
		const std::string kind = line.substr(0, tab1);
		std::string target = line.substr(tab1 + 1, tab2 - tab1 - 1);
		if (target.compare(0, dir.size() + 1, dir + "/") == 0)
			target.erase(0, dir.size() + 1);
		calls.push_back({ kind, target, ++seen[kind] });
	}
	return calls;
}

/// Runs `launch` with the fault library's `settings`, held at the moment that
/// they choose (QK_FAULT_AT) by the FIFO `hold`, which this creates, while
/// `meanwhile` runs; then lets it go on and returns how it ended.
inline run_result run_held(run_spec launch, std::vector<std::pair<std::string, std::string>> settings,
		const std::string& hold, const std::function<void()>& meanwhile)
{
	EXPECT_EQ(mkfifo(hold.c_str(), 0600), 0);
	settings.emplace_back("QK_FAULT_PAUSE", hold);
	inject_faults(&launch, settings);
	run_result result;
	std::thread held([&] {
		result = run(launch);
		// Lets the test go on should the run end without having paused.
		const int fd = open(hold.c_str(), O_RDONLY | O_NONBLOCK);
		if (fd != -1)
			close(fd);
	});
	// Returns once the run waits; closing lets it go on.
	const int release = open(hold.c_str(), O_WRONLY);
	EXPECT_NE(release, -1);
	meanwhile();
	if (release != -1)
		close(release);
	held.join();
	return result;
}

/// The names in the directory `path` but "." and "..", sorted: what a run
/// left there.
inline std::vector<std::string> dir_entries(const std::string& path)
{
	std::vector<std::string> names;
	DIR* dir = opendir(path.c_str());
	if (dir == nullptr)
		return names;
	while (const dirent* entry = readdir(dir)) {
		const std::string name = entry->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(dir);
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace qktest
