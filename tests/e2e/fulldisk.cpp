// SPDX-License-Identifier: MIT
// A file system that really runs full, while compressing and while
// decompressing: the failing file keeps its source and leaves no output, the
// space is given back, and the next file that fits is still done. Needs the
// right to mount (the superuser); skipped otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/mounts.hpp"
#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

/// A run of qk in the small file system; the names of the files to check
/// afterwards are relative to the scratch directory, so they begin with
/// "disk/".
run_spec qk_on(const scratch_mount& disk, std::vector<std::string> args)
{
	run_spec launch = qk_case(std::move(args));
	launch.cwd = disk.path;
	return launch;
}

/// Compresses the tree d in the small file system with `sync` (empty:
/// durable) and decompresses it again, each run expected to do every file
/// of `plain` (names relative to the file system) without a word.
void round_trip(const scratch_mount& disk, scratch_dir& dir,
		const std::vector<std::pair<std::string, std::string>>& plain, const char* sync)
{
	SCOPED_TRACE(*sync != '\0' ? sync : "durable");
	std::vector<file_expect> packed;
	std::vector<file_expect> unpacked;
	for (const auto& [name, data] : plain) {
		const std::string f = "disk/" + name;
		packed.push_back({ f, absent() });
		packed.push_back({ f + ".qk", qk_of(data) });
		unpacked.push_back({ f, data });
		unpacked.push_back({ f + ".qk", absent() });
	}
	std::vector<std::string> args = { "-0", "-r", "d" };
	if (*sync != '\0')
		args.push_back(sync);
	check_case(qk_on(disk, args), { 0, "", "", packed }, &dir);
	args[0] = "-d";
	check_case(qk_on(disk, args), { 0, "", "", unpacked }, &dir);
}

} // namespace

TEST(FullDisk, CompressionRunsOutOfSpace)
{
	scratch_dir dir;
	scratch_mount disk(dir, "tmpfs", "size=1m");
	REQUIRE_MOUNT(disk);

	// Both sources take most of the megabyte; the incompressible one
	// cannot be written a second time.
	const std::string big = qktest::random_data(600 << 10, 1);
	const std::string small = text_data(8 << 10, 2);
	write_file(disk.file("big"), big);
	write_file(disk.file("small"), small);
	const unsigned long long before = disk.used();

	check_case(qk_on(disk, { "-0", "big", "small" }),
			{ 1, "", "qk: big.qk: Write error: No space left on device\n",
					{ { "disk/big", big }, { "disk/big.qk", absent() }, { "disk/small", absent() },
							{ "disk/small.qk", qk_of(small) } } },
			&dir);
	// The failed output gave its space back.
	EXPECT_LE(disk.used(), before);
}

TEST(FullDisk, DecompressionRunsOutOfSpace)
{
	scratch_dir dir;
	scratch_mount disk(dir, "tmpfs", "size=1m");
	REQUIRE_MOUNT(disk);

	// Three mebibytes of repeated text pack into a few kibibytes.
	std::string big;
	const std::string piece = text_data(64 << 10, 3);
	while (big.size() < (3 << 20))
		big += piece;
	const std::string small = text_data(100 << 10, 4);
	const std::string big_packed = qk_compress(big, LZMA_CHECK_CRC64, 1);
	ASSERT_LT(big_packed.size(), 300u << 10);
	write_file(disk.file("big.qk"), big_packed);
	write_file(disk.file("small.qk"), qk_compress(small));

	// The failed file's space is free again for the one after it.
	check_case(qk_on(disk, { "-d", "big.qk", "small.qk" }),
			{ 1, "", "qk: big: Write error: No space left on device\n",
					{ { "disk/big.qk", big_packed }, { "disk/big", absent() }, { "disk/small.qk", absent() },
							{ "disk/small", small } } },
			&dir);

	// Standard output on the full disk: the data written so far cannot be
	// taken back, but the failure is reported and the source stays.
	run_spec launch = qk_on(disk, { "-dc", "big.qk" });
	launch.stdout_path = disk.file("out");
	check_case(launch, { 1, "", "qk: (stdout): Write error: No space left on device\n", { { "disk/big.qk", big_packed } } },
			&dir);
}

