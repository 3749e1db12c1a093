// SPDX-License-Identifier: MIT
// -r: whole trees in every mode, what a walk passes by, an unreadable
// directory, and directories swapped for links while the walk runs.

#include <cerrno>
#include <chrono>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"

using namespace qktest;

namespace {

/// Every name under `root` (not following links) with what it is: "dir",
/// "fifo", "-> target", "qk: " and what a .qk file decodes to, or the
/// file's bytes.
std::map<std::string, std::string> tree_of(const std::string& root, const std::string& rel = "")
{
	std::map<std::string, std::string> found;
	const std::string here = rel.empty() ? root : root + "/" + rel;
	DIR* dir = opendir(here.c_str());
	EXPECT_NE(dir, nullptr) << here;
	if (dir == nullptr)
		return found;
	while (const dirent* ent = readdir(dir)) {
		const std::string name = ent->d_name;
		if (name == "." || name == "..")
			continue;
		const std::string path = rel.empty() ? name : rel + "/" + name;
		const std::string full = root + "/" + path;
		struct stat st;
		EXPECT_EQ(lstat(full.c_str(), &st), 0) << full;
		if (S_ISDIR(st.st_mode)) {
			found[path] = "dir";
			const auto below = tree_of(root, path);
			found.insert(below.begin(), below.end());
		} else if (S_ISLNK(st.st_mode)) {
			char target[4096];
			const ssize_t n = readlink(full.c_str(), target, sizeof(target));
			found[path] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
		} else if (S_ISFIFO(st.st_mode)) {
			found[path] = "fifo";
		} else {
			const std::string bytes = read_file(full);
			std::string decoded;
			found[path] = qk_decompress(bytes, &decoded) ? "qk: " + decoded : bytes;
		}
	}
	closedir(dir);
	return found;
}

constexpr uid_t nobody = 65534;

/// The superuser reads every directory, so a tree with an unreadable one is
/// walked as `nobody` then, with the tree given to that user. The messages
/// then carry the full program name.
struct tree_runner {
	bool as_nobody = geteuid() == 0;
	std::string prefix = as_nobody ? std::string(QK_BIN) + ": " : "qk: ";

	run_spec launch_of(const std::vector<std::string>& args) const
	{
		if (!as_nobody)
			return qk_case(args);
		run_spec launch;
		launch.program = "/usr/bin/setpriv";
		launch.args = { "--reuid=65534", "--regid=65534", "--clear-groups", QK_BIN };
		launch.args.insert(launch.args.end(), args.begin(), args.end());
		return launch;
	}
};

void give_to_nobody(const std::string& root)
{
	for (const auto& [name, what] : tree_of(root)) {
		(void)what;
		ASSERT_EQ(lchown((root + "/" + name).c_str(), nobody, nobody), 0) << name;
	}
	ASSERT_EQ(chown(root.c_str(), nobody, nobody), 0);
}

const std::string alone_delta = alone_compress("delta\n");

/// The tree every mode is run on, and the directory beside it that a link
/// in it leads to.
void make_tree(const scratch_dir& dir)
{
	for (const char* d : { "t", "t/sub", "t/locked", "out" })
		ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0) << d;
	write_file(dir.file("t/a"), "alpha\n");
	write_file(dir.file("t/b.qk"), qk_compress("beta\n"));
	ASSERT_EQ(mkfifo(dir.file("t/fifo").c_str(), 0644), 0);
	ASSERT_EQ(symlink("a", dir.file("t/link").c_str()), 0);
	ASSERT_EQ(symlink("../out", dir.file("t/out").c_str()), 0);
	write_file(dir.file("t/locked/f"), "secret\n");
	write_file(dir.file("t/sub/c"), "gamma\n");
	write_file(dir.file("t/sub/d.lzma"), alone_delta);
	write_file(dir.file("out/x"), "outside\n");
	write_file(dir.file("list0"), std::string("t") + '\0');
}

using tree_map = std::map<std::string, std::string>;

