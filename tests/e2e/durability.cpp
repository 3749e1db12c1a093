// The source is removed only once its replacement is safely on disk, and a
// name that changes under our feet is never followed.

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

// The first fsync flushes the new file, the second its directory; either
// failing is a failed write: the new file goes, the source stays.
TEST(Durability, FailedFlushKeepsTheSource)
{
	for (const char* n : { "1", "2" }) {
		SCOPED_TRACE(n);
		scratch_dir dir;
		write_file(dir.file("notes"), "precious\n");
		run_spec launch = qk_spec({ "notes" }, dir.path);
		inject_faults(&launch, { { "QK_FAULT_CALL", "fsync" }, { "QK_FAULT_N", n } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, "qk: notes.qk: Closing the file failed: Input/output error\n");
		EXPECT_EQ(read_file(dir.file("notes")), "precious\n");
		EXPECT_FALSE(file_exists(dir.file("notes.qk")));
	}
}

// Only a run that removes its source pays for the flushes.
TEST(Durability, KeptSourcesAreNotFlushed)
{
	scratch_dir dir;
	write_file(dir.file("notes"), "kept\n");
	run_spec launch = qk_spec({ "-k", "notes" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_CALL", "fsync" }, { "QK_FAULT_N", "1" } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_TRUE(file_exists(dir.file("notes.qk")));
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
