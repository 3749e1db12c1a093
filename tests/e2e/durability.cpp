// SPDX-License-Identifier: MIT
// The source is removed only once its replacement is safely on disk, and
// only while it is still the file that was read, unchanged; a name that
// changes under our feet is never followed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"

using namespace qktest;

namespace {

/// A flush of the run disturbed: the call, which one of its kind, the errno.
struct flush_fault {
	const char* call;
	const char* n;
	const char* err;
};

run_result compress_notes(const scratch_dir& dir, const flush_fault& f)
{
	write_file(dir.file("notes"), "precious\n");
	run_spec launch = qk_spec({ "notes" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_CALL", f.call }, { "QK_FAULT_N", f.n }, { "QK_FAULT_ERRNO", f.err } });
	return run(launch);
}

/// The flushes a traced run made, one "call target" each, in order: every
/// way to flush that the fault shim watches.
std::vector<std::string> flushes_in(const std::string& trace)
{
	std::vector<std::string> flushes;
	std::istringstream in(read_file(trace));
	std::string line;
	while (std::getline(in, line)) {
		const std::string call = line.substr(0, line.find('\t'));
		if (call == "fsync" || call == "fdatasync" || call == "syncfs" || call == "sync") {
			const size_t from = call.size() + 1;
			flushes.push_back(call + " " + line.substr(from, line.find('\t', from) - from));
		}
	}
	return flushes;
}

} // namespace

// The flush of the file system makes the new file and its name durable; its
// failing is a failed write: the new file goes, the source stays.
TEST(Durability, FailedFlushKeepsTheSource)
{
	const struct {
		flush_fault fault;
		const char* text;
	} cases[] = {
		{ { "syncfs", "1", "EIO" }, "Input/output error" },
		{ { "syncfs", "1", "ENOSPC" }, "No space left on device" },
		{ { "syncfs", "1", "EDQUOT" }, "Disk quota exceeded" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.fault.call) + " " + c.fault.n + " " + c.fault.err);
		scratch_dir dir;
		const run_result r = compress_notes(dir, c.fault);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, std::string("qk: notes.qk: Closing the file failed: ") + c.text + "\n");
		EXPECT_EQ(read_file(dir.file("notes")), "precious\n");
		EXPECT_FALSE(file_exists(dir.file("notes.qk")));
	}
}

// A file system that cannot flush at all leaves nothing better to do: the
// source is replaced all the same. The same call failing for real is a
// failure above.
TEST(Durability, FlushTheSystemRefusesIsNoFailure)
{
	const flush_fault faults[] = {
		{ "syncfs", "1", "EINVAL" },
		{ "syncfs", "1", "ENOTSUP" },
		{ "syncfs", "1", "EROFS" },
	};
	for (const flush_fault& f : faults) {
		SCOPED_TRACE(std::string(f.call) + " " + f.n + " " + f.err);
		scratch_dir dir;
		const run_result r = compress_notes(dir, f);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(file_exists(dir.file("notes")));
		std::string out;
		EXPECT_TRUE(qk_decompress(read_file(dir.file("notes.qk")), &out) && out == "precious\n");
	}
}

// Another process writes to the source after its last read and before its
// removal: the output holds what was read, which is no longer the file, so
// the source stays as it now is and the output goes. (A source replaced by
// another file is a case of HostileNames.)
TEST(Durability, SourceChangedWhileReadIsKept)
{
	const std::string lines = text_data(300000, 7);
	const struct {
		const char* name;
		bool decompress;
		std::vector<std::pair<std::string, std::string>> faults;
		std::string left; // the source afterwards
	} cases[] = {
		// After the output got its attributes, before it is flushed.
		{ "grown after the last read", false,
				{ { "QK_FAULT_AT", "futimes" }, { "QK_FAULT_APPEND", "src" } },
				lines + "appended\n" },
		// While the output is being flushed.
		{ "grown during the flush", false,
				{ { "QK_FAULT_AT", "syncfs" }, { "QK_FAULT_APPEND", "src" } },
				lines + "appended\n" },
		{ "cut short", false,
				{ { "QK_FAULT_AT", "syncfs" }, { "QK_FAULT_TRUNCATE", "src" } },
				lines.substr(0, lines.size() / 2) },
		{ "compressed file grown", true,
				{ { "QK_FAULT_AT", "syncfs" }, { "QK_FAULT_APPEND", "src.qk" } },
				qk_compress(lines) + "appended\n" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		const std::string src = c.decompress ? "src.qk" : "src";
		const std::string dest = c.decompress ? "src" : "src.qk";
		write_file(dir.file(src), c.decompress ? qk_compress(lines) : lines);
		run_spec launch = qk_spec({ c.decompress ? "-d" : "-z", src }, dir.path);
		inject_faults(&launch, c.faults);
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, "qk: " + src + ": File changed while being read, not removing\n");
		EXPECT_TRUE(read_file(dir.file(src)) == c.left);
		EXPECT_FALSE(file_exists(dir.file(dest)));
	}
}

