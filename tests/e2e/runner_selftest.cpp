// SPDX-License-Identifier: MIT
// The process runner and fixture makers, exercised with standard system
// programs so that they can be trusted before the programs under test exist.
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/lzma_view.hpp"
#include "support/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace {

using qktest::input_kind;
using qktest::run;
using qktest::run_result;
using qktest::run_spec;

// The Argv0 test expects this path as $0 when no argv0 is given, and the case checker test looks
// for it in failure texts, so a change here has to reach both.
const char sh[] = "/bin/sh";

// Callers take the returned spec and change single fields before running it. The 20 second limit
// turns a hanging script into a failed test instead of a stuck one.
run_spec shell(const std::string& script)
{
	run_spec launch;
	launch.program = sh;
	launch.args = { "-c", script };
	launch.timeout = 20;
	return launch;
}

// The directory stream itself holds a descriptor while the loop runs and is counted too, so only
// the difference between two calls has a meaning. A result of 0 means /proc/self/fd could not be
// opened.
size_t count_open_fds()
{
	size_t n = 0;
	DIR* d = opendir("/proc/self/fd");
	if (d == nullptr)
		return 0;
	// The comparison adds 1 for a numbered entry and 0 for "." and "..".
	while (const dirent* e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

// Sets an environment variable (nullptr: removes it) for one scope.
class env_set {
      public:
	// The old value is copied into a string because the pointer from getenv may stop being valid
	// once setenv or unsetenv changes the variable.
	env_set(const char* name, const char* value)
	    : name_(name)
	{
		const char* old = std::getenv(name);
		// Kept apart from old_ so that a variable that was set but empty is put back as empty
		// rather than removed.
		had_ = old != nullptr;
		if (had_)
			old_ = old;
		if (value != nullptr)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}
	~env_set()
	{
		if (had_)
			setenv(name_.c_str(), old_.c_str(), 1);
		else
			unsetenv(name_.c_str());
	}

      private:
	std::string name_;
	std::string old_;
	bool had_ = false;
};

// Sets a disposition or mask for one test and restores it afterwards, so that
// a test can show the child does not inherit it.
class signal_disposition {
      public:
	signal_disposition(int sig, void (*handler)(int))
	    : sig_(sig)
	{
		// Zero initialisation leaves sa_flags and sa_mask clear, so only the handler has to be
		// filled in.
		struct sigaction act {};
		act.sa_handler = handler;
		sigaction(sig_, &act, &old_);
	}
	~signal_disposition()
	{
		sigaction(sig_, &old_, nullptr);
	}

      private:
	int sig_;
	struct sigaction old_ {};
};

// Blocks signals in the calling thread for one scope. A signal mask survives both fork and exec,
// so a child would start with these signals blocked unless the runner resets its mask.
class signals_blocked {
      public:
	explicit signals_blocked(std::initializer_list<int> sigs)
	{
		sigset_t set;
		sigemptyset(&set);
		for (int s : sigs)
			sigaddset(&set, s);
		pthread_sigmask(SIG_BLOCK, &set, &old_);
	}
	~signals_blocked()
	{
		// Restoring the whole saved mask, rather than unblocking the listed signals, keeps a
		// signal blocked if it was already blocked before the constructor ran.
		pthread_sigmask(SIG_SETMASK, &old_, nullptr);
	}

      private:
	sigset_t old_;
};

TEST(Runner, ExitStatusSignalDeathAndCaptures)
{
	struct row {
		const char* script;
		int exit_status;
		int term_signal;
		const char* out;
		const char* err;
	};
	// A normal exit has term_signal 0, and death by a signal has exit_status -1. In the third row
	// the shell kills itself between two echoes, so "before" must still be captured from stderr
	// while "after" must never appear.
	const row rows[] = {
		{ "echo out; echo err >&2", 0, 0, "out\n", "err\n" },
		{ "printf 'no newline'; exit 3", 3, 0, "no newline", "" },
		{ "echo before >&2; kill -TERM $$; echo after", -1, SIGTERM, "", "before\n" },
		{ "kill -KILL $$", -1, SIGKILL, "", "" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.script);
		const run_result res = run(shell(r.script));
		EXPECT_EQ(res.exit_status, r.exit_status);
		EXPECT_EQ(res.term_signal, r.term_signal);
		EXPECT_FALSE(res.timed_out);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
	}
}

// tee writes every block to both outputs before it reads the next, so unless
// stdin, stdout and stderr are all served at once the three pipes fill up and
// the run hangs until its timeout.
TEST(Runner, LargeInputAndBothOutputsAreServedConcurrently)
{
	// 1 MiB is far more than a Linux pipe holds by default (64 KiB), so no stream can be finished
	// by buffering alone.
	const std::string data = qktest::random_data(1 << 20, 7);
	run_spec launch;
	launch.program = "/usr/bin/tee";
	launch.args = { "/dev/stderr" };
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = data;
	launch.timeout = 20;
	const run_result res = run(launch);
	EXPECT_FALSE(res.timed_out);
	EXPECT_EQ(res.exit_status, 0);
	// Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data; the
	// size is enough to see a truncated stream.
	EXPECT_TRUE(res.out == data) << "stdout has " << res.out.size() << " bytes";
	EXPECT_TRUE(res.err == data) << "stderr has " << res.err.size() << " bytes";
}

TEST(Runner, ChildThatDoesNotReadItsInputDoesNotHurtTheTest)
{
	// Whatever the test was started with, a stray SIGPIPE would now kill it.
	signal_disposition pipe_default(SIGPIPE, SIG_DFL);
	struct sigaction before {
	}, after {};
	// With a null new action sigaction only reads the current one. The snapshot has to follow
	// pipe_default, so that it holds the disposition that run() must leave in place.
	sigaction(SIGPIPE, nullptr, &before);
	run_spec launch;
	launch.program = "/bin/true";
	launch.stdin_kind = input_kind::bytes;
	// 8 MiB cannot fit into the pipe, so input is still unwritten when the child exits and the
	// runner meets a pipe without a reader.
	launch.stdin_data = std::string(8 << 20, 'x');
	const run_result res = run(launch);
	EXPECT_EQ(res.exit_status, 0);
	sigaction(SIGPIPE, nullptr, &after);
	EXPECT_EQ(after.sa_handler, before.sa_handler) << "SIGPIPE disposition not restored";
}

TEST(Runner, StdinKinds)
{
	qktest::scratch_dir dir;
	qktest::write_file(dir.file("in"), "from a file\n");
	struct row {
		const char* name;
		input_kind kind;
		// The meaning depends on kind: a path for input_kind::file, the literal input for
		// input_kind::bytes, and empty for the other rows.
		std::string data;
		const char* script;
		int exit_status;
		int term_signal;
		const char* out;
	};
	// The shell's read returns 1 at end of input but still stores a partial line. "abc" without a
	// newline therefore gives "1 abc", which proves both that the bytes arrived and that the pipe
	// was closed after them.
	const row rows[] = {
		{ "devnull", input_kind::none_devnull, "", "readlink /proc/self/fd/0; cat", 0, 0, "/dev/null\n" },
		{ "file", input_kind::file, dir.file("in"), "cat", 0, 0, "from a file\n" },
		{ "empty bytes", input_kind::bytes, "", "[ -p /dev/stdin ] && echo fifo; read x; echo \"eof $?\"", 0, 0,
				"fifo\neof 1\n" },
		{ "bytes without newline", input_kind::bytes, "abc", "read x; echo \"$? $x\"", 0, 0, "1 abc\n" },
		// The read only returns if the runner closes the pipe before the
		// signal, so the signal proves the pipe is held open.
		{ "pipe held open", input_kind::pipe_open, "", "[ -p /dev/stdin ] && echo fifo; read x; echo eof", -1,
				SIGTERM, "fifo\n" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		run_spec launch = shell(r.script);
		launch.stdin_kind = r.kind;
		launch.stdin_data = r.data;
		// This child would wait forever, so it needs a signal to end it. The half second gives the
		// shell time to print "fifo" first, which the row expects in the captured output.
		if (r.kind == input_kind::pipe_open) {
			launch.send_signal = SIGTERM;
			launch.signal_after = 0.5;
		}
		const run_result res = run(launch);
		EXPECT_EQ(res.exit_status, r.exit_status);
		EXPECT_EQ(res.term_signal, r.term_signal);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, "");
	}
}

// comm is set by the kernel from the path that was executed, $0 is argv[0]:
// together they show whether the program ran through a symlink of that name.
TEST(Runner, Argv0)
{
	struct row {
		const char* argv0;
		const char* out;
	};
	// An empty argv0 leaves the program path as $0. A bare name shows up in both $0 and comm, so
	// the program ran through a link of that name. A name with a slash changes only $0, and comm
	// stays "sh". The kernel cuts comm to 15 characters, so a new bare name should not be longer.
	const row rows[] = {
		{ "", "/bin/sh sh\n" },
		{ "unlzma", "unlzma unlzma\n" },
		{ "/some/where/lzcat", "/some/where/lzcat sh\n" },
	};
	qktest::scratch_dir tmp;
	for (const row& r : rows) {
		SCOPED_TRACE(r.argv0);
		run_spec launch = shell("read c < /proc/$$/comm; echo \"$0 $c\"");
		launch.argv0 = r.argv0;
		run_result res;
		{
			// TMPDIR points at the scratch directory only during the run. What the runner creates
			// there can then be checked for afterwards without other temporary files getting in
			// the way.
			env_set tmpdir("TMPDIR", tmp.path.c_str());
			res = run(launch);
		}
		EXPECT_EQ(res.exit_status, 0);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, "");
		// The private symlink directory is gone again.
		DIR* d = opendir(tmp.path.c_str());
		ASSERT_NE(d, nullptr);
		std::vector<std::string> left;
		while (const dirent* e = readdir(d))
			if (e->d_name[0] != '.')
				left.emplace_back(e->d_name);
		closedir(d);
		// The message is evaluated only when the check fails, so front() is not called on an empty
		// vector.
		EXPECT_TRUE(left.empty()) << left.front();
	}
}

TEST(Runner, EnvironmentIsCleaned)
{
	// These are set in the test process so that inheriting them would show: the first row expects
	// no QK_OPT, QK_DEFAULTS or LANG, and LC_ALL as "C".
	env_set opt("QK_OPT", "-9"), defaults("QK_DEFAULTS", "-v"), lang("LANG", "de_DE.UTF-8"),
			lc_all("LC_ALL", "de_DE.UTF-8");
	// Variables that must reach the child unchanged. One that is not set in the test process is
	// left out, so the test does not depend on how it was started.
	std::set<std::string> base;
	for (const char* name : { "PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" })
		if (const char* v = std::getenv(name))
			base.insert(std::string(name) + "=" + v);
	// Empty when HOME is unset; the loop that builds want skips empty entries.
	const std::string home = std::getenv("HOME") != nullptr ? std::string("HOME=") + std::getenv("HOME") : "";

	struct row {
		const char* name;
		std::vector<std::pair<std::string, std::string>> env;
		std::set<std::string> extra;
	};
	// The second row sets QK_OPT twice and the later "-2" wins, LC_ALL replaces the default "C",
	// and an empty value for HOME removes the variable instead of passing "HOME=".
	const row rows[] = {
		{ "defaults", {}, { "LC_ALL=C", home } },
		{ "added, overridden and removed",
				{ { "QK_OPT", "-1" }, { "LC_ALL", "POSIX" }, { "HOME", "" }, { "QK_OPT", "-2" } },
				{ "QK_OPT=-2", "LC_ALL=POSIX" } },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		run_spec launch;
		launch.program = "/usr/bin/env";
		launch.env = r.env;
		const run_result res = run(launch);
		std::set<std::string> want = base;
		for (const auto& e : r.extra)
			if (!e.empty())
				want.insert(e);
		// Sets are compared because the order in which env prints the variables does not matter.
		std::set<std::string> got;
		std::string line;
		for (char c : res.out) {
			if (c == '\n') {
				got.insert(line);
				line.clear();
			} else {
				line += c;
			}
		}
		// Text left over here would mean that the output did not end with a newline.
		EXPECT_EQ(line, "");
		EXPECT_EQ(got, want);
	}
}

TEST(Runner, PseudoTerminals)
{
	struct row {
		const char* name;
		input_kind in;
		bool out_pty;
		bool err_pty;
		const char* out;
		const char* err;
	};
	const row rows[] = {
		{ "none", input_kind::none_devnull, false, false, "-\n", "" },
		{ "stdin", input_kind::pty, false, false, "0\n", "" },
		{ "stdout", input_kind::none_devnull, true, false, "1\n", "" },
		{ "stderr", input_kind::none_devnull, false, true, "2\n", "err\n" },
		// One terminal for both: everything lands in err, in write order.
		{ "stdout and stderr", input_kind::none_devnull, true, true, "", "12\nerr\n" },
		{ "all three", input_kind::pty, true, true, "", "012\nerr\n" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		// The script starts with "-" and appends the number of each descriptor that is a terminal,
		// dropping the dash at the first hit: "-", "0", "01", "012" when all three are. The final
		// "exit 0" is needed because the test before it fails whenever stderr is not a terminal,
		// and that would become the exit status.
		run_spec launch = shell("s=-; for n in 0 1 2; do [ -t $n ] && s=${s#-}$n; done; echo $s;"
					"[ -t 2 ] && echo err >&2; exit 0");
		launch.stdin_kind = r.in;
		launch.stdout_pty = r.out_pty;
		launch.stderr_pty = r.err_pty;
		const run_result res = run(launch);
		EXPECT_EQ(res.exit_status, 0);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
	}
}

// The terminal is the controlling one, so /dev/tty reaches it; without a
// terminal the child has none and cannot reach the terminal of the test run.
TEST(Runner, ControllingTerminal)
{
	// The redirection goes past stdout and opens the controlling terminal by name. The text can
	// therefore turn up in err only if the pseudo-terminal given as stderr is also the controlling
	// terminal.
	run_spec launch = shell("echo via-tty > /dev/tty");
	launch.stderr_pty = true;
	run_result res = run(launch);
	EXPECT_EQ(res.exit_status, 0);
	EXPECT_EQ(res.err, "via-tty\n");

	// Now stderr is a plain pipe. Opening /dev/tty fails, and the shell's complaint about it is
	// what makes err non-empty.
	launch.stderr_pty = false;
	res = run(launch);
	EXPECT_NE(res.exit_status, 0);
	EXPECT_NE(res.err, "");
}

// Data still buffered when the slave side closes must not be lost to the EIO
// that ends the output; output post-processing must not alter bytes.
TEST(Runner, LargePseudoTerminalOutputArrivesWhole)
{
	qktest::scratch_dir dir;
	// Random data of this size contains many newline bytes. A terminal with its usual output
	// processing would turn each into "\r\n", and the comparison would fail.
	const std::string data = qktest::random_data(300000, 3);
	qktest::write_file(dir.file("data"), data);
	run_spec launch;
	launch.program = "/bin/cat";
	launch.stdin_kind = input_kind::file;
	launch.stdin_data = dir.file("data");
	launch.stdout_pty = true;
	const run_result res = run(launch);
	EXPECT_EQ(res.exit_status, 0) << "signal " << res.term_signal;
	EXPECT_TRUE(res.out == data) << "got " << res.out.size() << " bytes";
}

TEST(Runner, ClosedDescriptors)
{
	struct row {
		std::vector<int> close_fds;
		input_kind in;
		int exit_status; // one bit per closed descriptor
	};
	// The bits add up: with 0, 1 and 2 closed the script exits with 1 + 2 + 4 = 7. The kind
	// "closed" has the same effect as listing descriptor 0.
	const row rows[] = {
		{ {}, input_kind::none_devnull, 0 },
		{ { 0 }, input_kind::none_devnull, 1 },
		{ { 1 }, input_kind::none_devnull, 2 },
		{ { 2 }, input_kind::none_devnull, 4 },
		{ { 0, 1, 2 }, input_kind::bytes, 7 },
		{ {}, input_kind::closed, 1 },
		{ { 1 }, input_kind::pty, 2 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.close_fds) + " kind " + std::to_string(int(r.in)));
		// The result travels in the exit status because that still works when stdout and stderr
		// are both closed.
		run_spec launch = shell("s=0; [ -e /proc/self/fd/0 ] || s=$((s+1)); [ -e /proc/self/fd/1 ] || s=$((s+2));"
					"[ -e /proc/self/fd/2 ] || s=$((s+4)); exit $s");
		launch.close_fds = r.close_fds;
		launch.stdin_kind = r.in;
		EXPECT_EQ(run(launch).exit_status, r.exit_status);
	}
}

// Descriptor 100 is open without close-on-exec in the test process; ls sees
// only its standard descriptors and the directory it reads (3).
TEST(Runner, NoOtherDescriptorIsInherited)
{
	const int fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(fd, 0);
	// dup2 clears close-on-exec on the new descriptor, so 100 would be passed on unless the runner
	// closes it in the child.
	ASSERT_EQ(dup2(fd, 100), 100);
	close(fd);
	// Pipes and terminals are set up with different descriptors in the test process, so each way
	// is checked for leaks into the child.
	for (bool pty : { false, true }) {
		SCOPED_TRACE(pty ? "pty" : "pipes");
		run_spec launch;
		launch.program = "/bin/ls";
		launch.args = { "-1", "/proc/self/fd" };
		launch.stdin_kind = input_kind::bytes;
		launch.stdout_pty = pty;
		const run_result res = run(launch);
		EXPECT_EQ(res.out, "0\n1\n2\n3\n");
	}
	close(100);
}

TEST(Runner, SignalDispositions)
{
	// The test process ignores SIGHUP: the child must still get the default.
	signal_disposition hup(SIGHUP, SIG_IGN);
	struct row {
		std::vector<int> ignore;
		int exit_status;
		int term_signal;
		const char* out;
	};
	// An ignored signal stays ignored across exec, so without a reset the first row would print
	// "alive". The other rows ask for SIGHUP to be ignored, alone and in a list, and the shell
	// outlives its own kill.
	const row rows[] = {
		{ {}, -1, SIGHUP, "" },
		{ { SIGHUP }, 0, 0, "alive\n" },
		{ { SIGUSR1, SIGHUP }, 0, 0, "alive\n" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.ignore));
		run_spec launch = shell("kill -HUP $$; echo alive");
		launch.ignore_signals = r.ignore;
		const run_result res = run(launch);
		EXPECT_EQ(res.exit_status, r.exit_status);
		EXPECT_EQ(res.term_signal, r.term_signal);
		EXPECT_EQ(res.out, r.out);
	}
}

