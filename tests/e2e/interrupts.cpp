// SPDX-License-Identifier: MIT
// Termination signals at random moments of runs over many files: the process
// dies of the signal, and every file is either completed (valid output, no
// source) or untouched (source intact, no output), never anything between.

#include <dirent.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

std::set<std::string> dir_entries(const std::string& path)
{
	std::set<std::string> names;
	DIR* d = opendir(path.c_str());
	if (d == nullptr)
		return names;
	while (const dirent* e = readdir(d)) {
		const std::string name = e->d_name;
		if (name != "." && name != "..")
			names.insert(name);
	}
	closedir(d);
	return names;
}

/// The seed comes from QK_TEST_SEED when set, so that a failing sequence
/// can be replayed.
uint32_t test_seed()
{
	const char* text = getenv("QK_TEST_SEED");
	return text != nullptr ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : 20240611;
}

struct interrupt_job {
	bool decompress;
	std::vector<std::string> plain;

	std::string src(size_t i) const
	{
		const std::string base = "f" + std::to_string(i);
		return decompress ? base + ".qk" : base;
	}
	std::string dest(size_t i) const
	{
		const std::string base = "f" + std::to_string(i);
		return decompress ? base : base + ".qk";
	}
};

interrupt_job make_job(bool decompress, std::mt19937* rng)
{
	interrupt_job job { decompress, {} };
	for (uint32_t i = 0; i < 24; ++i) {
		const size_t size = std::uniform_int_distribution<size_t>(0, 96 << 10)(*rng);
		job.plain.push_back(i % 2 == 0 ? text_data(size, i) : qktest::random_data(size, i));
	}
	return job;
}

run_spec prepare(const interrupt_job& job, const scratch_dir& dir, std::vector<std::string>* packed)
{
	std::vector<std::string> args = { job.decompress ? "-d" : "-1" };
	for (size_t i = 0; i < job.plain.size(); ++i) {
		write_file(dir.file(job.src(i)), job.decompress ? (*packed)[i] : job.plain[i]);
		args.push_back(job.src(i));
	}
	return qk_spec(args, dir.path);
}

/// Checks that each file is completed or untouched, the completed ones
/// before all others since no file is started after the signal; returns how
/// many were completed.
size_t check_files(const interrupt_job& job, const scratch_dir& dir, const std::vector<std::string>& packed)
{
	std::set<std::string> expected_names;
	size_t completed = 0;
	for (size_t i = 0; i < job.plain.size(); ++i) {
		SCOPED_TRACE(job.src(i));
		const bool has_src = file_exists(dir.file(job.src(i)));
		const bool has_dest = file_exists(dir.file(job.dest(i)));
		EXPECT_NE(has_src, has_dest) << "the file is neither completed nor untouched";
		if (has_src) {
			expected_names.insert(job.src(i));
			EXPECT_TRUE(read_file(dir.file(job.src(i))) == (job.decompress ? packed[i] : job.plain[i]))
					<< "source changed";
		}
		if (has_dest) {
			expected_names.insert(job.dest(i));
			EXPECT_EQ(completed, i) << "completed after a file that was not";
			++completed;
			const std::string out = read_file(dir.file(job.dest(i)));
			std::string decoded;
			if (job.decompress)
				decoded = out;
			else
				EXPECT_TRUE(qk_decompress(out, &decoded));
			EXPECT_TRUE(decoded == job.plain[i]) << "output does not match the source";
		}
	}
	// Nothing else: no partial or temporary file.
	EXPECT_EQ(dir_entries(dir.path), expected_names);
	return completed;
}

void interrupt_runs(bool decompress)
{
	const uint32_t seed = test_seed() + (decompress ? 1 : 0);
	SCOPED_TRACE("QK_TEST_SEED=" + std::to_string(test_seed()));
	std::mt19937 rng(seed);
	const interrupt_job job = make_job(decompress, &rng);
	std::vector<std::string> packed;
	for (const std::string& p : job.plain)
		packed.push_back(qk_compress(p, LZMA_CHECK_CRC64, 1));

	// The delays cover a clean run of this very build.
	double clean_seconds;
	{
		scratch_dir dir;
		const run_spec launch = prepare(job, dir, &packed);
		const auto start = std::chrono::steady_clock::now();
		const run_result r = run(launch);
		clean_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		ASSERT_EQ(r.exit_status, 0) << r.err;
		ASSERT_EQ(r.err, "");
		ASSERT_EQ(check_files(job, dir, packed), job.plain.size());
	}

	const int sigs[] = { SIGINT, SIGTERM, SIGHUP };
	const int max_runs = 24;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
	int runs = 0;
	int killed = 0;
	int partly_done = 0;
	// Runs go on past max_runs (up to the deadline) until at least one was
	// stopped after some files, so that a loaded machine cannot make the
	// test prove nothing.
	for (; (runs < max_runs || partly_done == 0) && std::chrono::steady_clock::now() < deadline;
			++runs) {
		const int sig = sigs[runs % 3];
		const double delay = std::uniform_real_distribution<double>(0, 0.9 * clean_seconds)(rng);
		SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delay) + " s");
		scratch_dir dir;
		run_spec launch = prepare(job, dir, &packed);
		launch.send_signal = sig;
		launch.signal_after = delay;
		const run_result r = run(launch);
		// Whatever the moment, nothing is said: the signal ends the run
		// without a message.
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(r.timed_out);
		const size_t completed = check_files(job, dir, packed);
		if (r.term_signal != 0) {
			EXPECT_EQ(r.term_signal, sig);
			++killed;
			if (completed > 0)
				++partly_done;
		} else {
			// The signal came after the end: a complete, normal run.
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(completed, job.plain.size());
		}
		if (::testing::Test::HasFailure())
			break;
	}
	::testing::Test::RecordProperty("interrupt_runs", runs);
	::testing::Test::RecordProperty("killed", killed);
	::testing::Test::RecordProperty("killed_after_some_files", partly_done);
	// Some signal must have landed inside a run after a file or more, or
	// the test proves little. How many did depends on the machine's load.
	EXPECT_GE(killed, 1);
	EXPECT_GE(partly_done, 1);
}

} // namespace

TEST(Interrupts, CompressionStoppedAtRandomMoments)
{
	interrupt_runs(false);
}

TEST(Interrupts, DecompressionStoppedAtRandomMoments)
{
	interrupt_runs(true);
}