// Holes take no space: a file far larger than the disk decompresses when it
// is mostly zeros, and fails cleanly when the holes are switched off.
TEST(FullDisk, HolesFitWhereTheirBytesWouldNot)
{
	scratch_dir dir;
	scratch_mount disk(dir, "tmpfs", "size=1m");
	REQUIRE_MOUNT(disk);

	const std::string sparse = "start" + std::string(8 << 20, '\0') + "end";
	const std::string packed = qk_compress(sparse);
	write_file(disk.file("sparse.qk"), packed);

	check_case(qk_on(disk, { "-d", "-k", "--no-sparse", "sparse.qk" }),
			{ 1, "", "qk: sparse: Write error: No space left on device\n",
					{ { "disk/sparse", absent() }, { "disk/sparse.qk", packed } } },
			&dir);
	check_case(qk_on(disk, { "-d", "sparse.qk" }),
			{ 0, "", "", { { "disk/sparse", sparse }, { "disk/sparse.qk", absent() } } }, &dir);
}

// No inode left for the output: the open fails, nothing else happens.
TEST(FullDisk, NoRoomForAnotherFile)
{
	scratch_dir dir;
	// The root directory and the source use the two inodes.
	scratch_mount disk(dir, "tmpfs", "size=1m,nr_inodes=2");
	REQUIRE_MOUNT(disk);

	write_file(disk.file("notes"), "notes\n");
	check_case(qk_on(disk, { "notes" }),
			{ 1, "", "qk: notes.qk: No space left on device\n",
					{ { "disk/notes", "notes\n" }, { "disk/notes.qk", absent() } } },
			&dir);
}

// A batch holds its sources until its flush, and with them their space:
// the file that finds the disk full ends the batch, whose sources then go,
// and is tried once more. The durable run thus fits every file that the run
// without flushes fits, compressing a tree and decompressing it again.
TEST(FullDisk, ABatchGivesBackItsSourcesSpaceForTheFileThatFailed)
{
	scratch_dir dir;
	scratch_mount disk(dir, "tmpfs", "size=900k");
	REQUIRE_MOUNT(disk);

	std::vector<std::pair<std::string, std::string>> plain;
	for (int i = 0; i < 40; ++i)
		plain.emplace_back("d/f" + std::to_string(i), qktest::random_data(16 << 10, 100 + i));
	for (const char* sync : { "--no-sync", "" }) {
		ASSERT_EQ(mkdir(disk.file("d").c_str(), 0755), 0);
		for (const auto& [name, data] : plain)
			write_file(disk.file(name), data);
		round_trip(disk, dir, plain, sync);
		for (const auto& [name, data] : plain)
			unlink(disk.file(name).c_str());
		ASSERT_EQ(rmdir(disk.file("d").c_str()), 0);
	}
}