TEST(Runner, SendSignal)
{
	// Blocked in the test process: the child must start with an empty mask.
	signals_blocked blocked({ SIGTERM, SIGINT });
	struct row {
		const char* name;
		run_spec launch;
		int term_signal;
		// Least number of stdout bytes that must have been captured; 0 where the program prints
		// nothing.
		size_t min_out;
	};
	// The sleep is longer than the timeout, so a signal that never arrives shows up as timed_out
	// and not as a normal exit.
	run_spec sleeper;
	sleeper.program = "/bin/sleep";
	sleeper.args = { "30" };
	sleeper.timeout = 10;
	run_spec right_away = sleeper;
	right_away.send_signal = SIGTERM;
	run_spec delayed = sleeper;
	delayed.send_signal = SIGTERM;
	delayed.signal_after = 0.2;
	// yes writes without end, so only the signal or the timeout can stop it. Having at least
	// 100000 bytes in the result shows that the signal waited for the output.
	run_spec on_output;
	on_output.program = "/usr/bin/yes";
	on_output.send_signal = SIGINT;
	on_output.signal_after_output = 100000;
	on_output.timeout = 10;
	const row rows[] = {
		{ "right away", right_away, SIGTERM, 0 },
		{ "after a delay", delayed, SIGTERM, 0 },
		{ "after output", on_output, SIGINT, 100000 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		const run_result res = run(r.launch);
		EXPECT_FALSE(res.timed_out);
		EXPECT_EQ(res.exit_status, -1);
		EXPECT_EQ(res.term_signal, r.term_signal);
		EXPECT_GE(res.out.size(), r.min_out);
	}
}

TEST(Runner, Timeout)
{
	run_spec launch;
	launch.program = "/bin/sleep";
	launch.args = { "30" };
	launch.timeout = 0.3;
	const run_result res = run(launch);
	EXPECT_TRUE(res.timed_out);
	EXPECT_EQ(res.exit_status, -1);
	// A timeout is reported by timed_out together with the SIGKILL that ended the child, so
	// timed_out is what tells it from a kill by someone else.
	EXPECT_EQ(res.term_signal, SIGKILL);
}

// A background grandchild keeps stdout open after the shell has exited; the
// run must end with the shell, not wait for the grandchild or the timeout.
TEST(Runner, GrandchildHoldingTheOutputDoesNotStallTheRun)
{
	// The background sleep inherits the shell's stdout, and "$!" prints its process ID so that the
	// test can end it.
	run_spec launch = shell("sleep 30 & echo $!");
	launch.timeout = 10;
	const run_result res = run(launch);
	EXPECT_FALSE(res.timed_out);
	EXPECT_EQ(res.exit_status, 0);
	const int grandchild = std::atoi(res.out.c_str());
	// atoi gives 0 for text that is not a number, and kill with 0 would hit the test's own process
	// group. This check has to come before the kill.
	ASSERT_GT(grandchild, 1) << res.out;
	kill(grandchild, SIGKILL);
}

TEST(Runner, StdoutToFile)
{
	qktest::scratch_dir dir;
	for (bool append : { false, true }) {
		SCOPED_TRACE(append ? "append" : "truncate");
		const std::string path = dir.file("out");
		// Both rounds use the same path, so the old content is written again each time.
		qktest::write_file(path, "old\n");
		run_spec launch = shell("echo new; echo diag >&2");
		launch.stdout_path = path;
		launch.stdout_append = append;
		const run_result res = run(launch);
		EXPECT_EQ(res.exit_status, 0);
		// Output sent to a file is not captured as well, while stderr still is.
		EXPECT_EQ(res.out, "");
		EXPECT_EQ(res.err, "diag\n");
		EXPECT_EQ(qktest::read_file(path), append ? "old\nnew\n" : "new\n");
	}
	run_spec launch = shell("echo created");
	launch.stdout_path = dir.file("fresh");
	// Appending must also create a file that does not exist yet.
	launch.stdout_append = true;
	run(launch);
	EXPECT_EQ(qktest::read_file(dir.file("fresh")), "created\n");
}

TEST(Runner, StdoutWithoutReader)
{
	// The test process ignoring SIGPIPE must not spare the child.
	signal_disposition pipe_ignored(SIGPIPE, SIG_IGN);
	run_spec launch;
	launch.program = "/usr/bin/yes";
	launch.stdout_closed_reader = true;
	launch.timeout = 20;
	run_result res = run(launch);
	EXPECT_EQ(res.term_signal, SIGPIPE);
	EXPECT_EQ(res.exit_status, -1);

	// With SIGPIPE ignored the write fails with EPIPE instead of killing the program, so yes
	// reports the error and exits with 1.
	launch.ignore_signals = { SIGPIPE };
	res = run(launch);
	EXPECT_EQ(res.term_signal, 0);
	EXPECT_EQ(res.exit_status, 1);
	EXPECT_NE(res.err.find("Broken pipe"), std::string::npos) << res.err;
}

TEST(Runner, WorkingDirectoryAndSetupErrors)
{
	qktest::scratch_dir dir;
	run_spec launch;
	launch.program = "/bin/pwd";
	launch.cwd = dir.path;
	EXPECT_EQ(run(launch).out, dir.path + "\n");

	// From here on each step repairs the field that was wrong before it breaks the next one, so
	// that each exception has a single cause. A failed setup throws and does not appear as an exit
	// status of the child.
	launch.cwd = dir.file("missing");
	EXPECT_THROW(run(launch), std::runtime_error);
	launch.cwd.clear();
	launch.program = dir.file("no-such-program");
	EXPECT_THROW(run(launch), std::runtime_error);
	launch.program = "/bin/cat";
	launch.stdin_kind = input_kind::file;
	launch.stdin_data = dir.file("no-such-input");
	EXPECT_THROW(run(launch), std::runtime_error);
	launch.stdin_kind = input_kind::none_devnull;
	// A terminal and a file cannot both be stdout. This is a contradictory spec rather than a
	// failed system call, hence the different exception type.
	launch.stdout_pty = true;
	launch.stdout_path = dir.file("out");
	EXPECT_THROW(run(launch), std::invalid_argument);
}

// Many runs of every kind, some failing, leave no descriptor open and no
// child behind in the test process.
TEST(Runner, NoLeakedDescriptorsOrChildren)
{
	const size_t fds_before = count_open_fds();
	for (int i = 0; i < 20; ++i) {
		run_spec launch = shell("echo x; echo y >&2");
		// The remainders mix the kinds. Run 0 has bytes as input, terminals for both outputs and a
		// changed argv0; run 1 has a terminal as input, pipes for both outputs and the plain
		// argv0.
		launch.stdin_kind = i % 2 != 0 ? input_kind::pty : input_kind::bytes;
		launch.stdin_data = "data";
		launch.stdout_pty = i % 3 == 0;
		launch.stderr_pty = i % 4 == 0;
		launch.argv0 = i % 5 == 0 ? "unqk" : "";
		run(launch);
		run_spec sleeper;
		sleeper.program = "/bin/sleep";
		sleeper.args = { "10" };
		sleeper.stdin_kind = input_kind::pipe_open;
		sleeper.timeout = 0.05;
		// The short limit forces the path where the runner kills the child, and the missing
		// program below forces the path where the start fails. Both have to clean up as thoroughly
		// as a normal run.
		EXPECT_TRUE(run(sleeper).timed_out);
		sleeper.program = "/nonexistent/program";
		EXPECT_THROW(run(sleeper), std::runtime_error);
	}
	EXPECT_EQ(count_open_fds(), fds_before);
	// Cleared so that an ECHILD left over from an earlier call cannot satisfy the check below.
	errno = 0;
	// waitpid returns 0 if a child is still running and a process ID if one was not reaped. Only
	// -1 with ECHILD means that there are no children at all.
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}

TEST(LinesMatch, Patterns)
{
	struct row {
		const char* pattern;
		const char* text;
		bool match;
	};
	// A pattern line of exactly "..." stands for any number of lines, also none; "....", and "..."
	// after a space, are ordinary text. In "a, ..., b, ..., c" against "a 1 b 2 3 c" the first gap
	// takes 1 and the second takes 2 and 3, while "a 1 c" fails for want of b. A missing final
	// newline counts as a difference unless a last "..." without newline takes the rest.
	const row rows[] = {
		{ "", "", true },
		{ "a\n", "a\n", true },
		{ "a\n", "a", false },
		{ "a", "a\n", false },
		{ "a\n", "b\n", false },
		{ "a\n", "a\nb\n", false },
		{ "...\n", "", true },
		{ "...\n", "a\nb\n", true },
		{ "...", "anything\nat all", true },
		{ "qk: f: error\n...\n", "qk: f: error\n", true },
		{ "qk: f: error\n...\n", "qk: f: error\nmore\nlines\n", true },
		{ "...\nlast\n", "x\ny\nlast\n", true },
		{ "...\nlast\n", "x\nlast\ny\n", false },
		{ "a\n...\nb\n...\nc\n", "a\nb\nc\n", true },
		{ "a\n...\nb\n...\nc\n", "a\n1\nb\n2\n3\nc\n", true },
		{ "a\n...\nb\n...\nc\n", "a\n1\nc\n", false },
		{ "....\n", "x\n", false },
		{ " ...\n", "x\n", false },
		{ "...\n", "...\n", true },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::PrintToString(std::string(r.pattern)) + " vs " + testing::PrintToString(std::string(r.text)));
		EXPECT_EQ(qktest::lines_match(r.pattern, r.text), r.match);
	}
}

