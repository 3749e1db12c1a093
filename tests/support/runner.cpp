// SPDX-License-Identifier: MIT
#include "support/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace qktest {
namespace {

using clock_type = std::chrono::steady_clock;

// Without a way to wait for the child and the descriptors at once, the loop
// wakes up this often to look whether the child has exited.
constexpr int reap_tick_ms = 5;
constexpr size_t io_chunk = 64 * 1024;

class unique_fd {
      public:
	unique_fd() = default;
	explicit unique_fd(int fd)
	    : fd_(fd)
	{}
	~unique_fd()
	{
		reset();
	}
	unique_fd(const unique_fd&) = delete;
	unique_fd& operator=(const unique_fd&) = delete;
	int get() const
	{
		return fd_;
	}
	bool valid() const
	{
		return fd_ >= 0;
	}
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = fd;
	}

      private:
	int fd_ = -1;
};

[[noreturn]] void fail_errno(const std::string& what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Takes `fd` into `slot`, closing it on failure. The child fills its
// descriptors 0-2 by dup2 from these; a source that is itself 0, 1 or 2 (the
// test process may run with one of them closed) could be overwritten before it
// is used, so every descriptor made here lives above 2, and none leaks into
// children started meanwhile by other code.
void own(unique_fd* slot, int fd, const std::string& what)
{
	if (fd < 0)
		fail_errno(what);
	if (fd <= 2) {
		const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		const int saved = errno;
		::close(fd);
		errno = saved;
		if (moved < 0)
			fail_errno(what);
		fd = moved;
	} else {
		fcntl(fd, F_SETFD, FD_CLOEXEC);
	}
	slot->reset(fd);
}

void set_nonblock(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		fail_errno("fcntl O_NONBLOCK");
}

void make_pipe(unique_fd* read_end, unique_fd* write_end)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		fail_errno("pipe2");
	unique_fd w(p[1]);
	own(read_end, p[0], "pipe2");
	own(write_end, w.release(), "pipe2");
}

void make_pty(unique_fd* master, unique_fd* slave)
{
	int m = -1, s = -1;
	winsize ws {};
	ws.ws_row = 24;
	ws.ws_col = 80;
	if (openpty(&m, &s, nullptr, nullptr, &ws) != 0)
		fail_errno("openpty");
	unique_fd s_owned(s);
	own(master, m, "openpty");
	own(slave, s_owned.release(), "openpty");
	// Output post-processing would turn "\n" into "\r\n"; tests compare the
	// bytes the program wrote.
	termios t {};
	if (tcgetattr(slave->get(), &t) != 0)
		fail_errno("tcgetattr");
	t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
	if (tcsetattr(slave->get(), TCSANOW, &t) != 0)
		fail_errno("tcsetattr");
	set_nonblock(master->get());
}

int open_retry(const char* path, int flags, mode_t mode = 0)
{
	int fd;
	do
		fd = ::open(path, flags | O_CLOEXEC, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

std::vector<std::string> clean_environment(const run_spec& launch)
{
	static const char* const kept[] = { "PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
		"TSAN_OPTIONS" };
	std::vector<std::pair<std::string, std::string>> vars;
	auto assign = [&vars](const std::string& name, const std::string& value) {
		auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
		if (value.empty()) {
			if (it != vars.end())
				vars.erase(it);
		} else if (it != vars.end()) {
			it->second = value;
		} else {
			vars.emplace_back(name, value);
		}
	};
	for (const char* name : kept)
		if (const char* value = std::getenv(name))
			assign(name, value);
	assign("LC_ALL", "C");
	for (const auto& e : launch.env)
		assign(e.first, e.second);
	std::vector<std::string> out;
	for (const auto& v : vars)
		out.push_back(v.first + "=" + v.second);
	return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v)
{
	std::vector<char*> out;
	for (auto& s : v)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

// Everything the child needs, prepared before fork: between fork and exec
// only async-signal-safe calls are allowed.
struct child_plan {
	int stdio[3]; // source of descriptor 0, 1, 2; -1 closes it
	int ctty;     // pseudo-terminal slave to make the controlling terminal, or -1
	int report;   // write end of the pipe that carries a setup failure
	long max_fd;  // bound for closing descriptors where close_range is missing
	const char* path;
	const char* cwd; // nullptr: stay
	char** argv;
	char** envp;
	const std::vector<int>* close_fds;
	const std::vector<int>* ignore_signals;
};

enum child_stage : int { stage_none,
	stage_session,
	stage_ctty,
	stage_dup,
	stage_chdir,
	stage_exec };

struct child_report {
	int stage;
	int error;
};

[[noreturn]] void child_fail(int report_fd, int stage)
{
	const child_report r { stage, errno };
	ssize_t n;
	do
		n = ::write(report_fd, &r, sizeof r);
	while (n < 0 && errno == EINTR);
	_exit(127);
}

void close_range_from(unsigned lo, unsigned hi, long max_fd)
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, lo, hi, 0) == 0)
		return;
#endif
	for (long fd = lo; fd <= static_cast<long>(hi) && fd < max_fd; ++fd)
		::close(static_cast<int>(fd));
}

