// SPDX-License-Identifier: MIT
// What qk accepts as a source, what it does to the destination and the
// source: links, special files, existing outputs, attributes and holes.

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

struct stat stat_of(const std::string& path)
{
	struct stat st = {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st;
}

constexpr uid_t nobody = 65534;

/// A run of qk as the unprivileged user `nobody`.
run_spec nobody_spec(const std::vector<std::string>& args, const std::string& cwd)
{
	run_spec launch;
	launch.program = "/usr/bin/setpriv";
	launch.args = { "--reuid=65534", "--regid=65534", "--clear-groups", QK_BIN };
	launch.args.insert(launch.args.end(), args.begin(), args.end());
	launch.cwd = cwd;
	return launch;
}

run_result qk_as_nobody(const std::vector<std::string>& args, const std::string& cwd)
{
	return run(nobody_spec(args, cwd));
}

} // namespace

TEST(Files, SourceKindsAreRefusedOrAccepted)
{
	struct kind_case {
		const char* name;
		void (*make)(const std::string& dir);
		std::vector<std::string> options;
		const char* message; // empty: accepted
	};
	auto make_link = [](const std::string& dir) {
		write_file(dir + "/target", "linked data\n");
		ASSERT_EQ(symlink("target", (dir + "/src").c_str()), 0);
	};
	auto make_dir = [](const std::string& dir) { ASSERT_EQ(mkdir((dir + "/src").c_str(), 0755), 0); };
	auto make_setuid = [](const std::string& dir) { write_file(dir + "/src", "x", 04755); };
	auto make_setgid = [](const std::string& dir) { write_file(dir + "/src", "x", 02755); };
	auto make_sticky = [](const std::string& dir) { write_file(dir + "/src", "x", 01644); };
	auto make_hardlink = [](const std::string& dir) {
		write_file(dir + "/src", "two names\n");
		ASSERT_EQ(link((dir + "/src").c_str(), (dir + "/other").c_str()), 0);
	};
	auto make_device = [](const std::string& dir) {
		ASSERT_EQ(symlink("/dev/null", (dir + "/src").c_str()), 0);
	};

	const kind_case cases[] = {
		{ "symlink", make_link, {}, "qk: src: Is a symbolic link, skipping\n" },
		{ "symlink -k", make_link, { "-k" }, "qk: src: Is a symbolic link, skipping\n" },
		{ "symlink -f", make_link, { "-f" }, "" },
		{ "symlink -c", make_link, { "-c" }, "" },
		{ "directory", make_dir, {}, "qk: src: Is a directory, skipping\n" },
		{ "directory -f", make_dir, { "-f" }, "qk: src: Is a directory, skipping\n" },
		{ "directory -c", make_dir, { "-c" }, "qk: src: Is a directory, skipping\n" },
		{ "setuid", make_setuid, {}, "qk: src: File has setuid or setgid bit set, skipping\n" },
		{ "setgid", make_setgid, {}, "qk: src: File has setuid or setgid bit set, skipping\n" },
		{ "setuid -f", make_setuid, { "-f" }, "" },
		{ "sticky", make_sticky, {}, "qk: src: File has sticky bit set, skipping\n" },
		{ "sticky -c", make_sticky, { "-c" }, "" },
		{ "hard link", make_hardlink, {}, "qk: src: Input file has more than one hard link, skipping\n" },
		{ "hard link -f", make_hardlink, { "-f" }, "" },
		{ "hard link -c", make_hardlink, { "-c" }, "" },
		{ "device -f", make_device, { "-f" }, "qk: src: Not a regular file, skipping\n" },
		{ "device -c", make_device, { "-c" }, "" },
	};

	for (const kind_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		c.make(dir.path);
		const struct stat before = stat_of(dir.file("src"));
		std::vector<std::string> args = c.options;
		args.push_back("src");
		const run_result r = qk(args, dir.path);
		EXPECT_EQ(r.err, c.message);

		const bool to_stdout = std::find(args.begin(), args.end(), "-c") != args.end();
		if (c.message[0] != '\0') {
			EXPECT_EQ(r.exit_status, 2);
			EXPECT_EQ(r.out, "");
			EXPECT_FALSE(file_exists(dir.file("src.qk")));
			const struct stat after = stat_of(dir.file("src"));
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_EQ(after.st_mode, before.st_mode);
			continue;
		}

		EXPECT_EQ(r.exit_status, 0);
		if (to_stdout) {
			std::string out;
			EXPECT_TRUE(qk_decompress(r.out, &out));
			EXPECT_TRUE(file_exists(dir.file("src")));
		} else {
			EXPECT_TRUE(file_exists(dir.file("src.qk")));
			// The name that was given goes, a link's target stays.
			EXPECT_FALSE(file_exists(dir.file("src")));
			// Set-user-ID, set-group-ID and sticky bits are never copied.
			EXPECT_EQ(stat_of(dir.file("src.qk")).st_mode & 07000, 0u);
		}
		if (std::string(c.name).rfind("symlink", 0) == 0) {
			EXPECT_EQ(read_file(dir.file("target")), "linked data\n");
		}
	}
}