// The case checker passes what matches and reports each kind of mismatch,
// with the case, as one failure.
TEST(Cases, CheckerPassesMatchesAndReportsMismatches)
{
	using qktest::absent;
	using qktest::check_case;
	using qktest::content;
	using qktest::expectation;
	using qktest::glob;
	qktest::scratch_dir dir;
	qktest::write_file(dir.file("kept"), "kept\n");
	// The script writes "made" by a relative name and sets no cwd of its own, so the file is found
	// only if check_case runs it inside dir.
	const run_spec script = shell("printf 'a\\nb\\n'; printf 'oops\\n' >&2; printf new > made; exit 3");

	check_case(script, { 3, glob("a\n...\n"), "oops\n", { { "made", "new" }, { "kept", "kept\n" }, { "gone", absent() } } },
			&dir);
	check_case(shell("true"), { 0 });

	// Built outside the table because the signal is set as a field after construction.
	expectation killed(0, glob("..."), "oops\n");
	killed.signal = SIGTERM;
	struct mismatch {
		const char* name;
		expectation want;
		// Text that the failure message must contain.
		const char* shown;
	};
	// Each row differs from what the script does in one respect, so the message can be tied to
	// that check. The last row expects stdout to be a container holding "a\nb\n", but the script
	// prints those lines as plain text, so decoding fails.
	const mismatch rows[] = {
		{ "no stderr expectation", { 3, glob("...") }, "stderr is \"oops\\n\"\n  expected \"\"" },
		{ "pattern", { 3, glob("a\n...\nc\n"), "oops\n" }, "expected lines matching \"a\\n...\\nc\\n\"" },
		{ "status", { 0, glob("..."), "oops\n" }, "exit status 3, expected exit status 0" },
		{ "signal", killed, "exit status 3, expected signal 15" },
		{ "file contents", { 3, glob("..."), "oops\n", { { "made", "old" } } }, "file \"made\" is \"new\"" },
		{ "file present", { 3, glob("..."), "oops\n", { { "made", absent() } } }, "expected no file" },
		{ "file missing", { 3, glob("..."), "oops\n", { { "other", "x" } } }, "file \"other\" is missing" },
		{ "decoded", { 3, qktest::qk_of("a\nb\n"), "oops\n" }, "stdout cannot be decoded" },
	};
	for (const mismatch& m : rows) {
		SCOPED_TRACE(m.name);
		// The macro accepts exactly one non-fatal failure and looks for one piece of text, so the
		// case runs a second time to check that the command is shown too. The script can be
		// repeated because it overwrites "made".
		EXPECT_NONFATAL_FAILURE(check_case(script, m.want, &dir), m.shown);
		EXPECT_NONFATAL_FAILURE(check_case(script, m.want, &dir), "case: \"/bin/sh\" \"-c\"");
	}
}