[[noreturn]] void child_exec(const child_plan& p)
{
	if (setsid() < 0)
		child_fail(p.report, stage_session);
	if (p.ctty >= 0 && ioctl(p.ctty, TIOCSCTTY, 0) < 0)
		child_fail(p.report, stage_ctty);
	for (int target = 0; target < 3; ++target) {
		if (p.stdio[target] < 0) {
			::close(target);
			continue;
		}
		int r;
		do
			r = dup2(p.stdio[target], target);
		while (r < 0 && errno == EINTR);
		if (r < 0)
			child_fail(p.report, stage_dup);
	}
	const unsigned report = static_cast<unsigned>(p.report);
	if (report > 3)
		close_range_from(3, report - 1, p.max_fd);
	close_range_from(report + 1, ~0U, p.max_fd);
	if (p.cwd != nullptr && chdir(p.cwd) != 0)
		child_fail(p.report, stage_chdir);
	for (int fd : *p.close_fds)
		::close(fd);

	// Dispositions first, while every signal is still blocked, so that nothing
	// reaches a handler of the test process.
	struct sigaction act {};
	sigemptyset(&act.sa_mask);
	act.sa_handler = SIG_DFL;
	for (int sig = 1; sig < NSIG; ++sig)
		sigaction(sig, &act, nullptr);
	act.sa_handler = SIG_IGN;
	for (int sig : *p.ignore_signals)
		sigaction(sig, &act, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);

	execve(p.path, p.argv, p.envp);
	child_fail(p.report, stage_exec);
}

const char* stage_text(int stage)
{
	switch (stage) {
	case stage_session:
		return "setsid";
	case stage_ctty:
		return "TIOCSCTTY";
	case stage_dup:
		return "dup2";
	case stage_chdir:
		return "chdir";
	default:
		return "execve";
	}
}

// Writes to the stdin pipe of a child that has gone away must give EPIPE,
// not kill the test.
class sigpipe_ignored {
      public:
	sigpipe_ignored()
	{
		struct sigaction ign {};
		ign.sa_handler = SIG_IGN;
		sigemptyset(&ign.sa_mask);
		sigaction(SIGPIPE, &ign, &old_);
	}
	~sigpipe_ignored()
	{
		sigaction(SIGPIPE, &old_, nullptr);
	}
	sigpipe_ignored(const sigpipe_ignored&) = delete;
	sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

      private:
	struct sigaction old_ {};
};

struct capture {
	unique_fd fd;
	std::string* sink = nullptr;
	bool is_stdout = false;
	// The descriptor stays open after the end of the output until run()
	// returns: closing a pseudo-terminal master hangs up the terminal and
	// sends SIGHUP to a child that has closed its side but not yet exited.
	bool done = false;
};

// Reads what is there. Returns false at the end of the output: end of file
// on a pipe, EIO on a pseudo-terminal master once the slave side is closed.
bool read_some(int fd, std::string* sink, size_t* counted)
{
	char buf[io_chunk];
	for (;;) {
		const ssize_t n = ::read(fd, buf, sizeof buf);
		if (n > 0) {
			sink->append(buf, static_cast<size_t>(n));
			if (counted != nullptr)
				*counted += static_cast<size_t>(n);
			return true;
		}
		if (n == 0)
			return false;
		if (errno == EINTR)
			continue;
		return errno == EAGAIN || errno == EWOULDBLOCK;
	}
}

// Writes what fits, at most *budget bytes; closes the pipe after the last
// byte or when the child has closed its end (EPIPE).
void feed_some(unique_fd* fd, const std::string& data, size_t* pos, size_t* budget)
{
	while (*pos < data.size() && *budget > 0) {
		const size_t len = std::min({ data.size() - *pos, io_chunk, *budget });
		const ssize_t n = ::write(fd->get(), data.data() + *pos, len);
		if (n > 0) {
			*pos += static_cast<size_t>(n);
			*budget -= static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		fd->reset();
		return;
	}
	if (*pos == data.size())
		fd->reset();
}

clock_type::time_point after(clock_type::time_point t, double seconds)
{
	const double capped = std::min(std::max(seconds, 0.0), 1e7);
	return t + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(capped));
}