tree_map initial_tree()
{
	return {
		{ "list0", std::string("t") + '\0' },
		{ "out", "dir" },
		{ "out/x", "outside\n" },
		{ "t", "dir" },
		{ "t/a", "alpha\n" },
		{ "t/b.qk", "qk: beta\n" },
		{ "t/fifo", "fifo" },
		{ "t/link", "-> a" },
		{ "t/locked", "dir" },
		{ "t/locked/f", "secret\n" },
		{ "t/out", "-> ../out" },
		{ "t/sub", "dir" },
		{ "t/sub/c", "gamma\n" },
		{ "t/sub/d.lzma", alone_delta },
	};
}

/// The initial tree with `gone` removed and `added` added.
tree_map changed_tree(const std::vector<std::string>& gone, const tree_map& added)
{
	tree_map t = initial_tree();
	for (const std::string& name : gone)
		t.erase(name);
	for (const auto& entry : added)
		t[entry.first] = entry.second;
	return t;
}

} // namespace

// Each mode on one small tree: what is coded, what is passed by quietly
// (named at -v only), the unreadable directory (an error, the walk goes on),
// links never followed, and the order of the walk.
TEST(Tree, EveryModeOnASmallTree)
{
	const tree_runner runner;
	if (runner.as_nobody && access("/usr/bin/setpriv", X_OK) != 0)
		GTEST_SKIP() << "needs setpriv to run as an ordinary user, which an unreadable directory stops";
	const std::string& p = runner.prefix;
	const std::string locked = p + "t/locked: Permission denied\n";

	const tree_map compressed = changed_tree({ "t/a", "t/sub/c", "t/sub/d.lzma" },
			{ { "t/a.qk", "qk: alpha\n" }, { "t/sub/c.qk", "qk: gamma\n" },
					{ "t/sub/d.lzma.qk", "qk: " + alone_delta } });
	const tree_map kept = changed_tree({},
			{ { "t/a.qk", "qk: alpha\n" }, { "t/sub/c.qk", "qk: gamma\n" },
					{ "t/sub/d.lzma.qk", "qk: " + alone_delta } });
	const tree_map suffixed = changed_tree({ "t/a", "t/sub/c", "t/sub/d.lzma" },
			{ { "t/a.z", "qk: alpha\n" }, { "t/sub/c.z", "qk: gamma\n" },
					{ "t/sub/d.lzma.z", "qk: " + alone_delta } });
	const tree_map decompressed = changed_tree({ "t/b.qk", "t/sub/d.lzma" },
			{ { "t/b", "beta\n" }, { "t/sub/d", "delta\n" } });
	const std::string compress_v = "t/a: 64 B / 6 B > 9.999\n"
			+ p + "t/b.qk: File already has `.qk' suffix, skipping\n"
			+ p + "t/fifo: Not a regular file, skipping\n"
			+ p + "t/link: Is a symbolic link, skipping\n"
			+ locked
			+ p + "t/out: Is a symbolic link, skipping\n"
			+ "t/sub/c: 64 B / 6 B > 9.999\n"
			+ "t/sub/d.lzma: 88 B / 29 B = 3.034\n";
	const std::string decompress_v = p + "t/a: Filename has an unknown suffix, skipping\n"
			+ "t/b.qk: 64 B / 5 B > 9.999\n"
			+ p + "t/fifo: Not a regular file, skipping\n"
			+ p + "t/link: Is a symbolic link, skipping\n"
			+ locked
			+ p + "t/out: Is a symbolic link, skipping\n"
			+ p + "t/sub/c: Filename has an unknown suffix, skipping\n"
			+ "t/sub/d.lzma: 29 B / 6 B = 4.833\n";
	const std::string list_b = "Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n"
				   "    1       1         64 B          5 B    ---  CRC64   t/b.qk\n";

	struct tree_case {
		std::vector<std::string> args;
		content out;
		content err;
		tree_map after;
	};
	const tree_case cases[] = {
		{ { "-r", "t" }, "", locked, compressed },
		{ { "-rv", "t" }, "", compress_v, compressed },
		{ { "--recursive", "-f", "t" }, "", locked, compressed },
		{ { "-r", "-T2", "t" }, "", locked, compressed },
		{ { "-r", "--no-sync", "t" }, "", locked, compressed },
		{ { "-r", "--files0=list0" }, "", locked, compressed },
		{ { "-rk", "t" }, "", locked, kept },
		{ { "-r", "--suffix=.z", "t" }, "", locked, suffixed },
		{ { "-rc", "t" }, qk_compress("alpha\n") + qk_compress("gamma\n") + qk_compress(alone_delta),
				locked, initial_tree() },
		{ { "-dr", "t" }, "", locked, decompressed },
		{ { "-drv", "t" }, "", decompress_v, decompressed },
		{ { "-dr", "-T2", "t" }, "", locked, decompressed },
		{ { "-drc", "t" }, "beta\ndelta\n", locked, initial_tree() },
		{ { "-tr", "t" }, "", locked, initial_tree() },
		{ { "-trv", "t" }, "", decompress_v, initial_tree() },
		// Only .qk files can be listed: the .lzma file is passed by.
		{ { "-lr", "t" }, list_b, locked, initial_tree() },
		{ { "-lrv", "t" }, anything(),
				glob(p + "t/a: Filename has an unknown suffix, skipping\n...\n"
						+ p + "t/sub/d.lzma: Filename has an unknown suffix, skipping\n"),
				initial_tree() },
	};

	for (const tree_case& c : cases) {
		SCOPED_TRACE(describe_case(runner.launch_of(c.args)));
		scratch_dir dir;
		ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
		make_tree(dir);
		if (runner.as_nobody)
			give_to_nobody(dir.path);
		ASSERT_EQ(chmod(dir.file("t/locked").c_str(), 0), 0);

		run_spec launch = runner.launch_of(c.args);
		check_case(launch, { 1, c.out, c.err }, &dir);

		ASSERT_EQ(chmod(dir.file("t/locked").c_str(), 0755), 0);
		EXPECT_EQ(tree_of(dir.path), c.after);
	}
}