TEST(Cases, KeepsTheScratchDirectoryOfAFailingCaseOnRequest)
{
	using qktest::check_case;
	// The cast gives all elements the same type, which the braced list needs. The null pointer
	// makes env_set remove the variable.
	for (const char* keep : { "1", "0", static_cast<const char*>(nullptr) }) {
		SCOPED_TRACE(keep != nullptr ? keep : "unset");
		// Declared outside the inner scope so that the setting still holds when the scratch
		// directory is destroyed.
		env_set setting("QK_TEST_KEEP", keep);
		const bool kept = keep != nullptr && std::string(keep) == "1";
		std::string path;
		{
			qktest::scratch_dir dir;
			path = dir.path;
			check_case(shell("true"), { 0 }, &dir);
			EXPECT_NONFATAL_FAILURE(check_case(shell("exit 1"), { 0 }, &dir),
					kept ? "scratch directory kept: " + path : "exit status 1");
		}
		EXPECT_EQ(qktest::file_exists(path), kept);
		if (kept) {
			// A kept directory is no longer removed by its destructor, so the test deletes it
			// here.
			EXPECT_EQ(run(shell("rm -r '" + path + "'")).exit_status, 0);
		}
	}
}

// The runner looks at a path when it sends its signal, and can wait for a
// file to grow before sending it.
TEST(Cases, StateAtTheSignal)
{
	using qktest::check_case;
	using qktest::expectation;
	qktest::scratch_dir dir;
	// printf writes the 5 bytes that the probe waits for. exec then replaces the shell with sleep,
	// so the signal reaches the process that is waiting and no sleep is left behind.
	run_spec grows = shell("printf 12345 > f; exec sleep 10");
	grows.send_signal = SIGTERM;
	grows.probe_path = dir.file("f");
	grows.signal_after_probe_size = 5;
	expectation want = expectation::killed_by(SIGTERM, "", { { "f", "12345" } });
	want.existed_at_signal = "f";
	check_case(grows, want, &dir);

	run_spec never = shell("exec sleep 10");
	never.send_signal = SIGTERM;
	never.signal_after = 0.05;
	// The rest of want stays valid: "f" is still in dir from the first run and the signal is the
	// same, so the missing path is the only mismatch.
	want.existed_at_signal = "never-made";
	EXPECT_NONFATAL_FAILURE(check_case(never, want, &dir), "never-made did not exist when the signal was sent");

	run_spec unsent = shell("true");
	// The expectation becomes a normal exit without files, which "true" meets. Only the path to be
	// checked at the signal remains, and no signal was asked for.
	want.signal = 0;
	want.status = 0;
	want.files.clear();
	EXPECT_NONFATAL_FAILURE(check_case(unsent, want, &dir), "the signal was never sent");
	// A size to wait for is rejected when the spec names neither a path to probe nor a signal to
	// send.
	EXPECT_THROW(
			{
				run_spec bad = shell("true");
				bad.signal_after_probe_size = 1;
				run(bad);
			},
			std::invalid_argument);
}