TEST(Files, ExistingDestinationNeedsForce)
{
	scratch_dir dir;
	write_file(dir.file("a"), "new contents\n");
	write_file(dir.file("a.qk"), "old output");

	check_case(qk_case({ "a" }),
			{ 1, "", "qk: a.qk: File exists\n", { { "a", "new contents\n" }, { "a.qk", "old output" } } },
			&dir);
	check_case(qk_case({ "-f", "a" }), { 0, "", "", { { "a", absent() }, { "a.qk", qk_of("new contents\n") } } },
			&dir);
}

// Where the kernel refuses to link an output by its descriptor (ENOENT, as
// before Linux 6.10 without CAP_DAC_READ_SEARCH), it is linked through
// /proc/self/fd, and so is every later output of the run, at once.
TEST(Files, OutputsAreLinkedThroughProcWhereTheirDescriptorsCannotBe)
{
	scratch_dir dir;
	write_file(dir.file("a"), "first\n");
	write_file(dir.file("b"), "second\n");
	run_spec launch = qk_spec({ "a", "b" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_CALL", "linkat" }, { "QK_FAULT_ERRNO", "ENOENT" }, { "QK_FAULT_TRACE", dir.file("trace") } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	std::vector<std::string> links;
	for (const traced_call& c : traced_calls(dir.file("trace"), dir.path))
		if (c.kind == "linkat")
			links.push_back(c.target.rfind("/proc/self/fd/", 0) == 0 ? "/proc" : c.target);
	EXPECT_EQ(links, (std::vector<std::string> { "(unnamed)", "/proc", "/proc" }));
	for (const auto& [name, data] : { std::pair<std::string, std::string> { "a", "first\n" }, { "b", "second\n" } }) {
		std::string out;
		EXPECT_TRUE(qk_decompress(read_file(dir.file(name + ".qk")), &out) && out == data) << name;
		EXPECT_FALSE(file_exists(dir.file(name)));
	}
}

TEST(Files, KeepAndStdoutKeepTheSource)
{
	for (const char* option : { "-k", "-c" }) {
		SCOPED_TRACE(option);
		scratch_dir dir;
		write_file(dir.file("a"), "kept\n");
		const bool to_stdout = option[1] == 'c';
		check_case(qk_case({ option, "a" }),
				{ 0, to_stdout ? qk_of("kept\n") : content(""), "",
						{ { "a", "kept\n" }, { "a.qk", to_stdout ? absent() : qk_of("kept\n") } } },
				&dir);
	}
}

TEST(Files, OwnerGroupPermissionsAndTimesAreCopied)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving files away needs the superuser";

	scratch_dir dir;
	const std::string src = dir.file("notes");
	write_file(src, text_data(10000, 9));
	ASSERT_EQ(chown(src.c_str(), 1234, 5678), 0);
	ASSERT_EQ(chmod(src.c_str(), 0754), 0);
	const struct timespec times[2] = { { 1000000000, 123456789 }, { 1200000000, 987654321 } };
	ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

	// The output is read only after its times have been looked at.
	check_case(qk_case({ "notes" }), { 0, "", "", { { "notes", absent() } } }, &dir);
	ASSERT_FALSE(HasFailure());
	const struct stat st = stat_of(dir.file("notes.qk"));
	EXPECT_EQ(st.st_uid, 1234u);
	EXPECT_EQ(st.st_gid, 5678u);
	EXPECT_EQ(st.st_mode & 07777, 0754u);
	EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
	EXPECT_EQ(st.st_atim.tv_nsec, 123456000);
	EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
	EXPECT_EQ(st.st_mtim.tv_nsec, 987654000);
	std::string out;
	EXPECT_TRUE(qk_decompress(read_file(dir.file("notes.qk")), &out) && out == text_data(10000, 9));
}

// As an ordinary user the file cannot be given away: that is silent for the
// owner, a warning for the group, and then group and others get only what
// both had.
TEST(Files, UnprivilegedUserCannotGiveFilesAway)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs the superuser to set up files owned by others";

	scratch_dir top;
	ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
	const std::string dir = top.file("home");
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);

	// Another owner, our group: the owner cannot be set, silently.
	const std::string a = dir + "/a";
	write_file(a, "a\n", 0644);
	ASSERT_EQ(chown(a.c_str(), 1234, nobody), 0);
	run_result r = qk_as_nobody({ "a" }, dir);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	struct stat st = stat_of(dir + "/a.qk");
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_EQ(st.st_mode & 0777, 0644u);

	// Our file, a group we are not in: warning, and 0754 becomes 0744.
	const std::string b = dir + "/b";
	write_file(b, "b\n", 0754);
	ASSERT_EQ(chown(b.c_str(), nobody, 0), 0);
	r = qk_as_nobody({ "b" }, dir);
	EXPECT_EQ(r.exit_status, 2);
	EXPECT_EQ(r.err, std::string(QK_BIN) + ": b.qk: Cannot set the file group: Operation not permitted\n");
	st = stat_of(dir + "/b.qk");
	EXPECT_EQ(st.st_gid, nobody);
	EXPECT_EQ(st.st_mode & 0777, 0744u);
	EXPECT_FALSE(file_exists(b));
}