// Without -r a directory is refused as before; with it, a link to one named
// on the command line is not followed either, and plain files are coded as
// ever.
TEST(Tree, NamedOperands)
{
	scratch_dir dir;
	ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
	write_file(dir.file("d/f"), "f\n");
	write_file(dir.file("g"), "g\n");
	ASSERT_EQ(symlink("d", dir.file("dl").c_str()), 0);

	check_case(qk_case({ "d", "g" }), { 2, "", "qk: d: Is a directory, skipping\n", { { "d/f", "f\n" }, { "g.qk", qk_of("g\n") } } },
			&dir);
	check_case(qk_case({ "-r", "dl", "g.qk" }),
			{ 2, "", "qk: dl: Is a symbolic link, skipping\n"
				 "qk: g.qk: File already has `.qk' suffix, skipping\n",
					{ { "d/f", "f\n" }, { "d/f.qk", absent() } } },
			&dir);
	// What a walk passes by leaves the status alone.
	ASSERT_EQ(symlink("f", dir.file("d/l").c_str()), 0);
	write_file(dir.file("d/done.qk"), qk_compress("done\n"));
	check_case(qk_case({ "-r", "d/" }),
			{ 0, "", "", { { "d/f", absent() }, { "d/f.qk", qk_of("f\n") }, { "d/l", anything() } } },
			&dir);
	check_case(qk_case({ "-dvr", "d/" }),
			{ 0, "", "d/done.qk: 64 B / 5 B > 9.999\nd/f.qk: 60 B / 2 B > 9.999\nqk: d/l: Is a symbolic link, skipping\n",
					{ { "d/f", "f\n" }, { "d/f.qk", absent() }, { "d/done", "done\n" } } },
			&dir);
}

