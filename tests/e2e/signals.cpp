// Interrupts: the current file is abandoned cleanly, nothing else is
// started, and the process dies of the signal it got.

#include <csignal>
#include <gtest/gtest.h>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

// Large and incompressible enough that compressing it takes seconds, so the
// signal always lands in the middle of the work.
const std::string& big_input()
{
	static const std::string data = qktest::random_data(32 << 20, 11);
	return data;
}

} // namespace

TEST(Signals, InterruptDuringCompressionRemovesThePartialOutput)
{
	for (int sig : { SIGINT, SIGTERM, SIGHUP }) {
		SCOPED_TRACE(strsignal(sig));
		scratch_dir dir;
		write_file(dir.file("big"), big_input());
		write_file(dir.file("next"), "next file\n");

		run_spec launch = qk_spec({ "big", "next" }, dir.path);
		launch.send_signal = sig;
		launch.signal_after = 0.5;
		const run_result r = run(launch);
		EXPECT_EQ(r.term_signal, sig);
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(file_exists(dir.file("big.qk")));
		EXPECT_EQ(read_file(dir.file("big")), big_input());
		// No further file is started.
		EXPECT_FALSE(file_exists(dir.file("next.qk")));
		EXPECT_TRUE(file_exists(dir.file("next")));
	}
}

TEST(Signals, InterruptWhileWaitingForInput)
{
	run_spec launch = qk_spec({ "-c" });
	launch.stdin_kind = input_kind::pipe_open;
	launch.send_signal = SIGINT;
	launch.signal_after = 0.3;
	const run_result r = run(launch);
	EXPECT_EQ(r.term_signal, SIGINT);
	EXPECT_EQ(r.err, "");
}

TEST(Signals, SignalIgnoredAtStartStaysIgnored)
{
	run_spec launch = qk_spec({ "-c" });
	launch.stdin_kind = input_kind::pipe_open;
	launch.ignore_signals = { SIGHUP };
	launch.send_signal = SIGHUP;
	launch.signal_after = 0.3;
	launch.timeout = 2;
	const run_result r = run(launch);
	// Still waiting for input when the runner gives up on it.
	EXPECT_TRUE(r.timed_out);
	EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(Signals, ClosedPipeEndsTheRunBySigpipe)
{
	scratch_dir dir;
	write_file(dir.file("big"), big_input().substr(0, 4 << 20));
	run_spec launch = qk_spec({ "-c", "-0", "big" }, dir.path);
	launch.stdout_closed_reader = true;
	const run_result r = run(launch);
	EXPECT_EQ(r.term_signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(file_exists(dir.file("big")));
}

// With SIGPIPE ignored no signal ends the run, so the failed write must be
// reported, or the run would end with success.
TEST(Signals, ClosedPipeWithSigpipeIgnoredIsAWriteError)
{
	scratch_dir dir;
	write_file(dir.file("a"), text_data(100000, 2));
	write_file(dir.file("b"), text_data(100000, 3));
	run_spec launch = qk_spec({ "-c", "a", "b" }, dir.path);
	launch.stdout_closed_reader = true;
	launch.ignore_signals = { SIGPIPE };
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdout): Write error: Broken pipe\n"
			"qk: (stdout): Write error: Broken pipe\n");
}