TEST(Files, ScratchDirAndFileHelpers)
{
	std::string path;
	{
		qktest::scratch_dir dir;
		path = dir.path;
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode));

		// This umask would reduce 0664 to 0600 at creation, so finding 0664 shows that write_file
		// sets the mode itself.
		const mode_t old_umask = umask(077);
		qktest::write_file(dir.file("f"), std::string("a\0b", 3), 0664);
		umask(old_umask);
		ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0664u);
		EXPECT_EQ(qktest::read_file(dir.file("f")), std::string("a\0b", 3));
		// Writing to an existing file must replace both its content and its mode.
		qktest::write_file(dir.file("f"), "", 0600);
		ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		EXPECT_EQ(st.st_size, 0);

		// A missing file reads as empty, so file_exists is needed to tell the two apart.
		EXPECT_EQ(qktest::read_file(dir.file("missing")), "");
		EXPECT_FALSE(qktest::file_exists(dir.file("missing")));
		// The link has no target, yet it counts as existing: file_exists looks at the name itself
		// and does not follow it.
		ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
		EXPECT_TRUE(qktest::file_exists(dir.file("dangling")));
		EXPECT_THROW(qktest::write_file(dir.file("no/such/dir"), "x"), std::runtime_error);

		// Locked-up subdirectories must not survive the destructor.
		ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
		ASSERT_EQ(mkdir(dir.file("sub/deeper").c_str(), 0700), 0);
		qktest::write_file(dir.file("sub/deeper/file"), "x", 0);
		// An ordinary user cannot list a directory with mode 0 or remove entries from one with
		// mode 0500, so the destructor has to restore permissions on its way down. The file inside
		// must be made before its directory is locked.
		ASSERT_EQ(chmod(dir.file("sub/deeper").c_str(), 0), 0);
		ASSERT_EQ(chmod(dir.file("sub").c_str(), 0500), 0);
	}
	EXPECT_FALSE(qktest::file_exists(path));
}

