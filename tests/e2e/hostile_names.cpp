// SPDX-License-Identifier: MIT
// Names that break naive code: newlines, leading dashes, bytes that are not
// UTF-8, names at and beyond the system's length limits, names that already
// carry a suffix, huge and enormous name lists, and a source that is replaced
// by another file while it is being compressed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>
#include <cstring>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

const std::string odd_names[] = {
	"new\nline",
	"\nleading newline",
	"-dash",
	"--long-dash",
	"-",
	"\xff\xfe\x80 not UTF-8",
	"tab\there",
	"  spaces  ",
	"(stdin)",
	"*?[glob]",
	"back\\slash",
	"\x1b[31mescape",
};

std::string nul_list(const std::vector<std::string>& names)
{
	std::string list;
	for (const std::string& n : names)
		list += n + '\0';
	return list;
}

} // namespace

// Each name goes through compression and back unchanged, both from the
// command line (after "--") and from a --files0 list.
TEST(HostileNames, OddNamesRoundTrip)
{
	for (bool from_list : { false, true }) {
		SCOPED_TRACE(from_list ? "--files0 list" : "command line");
		scratch_dir dir;
		std::vector<std::string> args = { "-0" };
		if (from_list) {
			write_file(dir.file("list"), nul_list({ std::begin(odd_names), std::end(odd_names) }));
			args.push_back("--files0=list");
		} else {
			args.push_back("--");
			args.insert(args.end(), std::begin(odd_names), std::end(odd_names));
		}
		for (const std::string& n : odd_names)
			write_file(dir.file(n), "contents of " + n);

		// On the command line "-" is standard input, which is empty here:
		// its compressed form goes to standard output.
		std::vector<file_expect> packed_files;
		for (const std::string& n : odd_names) {
			if (n == "-" && !from_list) {
				packed_files.push_back({ "-", "contents of -" });
				continue;
			}
			packed_files.push_back({ n, absent() });
			packed_files.push_back({ n + ".qk", qk_of("contents of " + n) });
		}
		check_case(qk_case(args), { 0, from_list ? content("") : qk_of(""), "", packed_files }, &dir);

		std::vector<std::string> back = { "-d" };
		if (from_list) {
			std::vector<std::string> packed;
			for (const std::string& n : odd_names)
				packed.push_back(n + ".qk");
			write_file(dir.file("list"), nul_list(packed));
			back.push_back("--files0=list");
		} else {
			back.push_back("--");
			for (const std::string& n : odd_names)
				if (n != "-")
					back.push_back(n + ".qk");
		}
		std::vector<file_expect> plain_files;
		for (const std::string& n : odd_names) {
			plain_files.push_back({ n, "contents of " + n });
			plain_files.push_back({ n + ".qk", absent() });
		}
		check_case(qk_case(back), { 0, "", "", plain_files }, &dir);
	}
}

// A diagnostic carries the name exactly as it was given, whatever its bytes.
TEST(HostileNames, MessagesQuoteTheNameAsGiven)
{
	scratch_dir dir;
	const std::string missing = "-gone\nwith\xff bytes";
	const std::string has_suffix = "--x\n.qk";
	const std::string unknown = "\xfeno suffix";
	write_file(dir.file(has_suffix), "data");
	write_file(dir.file(unknown), qk_compress("data"));

	check_case(qk_case({ "--", missing, has_suffix }),
			{ 1, "",
					"qk: " + missing + ": No such file or directory\n"
							   "qk: "
							+ has_suffix + ": File already has `.qk' suffix, skipping\n",
					{ { has_suffix, "data" }, { has_suffix + ".qk", absent() } } },
			&dir);
	check_case(qk_case({ "-d", "--", unknown }),
			{ 2, "", "qk: " + unknown + ": Filename has an unknown suffix, skipping\n",
					{ { unknown, qk_compress("data") } } },
			&dir);
}

