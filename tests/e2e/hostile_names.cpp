// Names that break naive code: newlines, leading dashes, bytes that are not
// UTF-8, names at and beyond the system's length limits, names that already
// carry a suffix, huge and enormous name lists, and a source that is replaced
// by another file while it is being compressed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "e2e/qk_run.hpp"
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

std::string decoded(const std::string& path)
{
	std::string out;
	EXPECT_TRUE(qk_decompress(read_file(path), &out)) << path;
	return out;
}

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

		// On the command line "-" is standard input, which is empty here.
		const run_result r = qk(args, dir.path);
		EXPECT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		for (const std::string& n : odd_names) {
			SCOPED_TRACE(n);
			if (n == "-" && !from_list) {
				EXPECT_EQ(read_file(dir.file("-")), "contents of -");
				continue;
			}
			EXPECT_FALSE(file_exists(dir.file(n)));
			EXPECT_EQ(decoded(dir.file(n + ".qk")), "contents of " + n);
		}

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
		const run_result d = qk(back, dir.path);
		EXPECT_EQ(d.exit_status, 0) << d.err;
		EXPECT_EQ(d.err, "");
		for (const std::string& n : odd_names) {
			SCOPED_TRACE(n);
			EXPECT_EQ(read_file(dir.file(n)), "contents of " + n);
			EXPECT_FALSE(file_exists(dir.file(n + ".qk")));
		}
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

	const run_result c = qk({ "--", missing, has_suffix }, dir.path);
	EXPECT_EQ(c.exit_status, 1);
	EXPECT_EQ(c.err, "qk: " + missing + ": No such file or directory\n"
			"qk: " + has_suffix + ": File already has `.qk' suffix, skipping\n");
	EXPECT_EQ(read_file(dir.file(has_suffix)), "data");
	EXPECT_FALSE(file_exists(dir.file(has_suffix + ".qk")));

	const run_result d = qk({ "-d", "--", unknown }, dir.path);
	EXPECT_EQ(d.exit_status, 2);
	EXPECT_EQ(d.err, "qk: " + unknown + ": Filename has an unknown suffix, skipping\n");
	EXPECT_EQ(read_file(dir.file(unknown)), qk_compress("data"));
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
		const run_result r = qk(args, dir.path);
		EXPECT_EQ(r.err, c.err);
		if (c.err.empty()) {
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_FALSE(file_exists(dir.file(c.name)));
			EXPECT_TRUE(file_exists(dir.file(c.name + c.added)));
		} else {
			EXPECT_EQ(r.exit_status, 2);
			EXPECT_EQ(read_file(dir.file(c.name)), "payload");
		}
	}

	// ".qk" alone has nothing before the suffix.
	scratch_dir dir;
	write_file(dir.file(".qk"), qk_compress("x"));
	write_file(dir.file("a.tqk"), qk_compress("tar"));
	const run_result d = qk({ "-d", ".qk", "a.tqk" }, dir.path);
	EXPECT_EQ(d.exit_status, 2);
	EXPECT_EQ(d.err, "qk: .qk: Filename has an unknown suffix, skipping\n");
	EXPECT_EQ(read_file(dir.file("a.tar")), "tar");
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

	const run_result r = qk({ "-0", fits, too_long }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: " + too_long + ".qk: File name too long\n");
	EXPECT_EQ(decoded(dir.file(fits + ".qk")), "fits");
	EXPECT_EQ(read_file(dir.file(too_long)), "no room for the suffix");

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
	const run_result p = qk({ "-0", path, deeper }, dir.path);
	EXPECT_EQ(p.exit_status, 1);
	EXPECT_EQ(p.err, "qk: " + path + ".qk: File name too long\n"
			"qk: " + deeper + ": File name too long\n");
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
	const run_result h = qk({ "-0", "--files0=huge.list" }, dir.path);
	EXPECT_EQ(h.exit_status, 1);
	EXPECT_TRUE(h.err == "qk: " + huge + ": File name too long\n") << h.err.size() << " bytes of messages";
	EXPECT_EQ(decoded(dir.file("a.qk")), "a");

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
	const run_result m = qk({ "-0", "--files0=many.list" }, dir.path);
	EXPECT_EQ(m.exit_status, 1);
	EXPECT_TRUE(m.err == expected_err) << "messages differ; " << m.err.size() << " bytes";
	for (int i = 0; i < 100000; i += 10000) {
		const std::string name = "real-" + std::to_string(i);
		EXPECT_FALSE(file_exists(dir.file(name)));
		EXPECT_EQ(decoded(dir.file(name + ".qk")), name);
	}
}

// The source is replaced by another file after it was opened and before it
// would be removed: the identity check keeps the newcomer, and the output of
// what it replaced goes, as if the run had not been.
TEST(HostileNames, SourceReplacedBeforeItsRemovalIsKept)
{
	{
		scratch_dir dir;
		write_file(dir.file("notes"), "original\n");
		write_file(dir.file("notes.swap"), "newcomer\n");
		run_spec launch = qk_spec({ "-0", "notes" }, dir.path);
		inject_faults(&launch, { { "QK_FAULT_SWAP", "notes" }, { "QK_FAULT_SWAP_BEFORE", "fsync" } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, "qk: notes: File seems to have been moved, not removing\n");
		EXPECT_EQ(read_file(dir.file("notes")), "newcomer\n");
		EXPECT_FALSE(file_exists(dir.file("notes.qk")));
	}

	// With --force the link is followed when it is checked, too: a link that
	// now leads elsewhere is not removed.
	{
		scratch_dir dir;
		write_file(dir.file("target"), "original\n");
		write_file(dir.file("other"), "other\n");
		ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
		ASSERT_EQ(symlink("other", dir.file("link.swap").c_str()), 0);
		run_spec launch = qk_spec({ "-0", "-f", "link" }, dir.path);
		inject_faults(&launch, { { "QK_FAULT_SWAP", "link" }, { "QK_FAULT_SWAP_BEFORE", "fsync" } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, "qk: link: File seems to have been moved, not removing\n");
		EXPECT_EQ(read_file(dir.file("link")), "other\n");
		EXPECT_EQ(read_file(dir.file("target")), "original\n");
		EXPECT_FALSE(file_exists(dir.file("link.qk")));
	}

	// A failed output replaced meanwhile by another file: that file stays.
	{
		scratch_dir dir;
		write_file(dir.file("notes.qk"), qk_compress("original\n"));
		write_file(dir.file("notes.swap"), "newcomer\n");
		run_spec launch = qk_spec({ "-d", "notes.qk" }, dir.path);
		inject_faults(&launch, { { "QK_FAULT_SWAP", "notes" }, { "QK_FAULT_SWAP_BEFORE", "write" },
				{ "QK_FAULT_CALL", "write" } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, "qk: notes: Write error: Input/output error\n"
				"qk: notes: File seems to have been moved, not removing\n");
		EXPECT_EQ(read_file(dir.file("notes")), "newcomer\n");
		EXPECT_EQ(read_file(dir.file("notes.qk")), qk_compress("original\n"));
	}
}