TEST(Fixtures, DataIsDeterministicAndShaped)
{
	EXPECT_EQ(qktest::text_data(5000, 4), qktest::text_data(5000, 4));
	EXPECT_NE(qktest::text_data(5000, 4), qktest::text_data(5000, 5));
	EXPECT_EQ(qktest::random_data(5000, 4), qktest::random_data(5000, 4));
	EXPECT_NE(qktest::random_data(5000, 4), qktest::random_data(5000, 5));
	EXPECT_NE(qktest::random_data(5000, 0), qktest::random_data(5000, 1));
	for (size_t size : { 0, 1, 7, 1000 }) {
		EXPECT_EQ(qktest::text_data(size).size(), size);
		EXPECT_EQ(qktest::random_data(size).size(), size);
	}

	const std::string text = qktest::text_data(200000);
	EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 0);
	EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 1000);
	// Text has to shrink below 50000 bytes here and the noise below must not shrink at all, so
	// tests can pick the kind of data they need.
	EXPECT_LT(qktest::qk_compress(text).size(), text.size() / 4);
	const std::string noise = qktest::random_data(200000);
	EXPECT_GE(qktest::qk_compress(noise).size(), noise.size());
}

TEST(Fixtures, RoundTripAllFormats)
{
	lzma_options_lzma opt;
	// lzma_lzma_preset returns true on failure. The filter chain only points to opt, so opt must
	// live as long as the chain is used.
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	const lzma_filter lzma2_chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	const std::string inputs[] = { "", "x", qktest::text_data(300000, 2), qktest::random_data(100000, 2) };
	for (const std::string& data : inputs) {
		SCOPED_TRACE("size " + std::to_string(data.size()));
		std::string out;
		const std::string qk = qktest::qk_compress(data);
		EXPECT_TRUE(qktest::qk_decompress(qk, &out));
		EXPECT_TRUE(out == data);
		// Each decoder must refuse the other's format. out is reused throughout, so the later
		// comparisons also show that a successful call replaces what was in it.
		EXPECT_FALSE(qktest::alone_decompress(qk, &out));

		const std::string alone = qktest::alone_compress(data);
		EXPECT_TRUE(qktest::alone_decompress(alone, &out));
		EXPECT_TRUE(out == data);
		EXPECT_FALSE(qktest::qk_decompress(alone, &out));

		// Raw data has no header that describes its filters, so the decoder must be given the same
		// chain as the encoder.
		const std::string raw = qktest::raw_compress(data, lzma2_chain);
		EXPECT_TRUE(qktest::raw_decompress(raw, lzma2_chain, &out));
		EXPECT_TRUE(out == data);
	}
}