// A removed source keeps its inode until its last close, which may come
// after the next output is created: with one inode to spare, every file
// still fits, since the file whose output cannot be created is tried once
// more after the sources before it are gone, with and without flushes.
TEST(FullDisk, AnOutputWaitsForTheInodeOfTheSourceBefore)
{
	constexpr int files = 120;
	scratch_dir dir;
	// The root, the directory d, the sources, and one to spare.
	scratch_mount disk(dir, "tmpfs", "size=4m,nr_inodes=" + std::to_string(files + 3));
	REQUIRE_MOUNT(disk);

	std::vector<std::pair<std::string, std::string>> plain;
	for (int i = 0; i < files; ++i)
		plain.emplace_back("d/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
	ASSERT_EQ(mkdir(disk.file("d").c_str(), 0755), 0);
	for (const auto& [name, data] : plain)
		write_file(disk.file(name), data);
	for (const char* sync : { "--no-sync", "" })
		round_trip(disk, dir, plain, sync);
}

// A new name may need a new block of its directory: the naming of an output
// at its close (a source that stays, or --no-sync) and the rename of a
// source to a name of qk's own for its removal can each find the disk full
// while the sources before still hold their space. Such a disk is not made
// reliably on demand (tmpfs never charges a name; ext4 would need an image
// made by another program), so the fault library makes the call fail. Once
// is no failure: the file, or the removal, is tried again once those
// sources are gone; every time is reported once, for each file.
TEST(FullDisk, ANewNameWaitsForTheSpaceOfTheSourcesBefore)
{
	const std::string one = text_data(4 << 10, 5);
	const std::string two = text_data(4 << 10, 6);
	struct name_case {
		const char* what;
		std::vector<std::string> args;
		const char* call;
		const char* count;
		expectation want;
	};
	const std::string has_more = "qk: b.qk: Data follows the first stream and was not decompressed, not removing\n";
	const std::string b_two_streams = qk_compress(two) + qk_compress("more\n");
	const name_case cases[] = {
		// a waits in the batch; b, which stays, is named at its close.
		{ "naming at the close, once", { "-d", "--single-stream", "a.qk", "b.qk" }, "linkat", "1",
				{ 2, "", has_more,
						{ { "a", one }, { "a.qk", absent() }, { "b", two }, { "b.qk", b_two_streams } } } },
		// Then the batch's own naming of a fails, and b's once more.
		{ "naming at the close, always", { "-d", "--single-stream", "a.qk", "b.qk" }, "linkat", "-1",
				{ 1, "",
						"qk: a: No space left on device\nqk: b: No space left on device\n" + has_more,
						{ { "a", absent() }, { "a.qk", qk_of(one) }, { "b", absent() }, { "b.qk", b_two_streams } } } },
		{ "removal, once", { "-0", "a", "b" }, "renameat2", "1",
				{ 0, "", "", { { "a", absent() }, { "a.qk", qk_of(one) }, { "b", absent() }, { "b.qk", qk_of(two) } } } },
		// The file whose removal is tried again is checked again.
		{ "removal, always", { "-0", "a", "b" }, "renameat2", "-1",
				{ 1, "",
						"qk: a: Cannot remove: No space left on device\n"
						"qk: b: Cannot remove: No space left on device\n",
						{ { "a", one }, { "a.qk", qk_of(one) }, { "b", two }, { "b.qk", qk_of(two) } } } },
	};
	for (const name_case& c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		if (c.args[0] == "-d") {
			write_file(dir.file("a.qk"), qk_compress(one));
			write_file(dir.file("b.qk"), b_two_streams);
		} else {
			write_file(dir.file("a"), one);
			write_file(dir.file("b"), two);
		}
		run_spec launch = qk_case(c.args);
		inject_faults(&launch, { { "QK_FAULT_CALL", c.call }, { "QK_FAULT_COUNT", c.count }, { "QK_FAULT_ERRNO", "ENOSPC" } });
		check_case(launch, c.want, &dir);
		for (const std::string& name : dir_entries(dir.path))
			EXPECT_NE(name.rfind(".qk-", 0), 0u) << "left behind: " << name;
	}
}

// A file tried once more is still one file to the user: it keeps its place
// in the count of the header lines, and what its first try said about its
// data is not said again. Here the first write of b's output finds the disk
// full while a waits in the batch; a header line is drawn for each file on
// a terminal with -v, and b's data has a check that cannot be verified.
TEST(FullDisk, AFileTriedOnceMoreIsCountedAndWarnedOnce)
{
	scratch_dir dir;
	const std::string plain[] = { "one\n", "two\n", "three\n" };
	write_file(dir.file("a.qk"), qk_compress(plain[0]));
	write_file(dir.file("b.qk"), unsupported_check_stream(plain[1]));
	write_file(dir.file("c.qk"), qk_compress(plain[2]));
	run_spec launch = qk_case({ "-dv", "a.qk", "b.qk", "c.qk" });
	launch.cwd = dir.path;
	launch.stderr_pty = true;
	inject_faults(&launch, { { "QK_FAULT_CALL", "write" }, { "QK_FAULT_N", "2" }, { "QK_FAULT_ERRNO", "ENOSPC" } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 2) << r.err;
	const auto times = [&r](const std::string& text) {
		size_t n = 0;
		for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1))
			++n;
		return n;
	};
	EXPECT_EQ(times("a.qk (1/3)\n"), 1u) << r.err;
	EXPECT_EQ(times("b.qk ("), 1u) << r.err;
	EXPECT_EQ(times("b.qk (2/3)\n"), 1u) << r.err;
	EXPECT_EQ(times("c.qk (3/3)\n"), 1u) << r.err;
	EXPECT_EQ(times("qk: b.qk: Unsupported type of integrity check; not verifying file integrity\n"), 1u) << r.err;
	const char* names[] = { "a", "b", "c" };
	for (size_t i = 0; i < 3; ++i) {
		EXPECT_EQ(read_file(dir.file(names[i])), plain[i]);
		EXPECT_FALSE(file_exists(dir.file(std::string(names[i]) + ".qk")));
	}
}