// Every name that already carries a suffix of the format is left alone, and
// decompression maps each suffix to its own ending.
TEST(HostileNames, NamesThatAlreadyCarryASuffix)
{
	struct suffix_case {
		std::vector<std::string> options;
		std::string name;
		std::string err; // empty: compressed to `name` + `added`
		std::string added;
	};
	const suffix_case cases[] = {
		{ {}, "a.qk", "qk: a.qk: File already has `.qk' suffix, skipping\n", "" },
		{ {}, "a.tqk", "qk: a.tqk: File already has `.tqk' suffix, skipping\n", "" },
		{ {}, "a.lzma", "", ".qk" },
		{ {}, ".qk", "", ".qk" },
		{ {}, "a.qk.bak", "", ".qk" },
		{ { "--format=lzma" }, "a.tlz", "qk: a.tlz: File already has `.tlz' suffix, skipping\n", "" },
		{ { "--format=lzma" }, "a.qk", "", ".lzma" },
		{ { "--suffix=.z" }, "a.z", "qk: a.z: File already has `.z' suffix, skipping\n", "" },
		{ { "--suffix=.z" }, "a.qk", "qk: a.qk: File already has `.qk' suffix, skipping\n", "" },
	};
	for (const suffix_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file(c.name), "payload");
		std::vector<std::string> args = c.options;
		args.push_back("-0");
		args.push_back(c.name);
		if (c.err.empty())
			check_case(qk_case(args),
					{ 0, "", "", { { c.name, absent() }, { c.name + c.added, anything() } } }, &dir);
		else
			check_case(qk_case(args), { 2, "", c.err, { { c.name, "payload" } } }, &dir);
	}

	// ".qk" alone has nothing before the suffix.
	scratch_dir dir;
	write_file(dir.file(".qk"), qk_compress("x"));
	write_file(dir.file("a.tqk"), qk_compress("tar"));
	check_case(qk_case({ "-d", ".qk", "a.tqk" }),
			{ 2, "", "qk: .qk: Filename has an unknown suffix, skipping\n",
					{ { ".qk", qk_compress("x") }, { "a.tar", "tar" }, { "a.tqk", absent() } } },
			&dir);
}

// Names at the limits: a component that fits, one whose output name does
// not, and paths longer than the system allows.
TEST(HostileNames, NamesAtTheLengthLimits)
{
	scratch_dir dir;
	const std::string fits(NAME_MAX - 3, 'f');
	const std::string too_long(NAME_MAX, 'g');
	write_file(dir.file(fits), "fits");
	write_file(dir.file(too_long), "no room for the suffix");

	check_case(qk_case({ "-0", fits, too_long }),
			{ 1, "", "qk: " + too_long + ".qk: File name too long\n",
					{ { fits, absent() }, { fits + ".qk", qk_of("fits") }, { too_long, "no room for the suffix" } } },
			&dir);

	// A path just below PATH_MAX, through directories: the source opens,
	// the output name with its suffix is too long.
	std::string path;
	int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_NE(fd, -1);
	for (char letter = 'a'; path.size() + 201 < PATH_MAX - 8; ++letter) {
		const std::string c(200, letter);
		ASSERT_EQ(mkdirat(fd, c.c_str(), 0755), 0);
		const int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
		close(fd);
		ASSERT_NE(fd = next, -1);
		path += c + "/";
	}
	const std::string leaf(PATH_MAX - 2 - path.size(), 'z');
	path += leaf;
	ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 2));
	const int file = openat(fd, leaf.c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_NE(file, -1);
	ASSERT_EQ(write(file, "deep", 4), 4);
	close(file);

	const std::string deeper = path + "/beyond";
	check_case(qk_case({ "-0", path, deeper }),
			{ 1, "",
					"qk: " + path + ".qk: File name too long\n"
							"qk: "
							+ deeper + ": File name too long\n" },
			&dir);
	char back[5] = {};
	const int src = openat(fd, leaf.c_str(), O_RDONLY);
	EXPECT_EQ(read(src, back, 4), 4);
	EXPECT_STREQ(back, "deep");
	close(src);

	// The file's full name is too long for the removal by full names that
	// cleans up the scratch directory; the directories are not.
	unlinkat(fd, leaf.c_str(), 0);
	close(fd);
}

// A --files0 list with a name of a mebibyte, and one with 100,000 names.
TEST(HostileNames, HugeNameLists)
{
	scratch_dir dir;
	const std::string huge(1 << 20, 'n');
	write_file(dir.file("a"), "a");
	write_file(dir.file("huge.list"), nul_list({ huge, "a" }));
	check_case(qk_case({ "-0", "--files0=huge.list" }),
			{ 1, "", "qk: " + huge + ": File name too long\n", { { "a", absent() }, { "a.qk", qk_of("a") } } },
			&dir);

	// Every 10,000th name exists; each other one gets its own message.
	std::string list;
	std::string expected_err;
	for (int i = 0; i < 100000; ++i) {
		const std::string name = (i % 10000 == 0 ? "real-" : "missing-") + std::to_string(i);
		list += name + '\0';
		if (i % 10000 == 0)
			write_file(dir.file(name), name);
		else
			expected_err += "qk: " + name + ": No such file or directory\n";
	}
	write_file(dir.file("many.list"), list);
	std::vector<file_expect> compressed;
	for (int i = 0; i < 100000; i += 10000) {
		const std::string name = "real-" + std::to_string(i);
		compressed.push_back({ name, absent() });
		compressed.push_back({ name + ".qk", qk_of(name) });
	}
	check_case(qk_case({ "-0", "--files0=many.list" }), { 1, "", expected_err, compressed }, &dir);
}

