// SPDX-License-Identifier: MIT
// Interrupts: the current file is abandoned cleanly, nothing else is
// started, and the process dies of the signal it got.

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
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

		// The signal comes once the output has data in it (before its
		// second write); the output, which had no name yet, is gone
		// without a trace, also where it had a hidden one.
		for (bool hidden : { false, true }) {
			SCOPED_TRACE(hidden ? "hidden name" : "no name");
			run_spec launch = qk_case({ "big", "next" });
			std::vector<std::pair<std::string, std::string>> faults = { { "QK_FAULT_AT", "write" },
				{ "QK_FAULT_AT_N", "2" }, { "QK_FAULT_SIGNAL", std::to_string(sig) } };
			if (hidden)
				faults.emplace_back("QK_FAULT_NO_TMPFILE", "1");
			inject_faults(&launch, faults);
			check_case(launch,
					expectation::killed_by(sig, "",
							{ { "big.qk", absent() }, { "big", big_input() },
									// No further file is started.
									{ "next.qk", absent() }, { "next", "next file\n" } }),
					&dir);
			EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string> { "big", "next" }));
		}
	}
}

TEST(Signals, InterruptWhileWaitingForInput)
{
	run_spec launch = qk_case({ "-c" });
	launch.stdin_kind = input_kind::pipe_open;
	launch.send_signal = SIGINT;
	launch.signal_after = 0.3;
	check_case(launch, expectation::killed_by(SIGINT));
}

TEST(Signals, SignalIgnoredAtStartStaysIgnored)
{
	run_spec launch = qk_case({ "-c" });
	launch.stdin_kind = input_kind::pipe_open;
	launch.ignore_signals = { SIGHUP };
	launch.send_signal = SIGHUP;
	launch.signal_after = 0.3;
	launch.timeout = 2;
	// Still waiting for input when the runner gives up on it.
	expectation want = expectation::killed_by(SIGKILL);
	want.timed_out = true;
	check_case(launch, want);
}

TEST(Signals, ClosedPipeEndsTheRunBySigpipe)
{
	scratch_dir dir;
	write_file(dir.file("big"), big_input().substr(0, 4 << 20));
	run_spec launch = qk_case({ "-c", "-0", "big" });
	launch.stdout_closed_reader = true;
	check_case(launch, expectation::killed_by(SIGPIPE, "", { { "big", big_input().substr(0, 4 << 20) } }), &dir);
}

// With SIGPIPE ignored no signal ends the run, so the failed write must be
// reported, or the run would end with success.
TEST(Signals, ClosedPipeWithSigpipeIgnoredIsAWriteError)
{
	scratch_dir dir;
	write_file(dir.file("a"), text_data(100000, 2));
	write_file(dir.file("b"), text_data(100000, 3));
	run_spec launch = qk_case({ "-c", "a", "b" });
	launch.stdout_closed_reader = true;
	launch.ignore_signals = { SIGPIPE };
	check_case(launch,
			{ 1, "", "qk: (stdout): Write error: Broken pipe\nqk: (stdout): Write error: Broken pipe\n",
					{ { "a", text_data(100000, 2) }, { "b", text_data(100000, 3) } } },
			&dir);
}

// A reader that stops reading leaves qk blocked in a write that has already
// moved part of its buffer into the pipe: the interrupted call then returns
// that part, not EINTR, and the signal must still end the run.
TEST(Signals, InterruptWhileTheReaderOfStandardOutputStalls)
{
	const std::string data = text_data(8 << 20, 5);
	const std::vector<std::vector<std::string>> runs = {
		{ "-dc", "in.qk" },
		{ "-dc", "-T2", "in.qk" },
		{ "-c", "-0", "in" },
	};
	for (const auto& args : runs) {
		SCOPED_TRACE(args[0] + " " + args[1]);
		scratch_dir dir;
		write_file(dir.file("in"), data);
		write_file(dir.file("in.qk"), qk_compress(data, LZMA_CHECK_CRC64, 0));
		const std::string fifo = dir.file("out");
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		// Held open and never read: the pipe fills and stays full.
		const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(reader, 0);

		run_spec launch = qk_case(args);
		launch.stdout_path = fifo;
		launch.send_signal = SIGINT;
		launch.signal_after = 0.5;
		launch.timeout = 5;
		check_case(launch, expectation::killed_by(SIGINT), &dir);
		close(reader);
	}
}