TEST(Files, ZeroBlocksBecomeHoles)
{
	struct sparse_case {
		const char* name;
		std::string data;
		bool expect_holes;
	};
	const std::string lead(8192, 'x');
	const sparse_case cases[] = {
		{ "data, zeros, short zero tail", lead + std::string(20000, '\0'), true },
		{ "only zeros", std::string(16384, '\0'), true },
		{ "large hole then data", lead + std::string(4 << 20, '\0') + "end", true },
		{ "short zero block only", std::string(100, '\0'), false },
	};
	for (const sparse_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("z.qk"), qk_compress(c.data));
		check_case(qk_case({ "-d", "z.qk" }), { 0, "", "", { { "z", c.data }, { "z.qk", absent() } } }, &dir);
		const struct stat st = stat_of(dir.file("z"));
		EXPECT_EQ(st.st_size, static_cast<off_t>(c.data.size()));
		if (c.expect_holes) {
			EXPECT_LT(st.st_blocks * 512, st.st_size);
		}
	}
}

TEST(Files, NoSparseWritesEveryByte)
{
	scratch_dir dir;
	const std::string data(1 << 20, '\0');
	write_file(dir.file("z.qk"), qk_compress(data));
	check_case(qk_case({ "-d", "--no-sparse", "z.qk" }), { 0, "", "", { { "z", data }, { "z.qk", absent() } } }, &dir);
	const struct stat st = stat_of(dir.file("z"));
	EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
	EXPECT_GE(st.st_blocks * 512, st.st_size);
}