void validate(const run_spec& launch)
{
	const int outputs = int(launch.stdout_pty) + int(!launch.stdout_path.empty()) + int(launch.stdout_closed_reader);
	if (outputs > 1)
		throw std::invalid_argument("run_spec: stdout_pty, stdout_path and stdout_closed_reader exclude each other");
	if (launch.program.empty())
		throw std::invalid_argument("run_spec: no program");
	if (launch.signal_after_probe_size > 0 && launch.probe_path.empty())
		throw std::invalid_argument("run_spec: signal_after_probe_size needs a probe_path");
	for (int fd : launch.close_fds)
		if (fd < 0 || fd > 2)
			throw std::invalid_argument("run_spec: close_fds takes 0, 1 or 2");
}

// One invocation, from the descriptors to the reaped child.
class invocation {
      public:
	invocation(const run_spec& launch, run_result* result);
	// Kills and reaps the child if run() leaves early through an exception.
	~invocation();
	invocation(const invocation&) = delete;
	invocation& operator=(const invocation&) = delete;

	void start();
	void watch();
	void drain();
	void finish();

      private:
	void prepare_command();
	void open_stdin();
	void open_outputs();
	void signal_if_due(clock_type::time_point now);
	void feed();
	void pace_feed(clock_type::time_point now);
	size_t input_read() const;
	size_t probe_size() const;
	bool poll_set(bool with_child_pipes);
	void handle_events();

	const run_spec& spec_;
	run_result* result_;

	std::unique_ptr<scratch_dir> link_dir_;
	std::string exec_path_;
	std::vector<std::string> argv_text_;
	std::vector<std::string> env_text_;

	// Child-side ends, closed in the parent right after fork.
	unique_fd in_src_, out_src_, err_src_, pty_slave_, report_w_;
	// Parent-side ends.
	unique_fd in_feed_, in_hold_, report_r_;
	capture out_cap_, err_cap_, pty_cap_;
	std::string discarded_;
	bool want_pty_;

	pid_t pid_ = -1;
	bool reaped_ = false;
	int status_ = 0;
	clock_type::time_point deadline_, signal_at_;
	bool started_ = false;
	bool signal_done_;
	child_report failure_ { stage_none, 0 };
	size_t stdout_bytes_ = 0;
	size_t err_bytes_ = 0;
	size_t fed_ = 0;
	// A slow producer writes one piece at a time; the next piece is due one
	// interval after the child has emptied the pipe of the previous one.
	size_t feed_budget_ = SIZE_MAX;
	bool awaiting_drain_ = false;
	clock_type::time_point next_piece_ {};
	std::vector<pollfd> fds_;
	std::vector<capture*> owner_;
};

invocation::invocation(const run_spec& launch, run_result* result)
    : spec_(launch), result_(result),
      want_pty_(launch.stdin_kind == input_kind::pty || launch.stdout_pty || launch.stderr_pty),
      signal_done_(launch.send_signal == 0)
{
	prepare_command();
	if (want_pty_) {
		make_pty(&pty_cap_.fd, &pty_slave_);
		if (spec_.stderr_pty)
			pty_cap_.sink = &result_->err;
		else if (spec_.stdout_pty)
			pty_cap_.sink = &result_->out;
		else
			pty_cap_.sink = &discarded_;
		pty_cap_.is_stdout = spec_.stdout_pty;
	}
	open_stdin();
	open_outputs();
	make_pipe(&report_r_, &report_w_);
	set_nonblock(report_r_.get());
}

invocation::~invocation()
{
	if (pid_ <= 0 || reaped_)
		return;
	kill(-pid_, SIGKILL);
	kill(pid_, SIGKILL);
	int status;
	while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
	}
}

void invocation::prepare_command()
{
	exec_path_ = spec_.program;
	argv_text_.push_back(spec_.argv0.empty() ? spec_.program : spec_.argv0);
	if (!spec_.argv0.empty() && spec_.argv0.find('/') == std::string::npos) {
		link_dir_ = std::make_unique<scratch_dir>();
		exec_path_ = link_dir_->file(spec_.argv0);
		if (symlink(spec_.program.c_str(), exec_path_.c_str()) != 0)
			fail_errno("symlink " + exec_path_);
	}
	argv_text_.insert(argv_text_.end(), spec_.args.begin(), spec_.args.end());
	env_text_ = clean_environment(spec_);
}

