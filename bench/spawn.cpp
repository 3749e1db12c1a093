// SPDX-License-Identifier: MIT
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

// Runs commands from a forked helper process, which measures their time and peak memory. The two
// processes talk over two pipes: a request is a list of strings, the answer a raw reply struct.
// spawn_helper_start must come first, because it opens the pipes and records the processors that
// pin_to restores. Requests are handled one at a time and replies carry no tag, so a successful
// spawn_start must be followed by spawn_wait before another request is sent.
extern char** environ;

namespace bench {

namespace {

// After the fork the parent writes requests here and the helper reads them; reply_fd runs the
// other way.
int request_fd = -1;
int reply_fd = -1;
cpu_set_t initial_cpus;

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork.
// A status of -1 means that no exit was observed.
struct reply {
	double seconds;
	double cpu_seconds;
	long maxrss_kib;
	int status;
	double end;
	/// Only in the first reply of a started child.
	pid_t pid;
};

/// The last field of a request: wait for the child, or reply with its
/// process id first (spawn_start).
constexpr std::string_view mode_wait = "w";
constexpr std::string_view mode_start = "s";
// Counts what request() appends: three paths, the processor and the mode. Eight strings therefore
// hold three arguments.
constexpr size_t trailing_fields = 5;

// A pipe may deliver less than asked, so this loops until size bytes are in. End of file counts as
// failure, even after part of the data.
bool read_all(int fd, void* buf, size_t size)
{
	auto* p = static_cast<char*>(buf);
	while (size > 0) {
		const ssize_t n = read(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

bool write_all(int fd, const void* buf, size_t size)
{
	const auto* p = static_cast<const char*>(buf);
	while (size > 0) {
		const ssize_t n = write(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

double cpu_of(const rusage& ru)
{
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
			+ static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

/// The child's environment: ours without locale settings and without the
/// variables that would add options to qk.
std::vector<std::string> child_environment()
{
	std::vector<std::string> env;
	for (char** e = environ; *e != nullptr; ++e) {
		const std::string_view v(*e);
		if (v.rfind("LC_", 0) == 0 || v.rfind("LANG=", 0) == 0 || v.rfind("LANGUAGE=", 0) == 0
				|| v.rfind("QK_DEFAULTS=", 0) == 0 || v.rfind("QK_OPT=", 0) == 0)
			continue;
		env.emplace_back(v);
	}
	env.emplace_back("LC_ALL=C");
	return env;
}

// Runs one command and waits for it. In start mode it first sends a reply with the process id
// itself; the returned one follows from helper_loop, also when the spawn failed.
reply helper_run(const std::vector<std::string>& strings, const std::vector<std::string>& env)
{
	reply r = { 0, 0, 0, -1, 0, -1 };
	const size_t n_args = strings.size() - trailing_fields;
	const bool start_mode = strings.back() == mode_start;
	// The child inherits the helper's processors.
	pin_to(atoi(strings[n_args + 3].c_str()));
	std::vector<char*> argv;
	for (size_t i = 0; i < n_args; ++i)
		argv.push_back(const_cast<char*>(strings[i].c_str()));
	argv.push_back(nullptr);
	std::vector<char*> envp;
	for (const std::string& e : env)
		envp.push_back(const_cast<char*>(e.c_str()));
	envp.push_back(nullptr);

	auto path_or_null = [](const std::string& s) { return s.empty() ? "/dev/null" : s.c_str(); };
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, path_or_null(strings[n_args]), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, path_or_null(strings[n_args + 1]),
			O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, 2, path_or_null(strings[n_args + 2]),
			O_WRONLY | O_CREAT | O_TRUNC, 0644);

	// The clock starts just before the spawn, so start-up is part of the measured time.
	const double start = monotonic_seconds();
	pid_t pid;
	// There is no PATH search: argv[0] must be a path.
	const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	if (start_mode) {
		reply first = r;
		first.pid = err == 0 ? pid : -1;
		if (!write_all(reply_fd, &first, sizeof(first)))
			_exit(1);
	}
	if (err != 0)
		return r;

	int status = 0;
	rusage ru;
	memset(&ru, 0, sizeof(ru));
	while (wait4(pid, &status, 0, &ru) < 0) {
		if (errno != EINTR)
			return r;
	}
	r.end = monotonic_seconds();
	r.seconds = r.end - start;
	r.cpu_seconds = cpu_of(ru);
	r.maxrss_kib = ru.ru_maxrss;
	r.status = status;
	return r;
}

// Serves requests until the parent's end of the pipe closes, which is the normal way out. _exit
// skips the exit handlers and stdio buffers copied from the parent by the fork.
[[noreturn]] void helper_loop()
{
	const std::vector<std::string> env = child_environment();
	while (true) {
		uint32_t count;
		if (!read_all(request_fd, &count, sizeof(count)))
			_exit(0);
		std::vector<std::string> strings(count);
		for (std::string& s : strings) {
			uint32_t len;
			if (!read_all(request_fd, &len, sizeof(len)))
				_exit(1);
			s.resize(len);
			if (len > 0 && !read_all(request_fd, &s[0], len))
				_exit(1);
		}

		reply r = { 0, 0, 0, 0, 0, -1 };
		// An empty request asks for the helper's own peak and starts no child.
		if (count == 0) {
			rusage ru;
			getrusage(RUSAGE_SELF, &ru);
			r.maxrss_kib = ru.ru_maxrss;
		} else if (count > trailing_fields) {
			r = helper_run(strings, env);
		}
		if (!write_all(reply_fd, &r, sizeof(r)))
			_exit(1);
	}
}

[[noreturn]] void helper_gone()
{
	fprintf(stderr, "qkbench: the spawn helper is gone\n");
	exit(1);
}

void send(const std::vector<std::string>& strings)
{
	std::string msg;
	auto put32 = [&msg](uint32_t v) { msg.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
	put32(static_cast<uint32_t>(strings.size()));
	for (const std::string& s : strings) {
		put32(static_cast<uint32_t>(s.size()));
		msg += s;
	}
	if (!write_all(request_fd, msg.data(), msg.size()))
		helper_gone();
}

reply receive()
{
	reply r = { 0, 0, 0, -1, 0, -1 };
	if (!read_all(reply_fd, &r, sizeof(r)))
		helper_gone();
	return r;
}

reply ask(const std::vector<std::string>& strings)
{
	send(strings);
	return receive();
}

// The order has to match the indexes used in helper_run.
std::vector<std::string> request(const std::vector<std::string>& argv, const std::string& in_path,
		const std::string& out_path, const std::string& err_path, int cpu, std::string_view mode)
{
	std::vector<std::string> strings = argv;
	strings.push_back(in_path);
	strings.push_back(out_path);
	strings.push_back(err_path);
	strings.push_back(std::to_string(cpu));
	strings.emplace_back(mode);
	return strings;
}

spawn_result result_of(const reply& r)
{
	spawn_result res;
	res.seconds = r.seconds;
	res.cpu_seconds = r.cpu_seconds;
	res.maxrss_kib = r.maxrss_kib;
	res.status = r.status;
	res.end = r.end;
	return res;
}

} // namespace

double monotonic_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool spawn_result::ok() const
{
	// The -1 is tested first because it is no wait status to decode.
	return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void pin_to(int cpu)
{
	cpu_set_t set;
	if (cpu < 0) {
		set = initial_cpus;
	} else {
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
	}
	if (sched_setaffinity(0, sizeof(set), &set) != 0) {
		perror("qkbench: sched_setaffinity");
		exit(1);
	}
}

void spawn_helper_start()
{
	if (sched_getaffinity(0, sizeof(initial_cpus), &initial_cpus) != 0) {
		perror("qkbench: sched_getaffinity");
		exit(1);
	}
	int to_helper[2];
	int from_helper[2];
	// Close-on-exec keeps the pipe ends out of the commands, which could otherwise hold the reply
	// pipe open after the helper is gone.
	if (pipe2(to_helper, O_CLOEXEC) != 0 || pipe2(from_helper, O_CLOEXEC) != 0) {
		perror("qkbench: pipe");
		exit(1);
	}
	const pid_t pid = fork();
	if (pid < 0) {
		perror("qkbench: fork");
		exit(1);
	}
	if (pid == 0) {
		// If the helper kept this write end, it would never read end of file and would outlive the
		// parent.
		close(to_helper[1]);
		close(from_helper[0]);
		request_fd = to_helper[0];
		reply_fd = from_helper[1];
		helper_loop();
	}
	close(to_helper[0]);
	close(from_helper[1]);
	request_fd = to_helper[1];
	reply_fd = from_helper[0];
}

spawn_result spawn_run(const std::vector<std::string>& argv, const std::string& in_path,
		const std::string& out_path, const std::string& err_path, int cpu)
{
	return result_of(ask(request(argv, in_path, out_path, err_path, cpu, mode_wait)));
}

pid_t spawn_start(const std::vector<std::string>& argv, const std::string& in_path,
		const std::string& out_path, const std::string& err_path, int cpu)
{
	const reply first = ask(request(argv, in_path, out_path, err_path, cpu, mode_start));
	// A failed start is followed by a final reply too; it is read here so that the next request
	// does not receive it.
	if (first.pid < 0)
		receive();
	return first.pid;
}

// Waits for the second reply to spawn_start and kills the child if none comes in time.
spawn_result spawn_wait(pid_t pid, double timeout, bool* killed)
{
	*killed = false;
	pollfd p = { reply_fd, POLLIN, 0 };
	const double deadline = monotonic_seconds() + timeout;
	while (true) {
		const double left = deadline - monotonic_seconds();
		// Adding 1 avoids a poll of 0 ms: 0.0004 s left gives 1 ms.
		const int n = left > 0 ? poll(&p, 1, static_cast<int>(left * 1000) + 1) : 0;
		if (n > 0)
			break;
		if (n < 0 && errno == EINTR)
			continue;
		// No reply yet: the helper has not reaped the child (or did so an
		// instant ago), so the id still names it.
		kill(pid, SIGKILL);
		*killed = true;
		break;
	}
	// After a kill this still waits until the helper has reaped the child, which leaves no reply
	// behind for the next request.
	return result_of(receive());
}

long spawn_helper_maxrss_kib()
{
	return ask({}).maxrss_kib;
}

} // namespace bench