// A file opened for appending may have other writers: holes would need
// writes at positions of our own, which could land on their data, so every
// zero is written.
TEST(Files, StandardOutputOpenedForAppendingGetsEveryByte)
{
	scratch_dir dir;
	const std::string data = "head" + std::string(1 << 20, '\0') + "tail";
	write_file(dir.file("z.qk"), qk_compress(data));
	write_file(dir.file("out"), "existing\n");

	run_spec launch = qk_case({ "-dc", "z.qk" });
	launch.stdout_path = dir.file("out");
	launch.stdout_append = true;
	check_case(launch, { 0, "", "", { { "out", "existing\n" + data }, { "z.qk", qk_compress(data) } } }, &dir);
	const struct stat st = stat_of(dir.file("out"));
	EXPECT_GE(st.st_blocks * 512, st.st_size);
}

// Two decompressions append to one file at once: the first has opened its
// output and decoded its first buffer when the fault library holds it back,
// right before its first write; the second runs to its end meanwhile. Both
// outputs must be there whole, one after the other.
TEST(Files, ConcurrentAppendingDecompressionsKeepBothOutputs)
{
	scratch_dir dir;
	const std::string zeros(1 << 20, '\0');
	const std::string first = text_data(300000, 1) + zeros + "end of the first\n";
	const std::string second = zeros + text_data(300000, 2);
	write_file(dir.file("first.qk"), qk_compress(first));
	write_file(dir.file("second.qk"), qk_compress(second));
	write_file(dir.file("out"), "existing\n");

	auto appending = [&](const char* name) {
		run_spec launch = qk_spec({ "-dc", name }, dir.path);
		launch.stdout_path = dir.file("out");
		launch.stdout_append = true;
		return launch;
	};
	run_result second_result;
	const run_result first_result = run_held(appending("first.qk"), { { "QK_FAULT_AT", "write" } }, dir.file("hold"),
			[&] { second_result = run(appending("second.qk")); });

	EXPECT_EQ(second_result.exit_status, 0);
	EXPECT_EQ(second_result.err, "");
	EXPECT_EQ(first_result.exit_status, 0);
	EXPECT_EQ(first_result.err, "");
	const std::string out = read_file(dir.file("out"));
	EXPECT_EQ(out.size(), 9 + first.size() + second.size());
	EXPECT_TRUE(out == "existing\n" + second + first);
}

// A drop box can be written but not read, so it cannot be opened to be
// flushed: the files are replaced all the same, after a flush of the file
// system through the new file.
TEST(Files, DropBoxDirectoryIsUsable)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs the superuser to set up a directory of another user";

	scratch_dir top;
	ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
	const std::string box = top.file("box");
	ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
	write_file(box + "/a", text_data(20000, 3), 0644);
	ASSERT_EQ(chown((box + "/a").c_str(), nobody, nobody), 0);
	ASSERT_EQ(chown(box.c_str(), nobody, nobody), 0);
	ASSERT_EQ(chmod(box.c_str(), 0300), 0);
	const std::string trace = top.file("trace");

	for (const char* option : { "-z", "-d" }) {
		SCOPED_TRACE(option);
		const bool compress = option[1] == 'z';
		const std::string src = box + (compress ? "/a" : "/a.qk");
		const std::string dest = box + (compress ? "/a.qk" : "/a");
		write_file(trace, "", 0666);
		run_spec launch = nobody_spec({ option, compress ? "a" : "a.qk" }, box);
		inject_faults(&launch, { { "QK_FAULT_TRACE", trace } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(file_exists(src));
		EXPECT_TRUE(file_exists(dest));
		EXPECT_NE(read_file(trace).find("syncfs\t" + dest + "\t"), std::string::npos);
	}
	ASSERT_EQ(chmod(box.c_str(), 0700), 0);
	EXPECT_EQ(read_file(box + "/a"), text_data(20000, 3));
}