void invocation::open_stdin()
{
	switch (spec_.stdin_kind) {
	case input_kind::none_devnull:
		own(&in_src_, open_retry("/dev/null", O_RDONLY), "open /dev/null");
		break;
	case input_kind::bytes:
		make_pipe(&in_src_, &in_feed_);
		set_nonblock(in_feed_.get());
		break;
	case input_kind::file:
		own(&in_src_, open_retry(spec_.stdin_data.c_str(), O_RDONLY), "open " + spec_.stdin_data);
		break;
	case input_kind::pipe_open:
		make_pipe(&in_src_, &in_hold_);
		break;
	case input_kind::pty:
	case input_kind::closed:
		break;
	}
}

void invocation::open_outputs()
{
	if (!spec_.stdout_path.empty()) {
		const int flags = O_WRONLY | O_CREAT | (spec_.stdout_append ? O_APPEND : O_TRUNC);
		own(&out_src_, open_retry(spec_.stdout_path.c_str(), flags, 0644), "open " + spec_.stdout_path);
	} else if (spec_.stdout_closed_reader) {
		unique_fd reader;
		make_pipe(&reader, &out_src_);
	} else if (!spec_.stdout_pty) {
		make_pipe(&out_cap_.fd, &out_src_);
		set_nonblock(out_cap_.fd.get());
		out_cap_.sink = &result_->out;
		out_cap_.is_stdout = true;
	}
	if (!spec_.stderr_pty) {
		make_pipe(&err_cap_.fd, &err_src_);
		set_nonblock(err_cap_.fd.get());
		err_cap_.sink = &result_->err;
	}
}

void invocation::start()
{
	rlimit lim {};
	long max_fd = 1024;
	if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
		max_fd = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 65536));
	std::vector<char*> argv = c_strings(argv_text_);
	std::vector<char*> envp = c_strings(env_text_);

	child_plan plan {};
	plan.stdio[0] = spec_.stdin_kind == input_kind::pty      ? pty_slave_.get()
			: spec_.stdin_kind == input_kind::closed ? -1
								 : in_src_.get();
	plan.stdio[1] = spec_.stdout_pty ? pty_slave_.get() : out_src_.get();
	plan.stdio[2] = spec_.stderr_pty ? pty_slave_.get() : err_src_.get();
	plan.ctty = want_pty_ ? pty_slave_.get() : -1;
	plan.report = report_w_.get();
	plan.max_fd = max_fd;
	plan.path = exec_path_.c_str();
	plan.cwd = spec_.cwd.empty() ? nullptr : spec_.cwd.c_str();
	plan.argv = argv.data();
	plan.envp = envp.data();
	plan.close_fds = &spec_.close_fds;
	plan.ignore_signals = &spec_.ignore_signals;

	// Blocked across fork so that no handler of the test process runs in
	// the child before it has reset the dispositions.
	sigset_t all, caller_mask;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
	const pid_t pid = fork();
	if (pid == 0)
		child_exec(plan);
	const int fork_errno = errno;
	pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
	if (pid < 0) {
		errno = fork_errno;
		fail_errno("fork");
	}
	pid_ = pid;
	in_src_.reset();
	out_src_.reset();
	err_src_.reset();
	pty_slave_.reset();
	report_w_.reset();

	const auto now = clock_type::now();
	deadline_ = after(now, spec_.timeout);
	signal_at_ = after(now, spec_.signal_after);
	if (spec_.stdin_chunk > 0)
		feed_budget_ = spec_.stdin_chunk;
	if (in_feed_.valid())
		feed();
}

void invocation::feed()
{
	feed_some(&in_feed_, spec_.stdin_data, &fed_, &feed_budget_);
	if (spec_.stdin_chunk > 0 && feed_budget_ == 0) {
		feed_budget_ = spec_.stdin_chunk;
		awaiting_drain_ = true;
		next_piece_ = clock_type::time_point::max();
	}
}

void invocation::pace_feed(clock_type::time_point now)
{
	if (awaiting_drain_ && in_feed_.valid() && input_read() == fed_) {
		awaiting_drain_ = false;
		next_piece_ = after(now, spec_.stdin_interval);
	}
}