namespace {

/// Opens the FIFO for writing once qk holds it open for reading (the fault
/// shim's pause), runs `act`, and closes it so that qk goes on. Gives up
/// after 30 seconds.
void when_paused(const std::string& fifo, const std::function<void()>& act)
{
	for (int i = 0; i < 3000; ++i) {
		const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd != -1) {
			act();
			close(fd);
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ADD_FAILURE() << "qk never paused";
}

} // namespace

// A directory of the tree swapped for a link to a directory outside it while
// the walk runs: nothing outside is read, created or removed. Once inside a
// directory the walk works on it through its descriptor, wherever it was
// moved; one not yet entered is refused as the link it has become.
TEST(Tree, DirectorySwappedForALinkLeadsNowhere)
{
	struct race_case {
		const char* name;
		std::vector<std::string> files; // in t, besides t/sub/{a,b}
		expectation want;
	};
	const race_case cases[] = {
		{ "swapped while inside it", {},
				{ 0, "", "",
						{ { "t/moved/a.qk", qk_of("in a\n") }, { "t/moved/b.qk", qk_of("in b\n") },
								{ "t/moved/a", absent() }, { "t/moved/b", absent() } } } },
		{ "swapped before it is entered", { "t/0" },
				{ 1, "", "qk: t/sub: Not a directory\n",
						{ { "t/0.qk", qk_of("in 0\n") }, { "t/moved/a", "in a\n" },
								{ "t/moved/b", "in b\n" } } } },
	};

	for (const race_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		for (const char* d : { "t", "t/sub", "outside" })
			ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
		for (const char* f : { "a", "b" }) {
			write_file(dir.file(std::string("t/sub/") + f), std::string("in ") + f + "\n");
			write_file(dir.file(std::string("outside/") + f), std::string("out ") + f + "\n");
		}
		for (const std::string& f : c.files)
			write_file(dir.file(f), "in " + f.substr(2) + "\n");
		const tree_map outside_before = tree_of(dir.file("outside"));
		ASSERT_EQ(mkfifo(dir.file("pause").c_str(), 0600), 0);

		// The first file's attributes are set once its output is written,
		// before its source is removed and before the next file.
		run_spec launch = qk_case({ "-r", "t" });
		inject_faults(&launch, { { "QK_FAULT_AT", "fchmod" }, { "QK_FAULT_PAUSE", dir.file("pause") } });
		std::thread swapper(when_paused, dir.file("pause"), [&dir] {
			ASSERT_EQ(rename(dir.file("t/sub").c_str(), dir.file("t/moved").c_str()), 0);
			ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("t/sub").c_str()), 0);
		});
		check_case(launch, c.want, &dir);
		swapper.join();

		EXPECT_EQ(tree_of(dir.file("outside")), outside_before);
	}
}

// Names are taken in the order of their bytes as unsigned values, in every
// directory, files and directories alike, so that runs repeat exactly.
TEST(Tree, OrderIsBytewiseAndDepthFirst)
{
	scratch_dir dir;
	for (const char* d : { "t", "t/m", "t/m/z" })
		ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
	const char* names[] = { "t/\xc3\xa9", "t/a", "t/B", "t/_", "t/m/z/1", "t/m/0", "t/n", "t/m~" };
	for (const char* n : names)
		write_file(dir.file(std::string(n) + ".qk"), qk_compress(std::string(n) + "\n"));
	check_case(qk_case({ "-rdc", "t" }),
			{ 0, "t/B\nt/_\nt/a\nt/m/0\nt/m/z/1\nt/m~\nt/n\nt/\xc3\xa9\n" }, &dir);
}

