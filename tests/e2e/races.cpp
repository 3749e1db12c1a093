// SPDX-License-Identifier: MIT
// Another process deletes the source, or renames another file over it, at
// any moment between the end of reading and the removal: whatever the
// moment, a complete copy of the data is left, and no file that qk did not
// read is ever removed.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

/// The names in `dir` that qk gives to a file it is about to remove.
std::vector<std::string> leftover_names(const std::string& dir)
{
	std::vector<std::string> names;
	DIR* d = opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (const dirent* e = readdir(d))
		if (std::string(e->d_name).compare(0, 7, ".qk-rm-") == 0)
			names.push_back(e->d_name);
	closedir(d);
	return names;
}

struct race_run {
	bool decompress;
	bool no_sync;
};

std::string race_name(const race_run& r)
{
	return std::string(r.decompress ? "decompress" : "compress") + (r.no_sync ? ", --no-sync" : "");
}

/// The calls from the end of reading the source up to its removal.
std::vector<traced_call> window_calls(const race_run& r, const std::string& data)
{
	scratch_dir dir;
	const std::string src = r.decompress ? "notes.qk" : "notes";
	write_file(dir.file(src), r.decompress ? qk_compress(data) : data);
	std::vector<std::string> args = { "-0", r.decompress ? "-d" : "-z", src };
	if (r.no_sync)
		args.insert(args.begin(), "--no-sync");
	run_spec launch = qk_spec(args, dir.path);
	inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
	const run_result clean = run(launch);
	EXPECT_EQ(clean.exit_status, 0);
	EXPECT_EQ(clean.err, "");

	const std::vector<traced_call> calls = traced_calls(dir.file("trace"), dir.path);
	size_t first = 0;
	size_t last = 0;
	for (size_t i = 0; i < calls.size(); ++i) {
		if (calls[i].kind == "read" && calls[i].target == src)
			first = i + 1;
		if (calls[i].kind == "unlink" && calls[i].target.compare(0, 7, ".qk-rm-") == 0)
			last = i;
	}
	EXPECT_GT(last, first);
	return std::vector<traced_call>(calls.begin() + static_cast<long>(first),
			calls.begin() + static_cast<long>(last) + 1);
}

} // namespace

TEST(Races, SourceDeletedOrReplacedAtEachCallBeforeItsRemoval)
{
	const std::string data = text_data(20000, 3);
	for (const race_run r : { race_run { false, false }, race_run { false, true },
			     race_run { true, false }, race_run { true, true } }) {
		const std::vector<traced_call> window = window_calls(r, data);
		// The output's attributes, its flushes and closing, the check and
		// the removal: more than a handful of calls.
		ASSERT_GE(window.size(), 8u) << race_name(r);

		const std::string src = r.decompress ? "notes.qk" : "notes";
		const std::string dest = r.decompress ? "notes" : "notes.qk";
		bool moved_away = false;
		for (const traced_call& c : window) {
			for (bool replace : { false, true }) {
				SCOPED_TRACE(race_name(r) + ": " + (replace ? "replaced" : "deleted")
						+ " before " + c.kind + " #" + std::to_string(c.rank) + " on " + c.target);
				scratch_dir dir;
				write_file(dir.file(src), r.decompress ? qk_compress(data) : data);
				if (replace)
					write_file(dir.file(src + ".swap"), "newcomer\n");
				std::vector<std::string> args = { "-0", r.decompress ? "-d" : "-z", src };
				if (r.no_sync)
					args.insert(args.begin(), "--no-sync");
				run_spec launch = qk_spec(args, dir.path);
				inject_faults(&launch, { { "QK_FAULT_AT", c.kind }, { "QK_FAULT_AT_N", std::to_string(c.rank) }, { replace ? "QK_FAULT_REPLACE" : "QK_FAULT_REMOVE", dir.file(src) } });
				const run_result res = run(launch);
				EXPECT_EQ(res.term_signal, 0);

				// The data that was read has no name but its output's.
				const std::string out = read_file(dir.file(dest));
				if (r.decompress) {
					EXPECT_TRUE(out == data) << "output incomplete or missing";
				} else {
					std::string decoded;
					EXPECT_TRUE(qk_decompress(out, &decoded) && decoded == data)
							<< "output incomplete or missing";
				}
				if (replace)
					EXPECT_EQ(read_file(dir.file(src)), "newcomer\n");
				else
					EXPECT_FALSE(file_exists(dir.file(src)));
				EXPECT_EQ(leftover_names(dir.path), std::vector<std::string> {});

				// Until the source is moved to the name it is removed
				// under, the run notices; afterwards the name is free
				// for others and the run is a success.
				if (moved_away) {
					EXPECT_EQ(res.exit_status, 0);
					EXPECT_EQ(res.err, "");
				} else {
					EXPECT_EQ(res.exit_status, 1);
					EXPECT_EQ(res.err, "qk: " + src + ": File seems to have been moved, not removing\n");
				}
			}
			if (c.kind == "renameat2")
				moved_away = true;
		}
		EXPECT_TRUE(moved_away) << race_name(r);
	}
}

// A file system that cannot rename without replacing: the source is moved
// away by a plain rename to a name found free, and what is not the file
// that was read goes back by a new link, never over another file.
TEST(Races, WithoutRenamesThatReplaceNothing)
{
	const std::string data = text_data(5000, 4);
	struct fallback_case {
		const char* name;
		bool replace; // another file renamed over the source first
		expectation want;
	};
	const fallback_case cases[] = {
		{ "removed", false, { 0, "", "", { { "notes", absent() }, { "notes.qk", qk_of(data) } } } },
		{ "not the file read", true,
				{ 1, "", "qk: notes: File seems to have been moved, not removing\n",
						{ { "notes", "newcomer\n" }, { "notes.qk", qk_of(data) } } } },
	};
	for (const fallback_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("notes"), data);
		std::vector<std::pair<std::string, std::string>> faults = {
			{ "QK_FAULT_CALL", "renameat2" }, { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_ERRNO", "EINVAL" }
		};
		if (c.replace) {
			write_file(dir.file("notes.swap"), "newcomer\n");
			faults.insert(faults.end(), { { "QK_FAULT_AT", "renameat2" }, { "QK_FAULT_REPLACE", dir.file("notes") } });
		}
		run_spec launch = qk_case({ "-0", "notes" });
		inject_faults(&launch, faults);
		check_case(launch, c.want, &dir);
		EXPECT_EQ(leftover_names(dir.path), std::vector<std::string> {});
	}
}