// A source that is kept may change as it likes: the output holds what was
// read.
TEST(Durability, ChangedSourceThatIsKeptIsNoError)
{
	scratch_dir dir;
	write_file(dir.file("log"), "first line\n");
	run_spec launch = qk_spec({ "-k", "log" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_AT", "futimes" }, { "QK_FAULT_APPEND", "log" } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir.file("log")), "first line\nappended\n");
	std::string out;
	EXPECT_TRUE(qk_decompress(read_file(dir.file("log.qk")), &out) && out == "first line\n");
}

// Only a run that removes its source pays for the flushes.
TEST(Durability, KeptSourcesAreNotFlushed)
{
	scratch_dir dir;
	write_file(dir.file("notes"), "kept\n");
	run_spec launch = qk_spec({ "-k", "notes" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_CALL", "syncfs" }, { "QK_FAULT_N", "1" } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	std::string out;
	EXPECT_TRUE(qk_decompress(read_file(dir.file("notes.qk")), &out) && out == "kept\n");
	EXPECT_EQ(read_file(dir.file("notes")), "kept\n");
}

TEST(Durability, LinkSwappedInAfterTheCheckIsNotFollowed)
{
	scratch_dir dir;
	write_file(dir.file("secret"), "not to be compressed\n");
	write_file(dir.file("notes"), "notes\n");
	ASSERT_EQ(symlink("secret", dir.file("notes.swap").c_str()), 0);

	run_spec launch = qk_spec({ "notes" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_SWAP", "notes" } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: notes: Too many levels of symbolic links\n");
	EXPECT_FALSE(file_exists(dir.file("notes.qk")));
	EXPECT_EQ(read_file(dir.file("secret")), "not to be compressed\n");
}

// --no-sync drops every flush and nothing else: the same files, messages and
// statuses, whether the run replaces files, fails on some, skips some or
// keeps them. Without it the file system of the replaced files is flushed
// once for them all, through their directory.
TEST(Durability, NoSyncFlushesNothingAndChangesNothingElse)
{
	const std::string a = text_data(5000, 1);
	const std::string b = qktest::random_data(3000, 2);
	struct run_case {
		const char* name;
		std::vector<std::string> args;
		expectation want;
		std::vector<std::string> flushed; // "call name", the name relative to the directory
	};
	const run_case cases[] = {
		{ "compress, with an error and a warning", { "a", "b", "c", "link" },
				{ 1, "", "qk: c.qk: File exists\nqk: link: Is a symbolic link, skipping\n",
						{ { "a", absent() }, { "a.qk", qk_of(a) }, { "b", absent() },
								{ "b.qk", qk_of(b) }, { "c", "c\n" },
								{ "c.qk", "old" }, { "link", anything() } } },
				{ "syncfs .", "syncfs ." } },
		{ "decompress", { "-d", "a.qk" },
				{ 0, "", "", { { "a.qk", absent() }, { "a", a } } },
				{ "syncfs .", "syncfs ." } },
		{ "keep", { "-k", "a", "b" },
				{ 0, "", "", { { "a", a }, { "a.qk", qk_of(a) }, { "b", b }, { "b.qk", qk_of(b) } } },
				{} },
		{ "threads", { "-T2", "a" },
				{ 0, "", "", { { "a", absent() }, { "a.qk", qk_of(a) } } },
				{ "syncfs .", "syncfs ." } },
	};
	for (const run_case& c : cases) {
		for (bool no_sync : { false, true }) {
			SCOPED_TRACE(std::string(c.name) + (no_sync ? ", --no-sync" : ""));
			scratch_dir dir;
			scratch_dir traces;
			write_file(dir.file("a"), a);
			write_file(dir.file("b"), b);
			write_file(dir.file("c"), "c\n");
			write_file(dir.file("c.qk"), "old");
			ASSERT_EQ(symlink("a", dir.file("link").c_str()), 0);
			if (c.args[0] == "-d") {
				write_file(dir.file("a.qk"), qk_compress(a));
				unlink(dir.file("a").c_str());
			}

			run_spec launch = qk_case(no_sync ? with({ "--no-sync" }, c.args) : c.args);
			inject_faults(&launch, { { "QK_FAULT_TRACE", traces.file("trace") } });
			check_case(launch, c.want, &dir);

			std::vector<std::string> want_flushed;
			if (!no_sync)
				for (const std::string& f : c.flushed) {
					const size_t space = f.find(' ');
					const std::string name = f.substr(space + 1);
					want_flushed.push_back(f.substr(0, space + 1) + (name == "." ? dir.path : dir.file(name)));
				}
			EXPECT_EQ(flushes_in(traces.file("trace")), want_flushed);
		}
	}
}

// Without the flush the source is still checked before it goes: one that
// changed after its last read stays.
TEST(Durability, NoSyncStillKeepsASourceThatChanged)
{
	scratch_dir dir;
	const std::string lines = text_data(300000, 7);
	write_file(dir.file("src"), lines);
	run_spec launch = qk_case({ "--no-sync", "src" });
	inject_faults(&launch, { { "QK_FAULT_AT", "futimes" }, { "QK_FAULT_APPEND", "src" } });
	check_case(launch,
			{ 1, "", "qk: src: File changed while being read, not removing\n",
					{ { "src", lines + "appended\n" }, { "src.qk", absent() } } },
			&dir);
}

// The option is parsed like the others: abbreviated, from the environment,
// and a mistake ends the run before any file is touched.
TEST(Durability, NoSyncParsing)
{
	const std::string try_help = "qk: Try `qk --help' for more information.\n";
	struct parse_case {
		std::vector<std::string> args;
		std::vector<std::pair<std::string, std::string>> env;
		expectation want;
	};
	const std::vector<file_expect> replaced = { { "f", absent() }, { "f.qk", qk_of("data\n") } };
	const std::vector<file_expect> untouched = { { "f", "data\n" }, { "f.qk", absent() } };
	const parse_case cases[] = {
		{ { "--no-sy", "f" }, {}, { 0, "", "", replaced } },
		{ { "f" }, { { "QK_OPT", "--no-sync" } }, { 0, "", "", replaced } },
		{ { "f" }, { { "QK_DEFAULTS", "--no-sync" } }, { 0, "", "", replaced } },
		// --no-s abbreviated --no-sparse before there was a --no-sync.
		{ { "f", "--no-s" }, {},
				{ 1, "", "qk: option '--no-s' is ambiguous; possibilities: '--no-sparse' '--no-sync'\n" + try_help, untouched } },
		{ { "f", "--no-sync=yes" }, {},
				{ 1, "", "qk: option '--no-sync' doesn't allow an argument\n" + try_help,
						untouched } },
		{ { "f" }, { { "QK_OPT", "--no-sync --no-s" } },
				{ 1, "", "qk: option '--no-s' is ambiguous; possibilities: '--no-sparse' '--no-sync'\n" + try_help, untouched } },
	};
	for (const parse_case& c : cases) {
		scratch_dir dir;
		write_file(dir.file("f"), "data\n");
		run_spec launch = qk_case(c.args);
		launch.env = c.env;
		// The flushes are counted, so that they are seen to be dropped.
		scratch_dir traces;
		inject_faults(&launch, { { "QK_FAULT_TRACE", traces.file("trace") } });
		check_case(launch, c.want, &dir);
		EXPECT_EQ(flushes_in(traces.file("trace")), std::vector<std::string> {})
				<< describe_case(launch);
	}
}

// A run killed (SIGKILL, as the OOM killer or a crash would) right before
// any write, flush, naming, removal or attribute call: no final name ever
// holds an incomplete output, and every source is either intact or has its
// complete output. Compress and decompress of several files (a batch), with
// outputs made without a name and, where that is refused, under hidden
// names (which a kill may leave behind, and nothing else).
TEST(Durability, KilledAtAnyCallLeavesNoIncompleteOutput)
{
	// The first one takes a few writes of the output both ways.
	const std::string plains[] = { text_data(300000, 21), "short\n", qktest::random_data(20000, 22) };
	const std::string packed[] = { qk_compress(plains[0], LZMA_CHECK_CRC64, 0), qk_compress(plains[1]),
		qk_compress(plains[2]) };
	const char* const names[] = { "a", "b", "c" };
	const char* const kinds[] = { "write", "syncfs", "linkat", "renameat2", "unlink", "fsetxattr",
		"fchmod", "close" };
	for (bool decompress : { false, true })
		for (bool hidden : { false, true }) {
			SCOPED_TRACE(std::string(decompress ? "decompress" : "compress") + (hidden ? ", hidden names" : ""));
			const auto prepare = [&](const scratch_dir& dir) {
				for (size_t i = 0; i < 3; ++i) {
					const std::string name = std::string(names[i]) + (decompress ? ".qk" : "");
					write_file(dir.file(name), decompress ? packed[i] : plains[i]);
				}
			};
			std::vector<std::string> args = { "-0" };
			if (decompress)
				args = { "-d", "a.qk", "b.qk", "c.qk" };
			else
				args.insert(args.end(), { "a", "b", "c" });
			std::vector<std::pair<std::string, std::string>> settings;
			if (hidden)
				settings.emplace_back("QK_FAULT_NO_TMPFILE", "1");

			// Every call of those kinds in a clean run is a moment to die.
			std::vector<std::pair<std::string, long>> moments;
			{
				scratch_dir dir;
				prepare(dir);
				run_spec launch = qk_spec(args, dir.path);
				auto traced = settings;
				traced.emplace_back("QK_FAULT_TRACE", dir.file("trace"));
				inject_faults(&launch, traced);
				ASSERT_EQ(run(launch).exit_status, 0);
				std::map<std::string, long> seen;
				for (const traced_call& c : traced_calls(dir.file("trace"), dir.path))
					for (const char* k : kinds)
						if (c.kind == k)
							moments.emplace_back(c.kind, ++seen[c.kind]);
			}
			ASSERT_GT(moments.size(), 10u);

			for (const auto& moment : moments) {
				SCOPED_TRACE(moment.first + " #" + std::to_string(moment.second));
				scratch_dir dir;
				prepare(dir);
				run_spec launch = qk_spec(args, dir.path);
				auto killing = settings;
				killing.insert(killing.end(), { { "QK_FAULT_AT", moment.first }, { "QK_FAULT_AT_N", std::to_string(moment.second) }, { "QK_FAULT_SIGNAL", std::to_string(SIGKILL) } });
				inject_faults(&launch, killing);
				EXPECT_EQ(run(launch).term_signal, SIGKILL);

				std::vector<std::string> expected_names;
				for (size_t i = 0; i < 3; ++i) {
					SCOPED_TRACE(names[i]);
					const std::string plain_name = names[i];
					const std::string packed_name = plain_name + ".qk";
					const std::string& src = decompress ? packed_name : plain_name;
					const std::string& dest = decompress ? plain_name : packed_name;
					bool complete = false;
					if (file_exists(dir.file(dest))) {
						const std::string out = read_file(dir.file(dest));
						std::string data;
						complete = decompress ? out == plains[i]
								      : qk_decompress(out, &data) && data == plains[i];
						EXPECT_TRUE(complete) << dest << " is incomplete";
						expected_names.push_back(dest);
					}
					if (file_exists(dir.file(src))) {
						const std::string in = read_file(dir.file(src));
						std::string data;
						EXPECT_TRUE(decompress ? qk_decompress(in, &data) && data == plains[i]
								       : in == plains[i])
								<< src << " changed";
						expected_names.push_back(src);
					} else {
						EXPECT_TRUE(complete) << "neither " << src << " nor its output is left";
					}
				}
				// Besides them, only names of our own: hidden outputs
				// (incomplete, and only where files cannot be made without
				// a name) and a source caught in its removal.
				for (const std::string& name : dir_entries(dir.path)) {
					if (std::find(expected_names.begin(), expected_names.end(), name) != expected_names.end())
						continue;
					const bool ours = name.rfind(".qk-rm-", 0) == 0 || (hidden && name.rfind(".qk-tmp-", 0) == 0);
					EXPECT_TRUE(ours) << "left behind: " << name;
				}
			}
		}
}

// -f replaces an existing output only with the complete new one: a run that
// fails or is killed before that leaves the old file as it was.
TEST(Durability, ForceReplacesTheOldOutputOnlyWithACompleteOne)
{
	const std::string plain = text_data(300000, 23);
	const struct {
		const char* what;
		std::vector<std::pair<std::string, std::string>> faults;
		int status; // -1: killed
		bool replaced;
	} cases[] = {
		{ "done", {}, 0, true },
		{ "done under a hidden name", { { "QK_FAULT_NO_TMPFILE", "1" } }, 0, true },
		{ "write fails", { { "QK_FAULT_CALL", "write" } }, 1, false },
		{ "killed once written", { { "QK_FAULT_AT", "fchmod" }, { "QK_FAULT_SIGNAL", std::to_string(SIGKILL) } },
				-1, false },
		{ "killed before the rename", { { "QK_FAULT_AT", "renameat" }, { "QK_FAULT_SIGNAL", std::to_string(SIGKILL) } },
				-1, false },
		{ "killed at the flush of its data", { { "QK_FAULT_AT", "syncfs" }, { "QK_FAULT_SIGNAL", std::to_string(SIGKILL) } },
				-1, false },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		write_file(dir.file("a"), plain);
		write_file(dir.file("a.qk"), "old output\n");
		run_spec launch = qk_spec({ "-0", "-f", "a" }, dir.path);
		inject_faults(&launch, c.faults);
		const run_result r = run(launch);
		if (c.status < 0)
			EXPECT_EQ(r.term_signal, SIGKILL);
		else
			EXPECT_EQ(r.exit_status, c.status);
		std::string data;
		if (c.replaced) {
			EXPECT_TRUE(qk_decompress(read_file(dir.file("a.qk")), &data) && data == plain);
			EXPECT_FALSE(file_exists(dir.file("a")));
		} else {
			EXPECT_EQ(read_file(dir.file("a.qk")), "old output\n");
			EXPECT_TRUE(read_file(dir.file("a")) == plain);
		}
	}
}

// A power loss during the flush of a batch must not find an output under
// its final name whose data may not be on disk: the outputs get their names
// only after a first flush, and the sources go only after a second one
// (which makes the names durable). A run killed at each flush shows what
// had a name by then, with -f too. Without O_TMPFILE, only hidden names
// exist before the first flush.
TEST(Durability, OutputsAreNamedOnlyOnceTheirDataIsFlushed)
{
	const std::string a = text_data(5000, 31);
	const std::string b = text_data(7000, 32);
	for (bool hidden : { false, true }) {
		for (const char* flush : { "1", "2" }) {
			SCOPED_TRACE(std::string(hidden ? "hidden names, " : "") + "killed at flush " + flush);
			scratch_dir dir;
			write_file(dir.file("a"), a);
			write_file(dir.file("b"), b);
			run_spec launch = qk_spec({ "-f", "a", "b" }, dir.path);
			std::vector<std::pair<std::string, std::string>> faults = { { "QK_FAULT_AT", "syncfs" }, { "QK_FAULT_AT_N", flush }, { "QK_FAULT_SIGNAL", std::to_string(SIGKILL) } };
			if (hidden)
				faults.emplace_back("QK_FAULT_NO_TMPFILE", "1");
			inject_faults(&launch, faults);
			EXPECT_EQ(run(launch).term_signal, SIGKILL);

			EXPECT_TRUE(read_file(dir.file("a")) == a);
			EXPECT_TRUE(read_file(dir.file("b")) == b);
			std::vector<std::string> names;
			for (const std::string& name : dir_entries(dir.path))
				if (name.rfind(".qk-tmp-", 0) != 0)
					names.push_back(name);
				else
					EXPECT_TRUE(hidden && flush[0] == '1') << "left behind: " << name;
			std::string data;
			if (flush[0] == '1') {
				EXPECT_EQ(names, (std::vector<std::string> { "a", "b" }));
			} else {
				EXPECT_EQ(names, (std::vector<std::string> { "a", "a.qk", "b", "b.qk" }));
				EXPECT_TRUE(qk_decompress(read_file(dir.file("a.qk")), &data) && data == a);
				EXPECT_TRUE(qk_decompress(read_file(dir.file("b.qk")), &data) && data == b);
			}
		}
	}
}

// A name taken while the output waited for its flush: that file fails with
// "File exists" and keeps its source, the others are done.
TEST(Durability, ANameTakenBeforeTheFlushFailsThatFileAlone)
{
	scratch_dir dir;
	write_file(dir.file("a"), "alpha\n");
	write_file(dir.file("b"), "beta\n");
	write_file(dir.file("b.qk.swap"), "theirs\n");
	run_spec launch = qk_case({ "a", "b" });
	inject_faults(&launch, { { "QK_FAULT_AT", "syncfs" }, { "QK_FAULT_REPLACE", dir.file("b.qk") } });
	check_case(launch,
			{ 1, "", "qk: b.qk: File exists\n",
					{ { "a", absent() }, { "a.qk", qk_of("alpha\n") }, { "b", "beta\n" }, { "b.qk", "theirs\n" } } },
			&dir);
}

// -f where nothing has the output's name links the complete output straight
// to it, so that a kill never leaves a hidden name; over an existing file
// it goes through a hidden name and one rename.
TEST(Durability, ForceWithoutAnOldFileNeedsNoHiddenName)
{
	for (bool old : { false, true }) {
		SCOPED_TRACE(old ? "over an old output" : "no old output");
		scratch_dir dir;
		write_file(dir.file("a"), "alpha\n");
		if (old)
			write_file(dir.file("a.qk"), "old\n");
		run_spec launch = qk_spec({ "-f", "a" }, dir.path);
		inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		std::map<std::string, int> count;
		for (const traced_call& c : traced_calls(dir.file("trace"), dir.path))
			++count[c.kind];
		EXPECT_EQ(count["linkat"], 1);
		EXPECT_EQ(count["renameat"], old ? 1 : 0);
		std::string data;
		EXPECT_TRUE(qk_decompress(read_file(dir.file("a.qk")), &data) && data == "alpha\n");
	}
}

// A file system with neither O_TMPFILE nor renames that refuse to replace
// nor hard links (many FUSE mounts): the hidden name is renamed into place
// after a look that the name is free, and the sources are removed so too.
TEST(Durability, AFileSystemWithoutLinksStillReplacesFiles)
{
	for (bool decompress : { false, true }) {
		SCOPED_TRACE(decompress ? "decompress" : "compress");
		scratch_dir dir;
		const std::string a = text_data(30000, 33);
		std::vector<file_expect> after;
		std::vector<std::string> args = { decompress ? "-d" : "-z" };
		for (const char* name : { "a", "b" }) {
			const std::string data = a + name;
			write_file(dir.file(decompress ? std::string(name) + ".qk" : name),
					decompress ? qk_compress(data) : data);
			args.push_back(decompress ? std::string(name) + ".qk" : name);
			after.push_back({ decompress ? std::string(name) + ".qk" : name, absent() });
			after.push_back({ decompress ? std::string(name) : std::string(name) + ".qk",
					decompress ? content(data) : qk_of(data) });
		}
		write_file(dir.file("c"), "taken\n");
		write_file(dir.file("c.qk"), "old\n");
		if (decompress) {
			unlink(dir.file("c").c_str());
			write_file(dir.file("c.qk"), qk_compress("c\n"));
			write_file(dir.file("c"), "old\n");
		}
		args.push_back(decompress ? "c.qk" : "c");
		run_spec launch = qk_case(args);
		inject_faults(&launch, { { "QK_FAULT_NO_TMPFILE", "1" }, { "QK_FAULT_NO_LINKS", "1" } });
		after.push_back({ "c", decompress ? "old\n" : "taken\n" });
		after.push_back({ "c.qk", decompress ? content(qk_compress("c\n")) : content("old\n") });
		check_case(launch, { 1, "", std::string("qk: ") + (decompress ? "c" : "c.qk") + ": File exists\n", after }, &dir);
		EXPECT_EQ(dir_entries(dir.path).size(), 4u) << "a hidden name or a removal's name is left";
	}
}