// A tree deeper than the descriptors the process may open: every file in it
// is coded, at every depth, and nothing is reported.
TEST(Tree, DeeperThanTheDescriptorLimit)
{
	scratch_dir dir;
	std::string path = "t";
	ASSERT_EQ(mkdir(dir.file(path).c_str(), 0755), 0);
	std::vector<file_expect> want;
	for (int depth = 0; depth < 100; ++depth) {
		path += "/d";
		ASSERT_EQ(mkdir(dir.file(path).c_str(), 0755), 0);
		write_file(dir.file(path + "/f"), std::to_string(depth) + "\n");
		want.push_back({ path + "/f", absent() });
		want.push_back({ path + "/f.qk", qk_of(std::to_string(depth) + "\n") });
	}
	write_file(dir.file("t/top"), "top\n");
	want.push_back({ "t/top.qk", qk_of("top\n") });

	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	struct rlimit low = saved;
	low.rlim_cur = 64;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	check_case(qk_case({ "-r", "t" }), expectation(0, "", "", want), &dir);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Deep in a tree, where the walk lets go of the directories above it, a
// directory moved elsewhere while the walk is inside it: the walk does not
// come back up through where it went, but names each directory it can no
// longer reach; the shallow ones it held are walked to their end.
TEST(Tree, DeepDirectoryMovedWhileInsideIt)
{
	scratch_dir dir;
	std::string path = "t";
	ASSERT_EQ(mkdir(dir.file(path).c_str(), 0755), 0);
	std::vector<std::string> levels;
	for (int depth = 0; depth < 20; ++depth) {
		path += "/d";
		levels.push_back(path);
		ASSERT_EQ(mkdir(dir.file(path).c_str(), 0755), 0);
	}
	write_file(dir.file(path + "/a"), "a\n");
	for (size_t level : { size_t(1), size_t(17) })
		write_file(dir.file(levels[level] + "/z"), "z\n");
	ASSERT_EQ(mkdir(dir.file("away").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo(dir.file("pause").c_str(), 0600), 0);

	// With 64 descriptors, the walk holds 16 directories.
	std::string err;
	for (size_t level = 18; level >= 14; --level)
		err += "qk: " + levels[level] + ": Directory changed during the walk, the rest of it skipped\n";
	run_spec launch = qk_case({ "-r", "t" });
	inject_faults(&launch, { { "QK_FAULT_AT", "fchmod" }, { "QK_FAULT_PAUSE", dir.file("pause") } });
	std::thread mover(when_paused, dir.file("pause"), [&dir, &levels] {
		ASSERT_EQ(rename(dir.file(levels[19]).c_str(), dir.file("away/d").c_str()), 0);
	});
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	struct rlimit low = saved;
	low.rlim_cur = 64;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	check_case(launch,
			expectation(1, "", err,
					{ { "away/d/a.qk", qk_of("a\n") }, { levels[17] + "/z", "z\n" },
							{ levels[1] + "/z.qk", qk_of("z\n") } }),
			&dir);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	mover.join();
}

// A directory named twice, and a file named again after the walk that coded
// it: the second time, the file coded is gone (its removal may still wait
// for the flush of its batch), and only a name given outright says so.
TEST(Tree, NamedAgain)
{
	scratch_dir dir;
	ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("t/a").c_str(), 0755), 0);
	write_file(dir.file("t/a/f"), "f\n");
	write_file(dir.file("t/g"), "g\n");
	write_file(dir.file("h"), "h\n");

	check_case(qk_case({ "-r", "t", "t", "t/g", "h", "h" }),
			{ 1, "", "qk: t/g: No such file or directory\nqk: h: No such file or directory\n",
					{ { "t/a/f", absent() }, { "t/a/f.qk", qk_of("f\n") }, { "t/g", absent() },
							{ "t/g.qk", qk_of("g\n") }, { "h", absent() }, { "h.qk", qk_of("h\n") } } },
			&dir);
	check_case(qk_case({ "-dr", "t/", "t", "t/a/f.qk" }),
			{ 1, "", "qk: t/a/f.qk: No such file or directory\n",
					{ { "t/a/f", "f\n" }, { "t/a/f.qk", absent() }, { "t/g", "g\n" }, { "t/g.qk", absent() } } },
			&dir);

	// The same file under a second name stays when the first is removed.
	ASSERT_EQ(link(dir.file("t/g").c_str(), dir.file("t/h").c_str()), 0);
	check_case(qk_case({ "-rf", "t" }),
			{ 0, "", "",
					{ { "t/g", absent() }, { "t/g.qk", qk_of("g\n") }, { "t/h", absent() },
							{ "t/h.qk", qk_of("g\n") } } },
			&dir);
}