// The source is replaced by another file after it was opened and before it
// would be removed: the identity check keeps the newcomer, and the output of
// what it replaced goes, as if the run had not been.
namespace {

/// Runs qk with `args` in `dir`, held by the fault shim just before its first
/// flush while `meanwhile` runs, then let go.
run_result run_held_at_flush(const scratch_dir& dir, std::vector<std::string> args,
		const std::function<void()>& meanwhile)
{
	run_spec launch = qk_case(std::move(args));
	launch.cwd = dir.path;
	return run_held(launch, { { "QK_FAULT_AT", "syncfs" } }, dir.file("hold"), meanwhile);
}

} // namespace

TEST(HostileNames, SourceReplacedBeforeItsRemovalIsKept)
{
	// Another file renamed over the source: the data that was read now has
	// no name, and the output, its only copy, stays beside the newcomer.
	{
		scratch_dir dir;
		write_file(dir.file("notes"), "original\n");
		write_file(dir.file("notes.swap"), "newcomer\n");
		run_spec launch = qk_case({ "-0", "notes" });
		inject_faults(&launch, { { "QK_FAULT_SWAP", "notes" }, { "QK_FAULT_SWAP_BEFORE", "syncfs" } });
		check_case(launch,
				{ 1, "", "qk: notes: File seems to have been moved, not removing\n",
						{ { "notes", "newcomer\n" }, { "notes.qk", qk_of("original\n") } } },
				&dir);
	}

	// The source deleted while it is compressed: the output is all that is
	// left of it. Moved away under another name: the data lives on there,
	// so the output of it goes.
	struct while_held {
		const char* what;
		bool (*act)(const scratch_dir& dir);
		bool output_kept;
	};
	const while_held cases[] = {
		{ "deleted", [](const scratch_dir& d) { return unlink(d.file("notes").c_str()) == 0; }, true },
		{ "moved", [](const scratch_dir& d) { return rename(d.file("notes").c_str(), d.file("elsewhere").c_str()) == 0; }, false },
	};
	for (const while_held& c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		write_file(dir.file("notes"), "original\n");
		const run_result result = run_held_at_flush(dir, { "-0", "notes" }, [&] { EXPECT_TRUE(c.act(dir)); });
		EXPECT_EQ(result.exit_status, 1);
		EXPECT_EQ(result.err, "qk: notes: File seems to have been moved, not removing\n");
		EXPECT_FALSE(file_exists(dir.file("notes")));
		if (c.output_kept) {
			std::string data;
			EXPECT_TRUE(qk_decompress(read_file(dir.file("notes.qk")), &data));
			EXPECT_EQ(data, "original\n");
		} else {
			EXPECT_FALSE(file_exists(dir.file("notes.qk")));
			EXPECT_EQ(read_file(dir.file("elsewhere")), "original\n");
		}
	}

	// With --force the link is followed when it is checked, too: a link that
	// now leads elsewhere is not removed.
	{
		scratch_dir dir;
		write_file(dir.file("target"), "original\n");
		write_file(dir.file("other"), "other\n");
		ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
		ASSERT_EQ(symlink("other", dir.file("link.swap").c_str()), 0);
		run_spec launch = qk_case({ "-0", "-f", "link" });
		inject_faults(&launch, { { "QK_FAULT_SWAP", "link" }, { "QK_FAULT_SWAP_BEFORE", "syncfs" } });
		check_case(launch,
				{ 1, "", "qk: link: File seems to have been moved, not removing\n",
						{ { "link", "other\n" }, { "target", "original\n" }, { "link.qk", absent() } } },
				&dir);
	}

	// A file put under the output's name while it is coded stays: the
	// output, which has no name until it is complete, fails with it or
	// without, and leaves nothing.
	const struct {
		const char* what;
		std::vector<std::pair<std::string, std::string>> faults;
		const char* err;
	} newcomers[] = {
		{ "failed output",
				{ { "QK_FAULT_SWAP", "notes" }, { "QK_FAULT_SWAP_BEFORE", "write" }, { "QK_FAULT_CALL", "write" } },
				"qk: notes: Write error: Input/output error\n" },
		{ "complete output", { { "QK_FAULT_SWAP", "notes" }, { "QK_FAULT_SWAP_BEFORE", "write" } },
				"qk: notes: File exists\n" },
		{ "complete output under a hidden name",
				{ { "QK_FAULT_SWAP", "notes" }, { "QK_FAULT_SWAP_BEFORE", "write" }, { "QK_FAULT_NO_TMPFILE", "1" } },
				"qk: notes: File exists\n" },
	};
	for (const auto& c : newcomers) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		write_file(dir.file("notes.qk"), qk_compress("original\n"));
		write_file(dir.file("notes.swap"), "newcomer\n");
		run_spec launch = qk_case({ "-d", "notes.qk" });
		inject_faults(&launch, c.faults);
		check_case(launch,
				{ 1, "", c.err, { { "notes", "newcomer\n" }, { "notes.qk", qk_compress("original\n") } } },
				&dir);
		EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string> { "notes", "notes.qk" }));
	}
}