TEST(Fixtures, EncoderSettingsReachTheOutput)
{
	// The stream flags after the six magic bytes carry the check ID.
	for (lzma_check check : { LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256 }) {
		SCOPED_TRACE(int(check));
		const std::string qk = qktest::qk_compress("abc", check, 0);
		ASSERT_GT(qk.size(), 12u);
		// The literal is split because "\xfd7" would be read as one longer hex escape, and the
		// length is given because the last magic byte is a NUL.
		EXPECT_EQ(qk.substr(0, 6), std::string("\xfd"
						       "7zXZ\0",
							   6));
		EXPECT_EQ(qk[6], 0);
		EXPECT_EQ(qk[7], char(check));
	}
	// Legacy header: properties byte (lc 3, lp 0, pb 2), dictionary size of
	// the preset, then an unknown uncompressed size.
	struct row {
		uint32_t preset;
		uint32_t dict;
	};
	for (const row r : { row { 1, 1u << 20 }, row { 6, 8u << 20 } }) {
		SCOPED_TRACE(r.preset);
		const std::string alone = qktest::alone_compress("abc", r.preset);
		ASSERT_GE(alone.size(), 13u);
		// The properties byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93, which is
		// 0x5d.
		EXPECT_EQ(uint8_t(alone[0]), 0x5d);
		uint32_t dict = 0;
		// The size is little-endian in bytes 1 to 4, so the loop starts with the highest. For 1
		// MiB the bytes are 00 00 10 00, and dict goes from 0 to 0x10, 0x1000 and 0x100000.
		for (int i = 4; i >= 1; --i)
			dict = dict << 8 | uint8_t(alone[i]);
		EXPECT_EQ(dict, r.dict);
		EXPECT_EQ(alone.substr(5, 8), std::string(8, '\xff'));
	}
}

