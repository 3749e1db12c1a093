// The run as a whole: exit status over several files, name lists, the
// terminal rules and the standard descriptors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

TEST(Driver, ExitStatusOverSeveralFiles)
{
	struct status_case {
		const char* name;
		std::vector<std::string> args;
		int status;
		const char* err;
	};
	const status_case cases[] = {
		{ "all fine", { "good" }, 0, "" },
		{ "a warning", { "good", "link" }, 2, "qk: link: Is a symbolic link, skipping\n" },
		{ "a warning under -Q", { "-Q", "link" }, 0, "qk: link: Is a symbolic link, skipping\n" },
		{ "warning then error", { "link", "missing" }, 1,
				"qk: link: Is a symbolic link, skipping\nqk: missing: No such file or directory\n" },
		{ "error then warning under -Q", { "-Q", "missing", "link" }, 1,
				"qk: missing: No such file or directory\nqk: link: Is a symbolic link, skipping\n" },
		{ "warning hidden by -q", { "-q", "link" }, 2, "" },
		{ "error hidden by -qq", { "-qq", "missing" }, 1, "" },
		{ "empty name", { "", "good" }, 1, "qk: Empty filename, skipping\n" },
	};
	for (const status_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("good"), "good\n");
		ASSERT_EQ(symlink("good", dir.file("link").c_str()), 0);
		const run_result r = qk(c.args, dir.path);
		EXPECT_EQ(r.exit_status, c.status);
		EXPECT_EQ(r.err, c.err);
	}
}

TEST(Driver, NameLists)
{
	struct list_case {
		const char* name;
		const char* option;
		std::string list;
		std::vector<std::string> compressed;
		const char* err;
		int status;
	};
	const list_case cases[] = {
		{ "newline list with blank lines", "--files=list", "a\n\n\nb\n", { "a", "b" }, "", 0 },
		{ "last name without newline", "--files=list", "a\nb", { "a" },
				"qk: list: Unexpected end of input when reading filenames\n", 1 },
		{ "null list", "--files0=list", std::string("a\0b\0", 4), { "a", "b" }, "", 0 },
		{ "null in a newline list", "--files=list", std::string("a\nb\0", 4), { "a" },
				"qk: list: Null character found when reading filenames; maybe you meant to use "
				"`--files0' instead of `--files'?\n", 1 },
	};
	for (const list_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("a"), "A\n");
		write_file(dir.file("b"), "B\n");
		write_file(dir.file("list"), c.list);
		const run_result r = qk({ c.option }, dir.path);
		EXPECT_EQ(r.exit_status, c.status);
		EXPECT_EQ(r.err, c.err);
		for (const std::string& name : c.compressed)
			EXPECT_TRUE(file_exists(dir.file(name + ".qk"))) << name;
		if (c.compressed.size() < 2) {
			EXPECT_FALSE(file_exists(dir.file("b.qk")));
		}
	}

	// A name longer than the name buffer, which has to grow twice, reaches
	// the file system whole.
	scratch_dir dir;
	std::string long_name;
	for (int i = 0; i < 6; ++i) {
		long_name += std::string(100, static_cast<char>('a' + i));
		ASSERT_EQ(mkdir(dir.file(long_name).c_str(), 0755), 0);
		long_name += '/';
	}
	long_name += "file";
	write_file(dir.file(long_name), "x");
	write_file(dir.file("list"), long_name + "\n");
	const run_result r = qk({ "--files=list" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_TRUE(file_exists(dir.file(long_name + ".qk")));
}

TEST(Driver, NameListFromStandardInput)
{
	scratch_dir dir;
	write_file(dir.file("a"), "A\n");
	run_spec launch = qk_spec({ "--files", "-" }, dir.path);
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = "a\n";
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: Cannot read data from standard input when reading filenames from "
			"standard input\n");
	EXPECT_TRUE(file_exists(dir.file("a.qk")));

	// Only a list and no names: standard input is not read as data.
	const run_result only_list = qk_stdin({ "--files0" }, std::string("a.qk\0", 5), dir.path);
	EXPECT_EQ(only_list.exit_status, 2);
	EXPECT_EQ(only_list.err, "qk: a.qk: File already has `.qk' suffix, skipping\n");
}