size_t invocation::input_read() const
{
	int unread = 0;
	if (!in_feed_.valid() || ioctl(in_feed_.get(), FIONREAD, &unread) != 0 || unread < 0)
		return fed_;
	return fed_ - std::min(fed_, static_cast<size_t>(unread));
}

size_t invocation::probe_size() const
{
	struct stat st;
	if (stat(spec_.probe_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	return static_cast<size_t>(st.st_size);
}

void invocation::signal_if_due(clock_type::time_point now)
{
	if (!result_->timed_out && now >= deadline_) {
		kill(-pid_, SIGKILL);
		kill(pid_, SIGKILL);
		result_->timed_out = true;
	}
	if (signal_done_ || !started_ || result_->timed_out)
		return;
	const bool due = spec_.signal_after_output > 0      ? stdout_bytes_ >= spec_.signal_after_output
			: spec_.signal_after_err > 0        ? err_bytes_ >= spec_.signal_after_err
			: spec_.signal_after_input > 0      ? input_read() >= spec_.signal_after_input
			: spec_.signal_after_probe_size > 0 ? probe_size() >= spec_.signal_after_probe_size
							    : now >= signal_at_;
	if (due) {
		// Looked at before the signal, so that what the child does in
		// response cannot be mistaken for the state it was caught in.
		result_->probe_existed = !spec_.probe_path.empty() && file_exists(spec_.probe_path);
		kill(pid_, spec_.send_signal);
		signal_done_ = true;
		result_->signal_sent = true;
	}
}

// Fills the poll set; returns false when there is nothing to watch.
bool invocation::poll_set(bool with_child_pipes)
{
	fds_.clear();
	owner_.clear();
	for (capture* c : { &out_cap_, &err_cap_, &pty_cap_ }) {
		if (c->fd.valid() && !c->done) {
			fds_.push_back({ c->fd.get(), POLLIN, 0 });
			owner_.push_back(c);
		}
	}
	if (with_child_pipes && report_r_.valid()) {
		fds_.push_back({ report_r_.get(), POLLIN, 0 });
		owner_.push_back(nullptr);
	}
	if (with_child_pipes && in_feed_.valid() && clock_type::now() >= next_piece_) {
		fds_.push_back({ in_feed_.get(), POLLOUT, 0 });
		owner_.push_back(nullptr);
	}
	return !fds_.empty();
}

void invocation::handle_events()
{
	for (size_t i = 0; i < fds_.size(); ++i) {
		if (fds_[i].revents == 0)
			continue;
		if (capture* c = owner_[i]) {
			const size_t before = c->sink->size();
			if (!read_some(c->fd.get(), c->sink, c->is_stdout ? &stdout_bytes_ : nullptr))
				c->done = true;
			if (c->sink == &result_->err)
				err_bytes_ += c->sink->size() - before;
		} else if (fds_[i].fd == report_r_.get()) {
			// End of file: the exec succeeded and closed the write end.
			child_report r {};
			const ssize_t n = ::read(report_r_.get(), &r, sizeof r);
			if (n == static_cast<ssize_t>(sizeof r))
				failure_ = r;
			if (n >= 0)
				report_r_.reset();
			started_ = n == 0;
		} else if (fds_[i].fd == in_feed_.get()) {
			feed();
		}
	}
}

void invocation::watch()
{
	for (;;) {
		const auto now = clock_type::now();
		signal_if_due(now);
		pace_feed(now);
		poll_set(true);
		const int ready = poll(fds_.data(), fds_.size(), reap_tick_ms);
		if (ready < 0 && errno != EINTR)
			fail_errno("poll");
		if (ready > 0)
			handle_events();
		const pid_t w = waitpid(pid_, &status_, WNOHANG);
		if (w == pid_)
			break;
		if (w < 0 && errno != EINTR)
			fail_errno("waitpid");
	}
	reaped_ = true;
	in_feed_.reset();
	in_hold_.reset();
}

// The child is gone, so everything it wrote is already in the pipes.
// Whatever is still open belongs to descendants that outlive it: take what is
// there without waiting for them, unless they keep writing.
void invocation::drain()
{
	while (poll_set(false)) {
		const int ready = poll(fds_.data(), fds_.size(), 0);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return;
		handle_events();
		if (clock_type::now() >= deadline_) {
			kill(-pid_, SIGKILL);
			result_->timed_out = true;
			return;
		}
	}
}

void invocation::finish()
{
	if (report_r_.valid()) {
		child_report r {};
		ssize_t n;
		do
			n = ::read(report_r_.get(), &r, sizeof r);
		while (n < 0 && errno == EINTR);
		if (n == static_cast<ssize_t>(sizeof r))
			failure_ = r;
	}
	if (failure_.stage != stage_none)
		throw std::runtime_error(std::string("starting ") + spec_.program + ": " + stage_text(failure_.stage) + ": " + std::strerror(failure_.error));
	if (WIFEXITED(status_))
		result_->exit_status = WEXITSTATUS(status_);
	else if (WIFSIGNALED(status_))
		result_->term_signal = WTERMSIG(status_);
}

} // namespace

run_result run(const run_spec& launch)
{
	validate(launch);
	run_result result;
	invocation inv(launch, &result);
	sigpipe_ignored no_sigpipe;
	inv.start();
	inv.watch();
	inv.drain();
	inv.finish();
	return result;
}

namespace {

void remove_tree(const std::string& path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return;
	if (!S_ISDIR(st.st_mode)) {
		unlink(path.c_str());
		return;
	}
	// A test may leave a directory unreadable or unwritable on purpose.
	chmod(path.c_str(), 0700);
	if (DIR* d = opendir(path.c_str())) {
		std::vector<std::string> names;
		while (const dirent* e = readdir(d)) {
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				names.emplace_back(e->d_name);
		}
		closedir(d);
		for (const auto& name : names)
			remove_tree(path + "/" + name);
	}
	rmdir(path.c_str());
}

std::vector<std::string> split_lines(const std::string& s)
{
	std::vector<std::string> lines;
	size_t start = 0;
	for (;;) {
		const size_t nl = s.find('\n', start);
		if (nl == std::string::npos) {
			lines.push_back(s.substr(start));
			return lines;
		}
		lines.push_back(s.substr(start, nl - start));
		start = nl + 1;
	}
}

} // namespace

scratch_dir::scratch_dir()
{
	const char* tmp = std::getenv("TMPDIR");
	std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qktest.XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		fail_errno("mkdtemp " + tmpl);
	// Programs print canonical names in some places; a symlinked $TMPDIR
	// would make expected and actual paths differ.
	char* real = realpath(tmpl.c_str(), nullptr);
	path = real != nullptr ? real : tmpl;
	std::free(real);
}

scratch_dir::~scratch_dir()
{
	if (!keep)
		remove_tree(path);
}

std::string scratch_dir::file(const std::string& name) const
{
	return path + "/" + name;
}

std::string read_file(const std::string& path)
{
	unique_fd fd(open_retry(path.c_str(), O_RDONLY));
	if (!fd.valid())
		return {};
	std::string data;
	char buf[io_chunk];
	for (;;) {
		const ssize_t n = ::read(fd.get(), buf, sizeof buf);
		if (n > 0)
			data.append(buf, static_cast<size_t>(n));
		else if (n == 0)
			return data;
		else if (errno != EINTR)
			return {};
	}
}

void write_file(const std::string& path, const std::string& data, mode_t mode)
{
	// The mode is set after the bytes are written: a write by an
	// unprivileged process clears the set-user-ID and set-group-ID bits.
	unique_fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR));
	if (!fd.valid())
		fail_errno("open " + path);
	size_t pos = 0;
	while (pos < data.size()) {
		const ssize_t n = ::write(fd.get(), data.data() + pos, data.size() - pos);
		if (n > 0)
			pos += static_cast<size_t>(n);
		else if (n < 0 && errno != EINTR)
			fail_errno("write " + path);
	}
	if (fchmod(fd.get(), mode) != 0)
		fail_errno("fchmod " + path);
	if (::close(fd.release()) != 0)
		fail_errno("close " + path);
}

bool file_exists(const std::string& path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

bool lines_match(const std::string& pattern, const std::string& text)
{
	const std::vector<std::string> want = split_lines(pattern);
	const std::vector<std::string> have = split_lines(text);
	// reach[j]: the pattern lines seen so far match the first j text lines.
	std::vector<char> reach(have.size() + 1, 0);
	reach[0] = 1;
	for (const auto& line : want) {
		std::vector<char> next(have.size() + 1, 0);
		if (line == "...") {
			char any = 0;
			for (size_t j = 0; j <= have.size(); ++j) {
				any = any || reach[j];
				next[j] = any;
			}
		} else {
			for (size_t j = 0; j < have.size(); ++j)
				next[j + 1] = reach[j] && have[j] == line;
		}
		reach.swap(next);
	}
	return reach[have.size()] != 0;
}

} // namespace qktest
