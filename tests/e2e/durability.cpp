// The source is removed only once its replacement is safely on disk, and
// only while it is still the file that was read, unchanged; a name that
// changes under our feet is never followed.

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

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
	inject_faults(&launch, { { "QK_FAULT_CALL", f.call }, { "QK_FAULT_N", f.n },
			{ "QK_FAULT_ERRNO", f.err } });
	return run(launch);
}

} // namespace

// The first fsync flushes the new file, the second its directory, which the
// third open opens; any of them failing is a failed write: the new file
// goes, the source stays.
TEST(Durability, FailedFlushKeepsTheSource)
{
	const struct {
		flush_fault fault;
		const char* text;
	} cases[] = {
		{ { "fsync", "1", "EIO" }, "Input/output error" },
		{ { "fsync", "1", "ENOSPC" }, "No space left on device" },
		{ { "fsync", "2", "EIO" }, "Input/output error" },
		{ { "open", "3", "EIO" }, "Input/output error" },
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

// A file system that cannot flush files or directories at all, and a
// directory that cannot be opened for reading to be flushed, leave nothing
// better to do: the source is replaced all the same. The same calls failing
// for real are failures above.
TEST(Durability, FlushTheSystemRefusesIsNoFailure)
{
	const flush_fault faults[] = {
		{ "fsync", "1", "EINVAL" },
		{ "fsync", "1", "ENOTSUP" },
		{ "fsync", "1", "EROFS" },
		{ "fsync", "2", "EINVAL" },
		{ "fsync", "2", "ENOTSUP" },
		{ "open", "3", "EACCES" },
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
				{ { "QK_FAULT_AT", "fsync" }, { "QK_FAULT_APPEND", "src" } },
				lines + "appended\n" },
		{ "cut short", false,
				{ { "QK_FAULT_AT", "fsync" }, { "QK_FAULT_TRUNCATE", "src" } },
				lines.substr(0, lines.size() / 2) },
		{ "compressed file grown", true,
				{ { "QK_FAULT_AT", "fsync" }, { "QK_FAULT_APPEND", "src.qk" } },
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
	inject_faults(&launch, { { "QK_FAULT_CALL", "fsync" }, { "QK_FAULT_N", "1" } });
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