TEST(Driver, CompressedDataNeverTouchesATerminal)
{
	scratch_dir dir;
	write_file(dir.file("a"), "A\n");
	write_file(dir.file("b"), "B\n");
	write_file(dir.file("a2.qk"), qk_compress("plain to the terminal\n"));

	const std::string refused = "qk: Compressed data cannot be written to a terminal\n"
			"qk: Try `qk --help' for more information.\n";

	// Compressing to standard output that is a terminal is refused before
	// any file is read.
	for (const std::vector<std::string>& args : { std::vector<std::string>{},
			     std::vector<std::string>{ "-" }, std::vector<std::string>{ "-c", "a", "b" },
			     std::vector<std::string>{ "-cf", "a" } }) {
		run_spec launch = qk_spec(args, dir.path);
		launch.stdout_pty = true;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, refused);
		EXPECT_EQ(r.out, "");
	}
	EXPECT_EQ(read_file(dir.file("a")), "A\n");

	// Reading compressed data from a terminal is refused, without the hint.
	for (const std::vector<std::string>& args : { std::vector<std::string>{ "-d" },
			     std::vector<std::string>{ "-t", "-" } }) {
		run_spec launch = qk_spec(args, dir.path);
		launch.stdin_kind = input_kind::pty;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, "qk: Compressed data cannot be read from a terminal\n");
	}

	// Decompressed data may go to a terminal.
	run_spec launch = qk_spec({ "-dc", "a2.qk" }, dir.path);
	launch.stdout_pty = true;
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "plain to the terminal\n");

	// "-" among names while standard output is a terminal: only it is skipped.
	launch = qk_spec({ "a", "-", "b" }, dir.path);
	launch.stdout_pty = true;
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: Compressed data cannot be written to a terminal\n");
	EXPECT_TRUE(file_exists(dir.file("a.qk")));
	EXPECT_TRUE(file_exists(dir.file("b.qk")));
}

TEST(Driver, StandardOutputThatCannotBeWritten)
{
	scratch_dir dir;
	write_file(dir.file("a"), text_data(100000, 1));

	run_spec launch = qk_spec({ "-c", "a" }, dir.path);
	launch.stdout_path = "/dev/full";
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdout): Write error: No space left on device\n");
	EXPECT_TRUE(file_exists(dir.file("a")));

	// Text printed through the C library's stream is checked at exit.
	launch = qk_spec({ "--help" }, dir.path);
	launch.stdout_path = "/dev/full";
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: Writing to standard output failed: No space left on device\n");

	launch = qk_spec({ "-qq", "--version" }, dir.path);
	launch.stdout_path = "/dev/full";
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "");
}

TEST(Driver, ClosedStandardDescriptorsAreRefilled)
{
	scratch_dir dir;
	write_file(dir.file("a"), "A\n");

	// Descriptor 1 becomes /dev/null opened for reading: writing fails.
	run_spec launch = qk_spec({ "-c", "a" }, dir.path);
	launch.close_fds = { 1 };
	run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdout): Write error: Bad file descriptor\n");

	// Descriptor 0 becomes /dev/null opened for writing: reading fails.
	launch = qk_spec({ "-dc" }, dir.path);
	launch.close_fds = { 0 };
	r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: (stdin): Read error: Bad file descriptor\n");

	// Without standard error the work is still done; the created file must
	// not take descriptor 2.
	launch = qk_spec({ "a" }, dir.path);
	launch.close_fds = { 2 };
	r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	std::string out;
	EXPECT_TRUE(qk_decompress(read_file(dir.file("a.qk")), &out));
	EXPECT_EQ(out, "A\n");
}
