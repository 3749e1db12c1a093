// SPDX-License-Identifier: MIT
// The run as a whole: exit status over several files, name lists, the
// terminal rules and the standard descriptors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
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
		const bool good = std::find(c.args.begin(), c.args.end(), "good") != c.args.end();
		check_case(qk_case(c.args),
				{ c.status, "", c.err,
						{ { "good", good ? absent() : content("good\n") },
								{ "good.qk", good ? qk_of("good\n") : absent() }, { "link.qk", absent() } } },
				&dir);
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
				"`--files0' instead of `--files'?\n",
				1 },
	};
	for (const list_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("a"), "A\n");
		write_file(dir.file("b"), "B\n");
		write_file(dir.file("list"), c.list);
		std::vector<file_expect> files = { { "a.qk", qk_of("A\n") }, { "b.qk", qk_of("B\n") } };
		if (c.compressed.size() < 2)
			files[1] = { "b", "B\n" };
		check_case(qk_case({ c.option }), { c.status, "", c.err, files }, &dir);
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
	check_case(qk_case({ "--files=list" }), { 0, "", "", { { long_name + ".qk", qk_of("x") } } }, &dir);
}

TEST(Driver, NameListFromStandardInput)
{
	scratch_dir dir;
	write_file(dir.file("a"), "A\n");
	check_case(with_stdin(qk_case({ "--files", "-" }), "a\n"),
			{ 1, "",
					"qk: Cannot read data from standard input when reading filenames from standard input\n",
					{ { "a.qk", qk_of("A\n") } } },
			&dir);

	// Only a list and no names: standard input is not read as data.
	check_case(with_stdin(qk_case({ "--files0" }), std::string("a.qk\0", 5)),
			{ 2, "", "qk: a.qk: File already has `.qk' suffix, skipping\n", { { "a.qk", qk_of("A\n") } } }, &dir);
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
	for (const std::vector<std::string>& args : { std::vector<std::string> {},
			     std::vector<std::string> { "-" }, std::vector<std::string> { "-c", "a", "b" },
			     std::vector<std::string> { "-cf", "a" } }) {
		run_spec launch = qk_case(args);
		launch.stdout_pty = true;
		check_case(launch, { 1, "", refused, { { "a", "A\n" }, { "a.qk", absent() } } }, &dir);
	}

	// Reading compressed data from a terminal is refused, without the hint.
	for (const std::vector<std::string>& args : { std::vector<std::string> { "-d" },
			     std::vector<std::string> { "-t", "-" } }) {
		run_spec launch = qk_case(args);
		launch.stdin_kind = input_kind::pty;
		check_case(launch, { 1, "", "qk: Compressed data cannot be read from a terminal\n" }, &dir);
	}

	// Decompressed data may go to a terminal.
	run_spec launch = qk_case({ "-dc", "a2.qk" });
	launch.stdout_pty = true;
	check_case(launch, { 0, "plain to the terminal\n" }, &dir);

	// "-" among names while standard output is a terminal: only it is skipped.
	launch = qk_case({ "a", "-", "b" });
	launch.stdout_pty = true;
	check_case(launch,
			{ 1, "", "qk: Compressed data cannot be written to a terminal\n",
					{ { "a.qk", qk_of("A\n") }, { "b.qk", qk_of("B\n") } } },
			&dir);
}

TEST(Driver, StandardOutputThatCannotBeWritten)
{
	scratch_dir dir;
	write_file(dir.file("a"), text_data(100000, 1));

	struct full_case {
		std::vector<std::string> args;
		std::string err;
	};
	const full_case cases[] = {
		{ { "-c", "a" }, "qk: (stdout): Write error: No space left on device\n" },
		// Text printed through the C library's stream is checked at exit.
		{ { "--help" }, "qk: Writing to standard output failed: No space left on device\n" },
		{ { "-qq", "--version" }, "" },
	};
	for (const full_case& c : cases) {
		run_spec launch = qk_case(c.args);
		launch.stdout_path = "/dev/full";
		check_case(launch, { 1, "", c.err, { { "a", text_data(100000, 1) } } }, &dir);
	}
}

TEST(Driver, ClosedStandardDescriptorsAreRefilled)
{
	scratch_dir dir;
	write_file(dir.file("a"), "A\n");

	// Descriptor 1 becomes /dev/null opened for reading: writing fails.
	run_spec launch = qk_case({ "-c", "a" });
	launch.close_fds = { 1 };
	check_case(launch, { 1, "", "qk: (stdout): Write error: Bad file descriptor\n" }, &dir);

	// Descriptor 0 becomes /dev/null opened for writing: reading fails.
	launch = qk_case({ "-dc" });
	launch.close_fds = { 0 };
	check_case(launch, { 1, "", "qk: (stdin): Read error: Bad file descriptor\n" }, &dir);

	// Without standard error the work is still done; the created file must
	// not take descriptor 2.
	launch = qk_case({ "a" });
	launch.close_fds = { 2 };
	check_case(launch, { 0, "", "", { { "a.qk", qk_of("A\n") }, { "a", absent() } } }, &dir);
}