// liblzma's own reading of a file, which the list tests compare with.
TEST(Fixtures, LiblzmaFileIndex)
{
	// Padding between streams must be a multiple of four zero bytes. The uncompressed total is 5 +
	// 6 = 11, and the file size includes the padding.
	const std::string two = qktest::qk_compress("first") + std::string(4, '\0') + qktest::qk_compress("second");
	lzma_index* index = qktest::liblzma_file_index(two);
	ASSERT_NE(index, nullptr);
	EXPECT_EQ(lzma_index_stream_count(index), 2u);
	EXPECT_EQ(lzma_index_uncompressed_size(index), 11u);
	EXPECT_EQ(lzma_index_file_size(index), two.size());
	// The index belongs to the caller and must be freed; the null allocator stands for the default
	// one.
	lzma_index_end(index, nullptr);
	EXPECT_EQ(qktest::liblzma_file_index(two.substr(0, two.size() - 1)), nullptr);
	EXPECT_EQ(qktest::liblzma_file_index("not a container at all"), nullptr);
	EXPECT_EQ(qktest::liblzma_file_index(two, 1), nullptr);
}

TEST(Fixtures, DecodersRejectDamage)
{
	const std::string data = qktest::text_data(50000, 9);
	std::string out;

	const std::string one = qktest::qk_compress(data, LZMA_CHECK_CRC32);
	const std::string two = qktest::qk_compress("tail", LZMA_CHECK_SHA256);
	EXPECT_TRUE(qktest::qk_decompress(one + std::string(4, '\0') + two, &out));
	EXPECT_TRUE(out == data + "tail");
	// "junk" has a length that padding could have, so it is its content that must be refused.
	EXPECT_FALSE(qktest::qk_decompress(one + "junk", &out));
	EXPECT_FALSE(qktest::qk_decompress(one.substr(0, one.size() - 1), &out));
	EXPECT_FALSE(qktest::qk_decompress("", &out));
	// A damaged check value (the 4 bytes before the index) must be caught.
	lzma_stream_flags footer;
	ASSERT_EQ(lzma_stream_footer_decode(&footer, reinterpret_cast<const uint8_t*>(one.data() + one.size() - 12)),
			LZMA_OK);
	std::string bad_check = one;
	// The footer is the last 12 bytes and backward_size gives the length of the index before it.
	// The check ends the block just ahead of the index, so 4 more bytes back is the start of the
	// CRC32. The 4 holds only for this check type.
	const size_t check_pos = one.size() - 12 - footer.backward_size - 4;
	bad_check[check_pos] = char(bad_check[check_pos] ^ 1);
	EXPECT_FALSE(qktest::qk_decompress(bad_check, &out));

	const std::string alone = qktest::alone_compress(data);
	EXPECT_FALSE(qktest::alone_decompress(alone + "junk", &out));
	EXPECT_FALSE(qktest::alone_decompress(alone.substr(0, alone.size() / 2), &out));
	EXPECT_FALSE(qktest::alone_decompress("", &out));

	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	const lzma_filter chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	const std::string raw = qktest::raw_compress(data, chain);
	EXPECT_FALSE(qktest::raw_decompress(raw + "junk", chain, &out));
	// LZMA2 data ends with a marker byte, so cutting off one byte removes the marker and the
	// decoder cannot see a proper end.
	EXPECT_FALSE(qktest::raw_decompress(raw.substr(0, raw.size() - 1), chain, &out));
}

} // namespace