// The user sees a file tried once more with one final progress line, the
// second try's: the first try's figures are not the file's. The first try
// finds the disk full while the files before wait in the batch: in a write,
// and in the naming of an output that stays (b.qk has more than one stream),
// with -v on a terminal and without one.
TEST(FullDisk, AFileTriedOnceMoreEndsWithOneProgressLine)
{
	struct retry_case {
		const char* what;
		std::vector<std::string> args;
		const char* call;
		const char* n;
		int exit_status;
	};
	const retry_case cases[] = {
		{ "write", { "-0", "-v", "f0", "f1", "f2" }, "write", "3", 0 },
		{ "naming at the close", { "-dv", "--single-stream", "f0.qk", "f2.qk" }, "linkat", "1", 2 },
	};
	for (const retry_case& c : cases) {
		for (const bool terminal : { false, true }) {
			SCOPED_TRACE(std::string(c.what) + (terminal ? ", terminal" : ", no terminal"));
			scratch_dir dir;
			const bool naming = c.args[0] == "-dv";
			const std::string noise = qktest::random_data(300 * 1000);
			if (naming) {
				write_file(dir.file("f0.qk"), qk_compress(text_data(3500)));
				write_file(dir.file("f2.qk"), qk_compress(noise) + qk_compress("more\n"));
			} else {
				write_file(dir.file("f0"), text_data(3500));
				write_file(dir.file("f1"), "");
				write_file(dir.file("f2"), noise);
			}
			run_spec launch = qk_case(c.args);
			launch.cwd = dir.path;
			launch.stderr_pty = terminal;
			inject_faults(&launch, { { "QK_FAULT_CALL", c.call }, { "QK_FAULT_N", c.n }, { "QK_FAULT_ERRNO", "ENOSPC" } });
			const run_result r = run(launch);
			EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
			// What stays to be read of each line: a line drawn in place
			// is overwritten by what follows its carriage return.
			std::vector<std::string> finals;
			for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
				std::string line = r.err.substr(at, end - at);
				if (!line.empty() && line.back() == '\r')
					line.pop_back();
				line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
				if (line.find(" / ") != std::string::npos)
					finals.push_back(line);
			}
			const size_t files = c.args.size() - 2;
			EXPECT_EQ(finals.size(), files) << r.err;
			if (finals.empty())
				continue;
			// The second try's line, of a file done to its end.
			EXPECT_NE(finals.back().find("293.0 KiB / 293.0 KiB = 1.000"), std::string::npos) << r.err;
			if (terminal)
				EXPECT_EQ(finals.back().rfind("  100 %", 0), 0u) << r.err;
			else
				EXPECT_EQ(finals.back().rfind(naming ? "f2.qk: 293.0" : "f2: 293.0", 0), 0u) << r.err;
		}
	}
}
