// SPDX-License-Identifier: MIT
// The examples of qk's manual page (as this build configured it) and of the
// README's "Everyday use", run: every example has a case here with the files
// it needs, and does what the text says. A single command of the package is
// started directly; a line with a pipe or a wildcard runs through sh, with
// a directory first in PATH whose links make every name of the package the
// qk of this build tree (the other programs of such lines, tar, awk, find
// and the like, are the system's).

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"
#include "support/runner.hpp"

using namespace qktest;

namespace {

/// The command lines of the page's EXAMPLES section, as a reader types
/// them: roff escapes undone, comments dropped.
std::vector<std::string> page_examples(const std::string& page)
{
	const size_t begin = page.find("\n.SH EXAMPLES\n");
	const size_t end = page.find("\n.SH ", begin + 1);
	std::istringstream in(page.substr(begin, end - begin));
	std::vector<std::string> lines;
	bool in_example = false;
	for (std::string line; std::getline(in, line);) {
		if (line == ".EX" || line == ".EE") {
			in_example = line == ".EX";
			continue;
		}
		if (!in_example)
			continue;
		line = std::regex_replace(line, std::regex("\\\\-"), "-");
		line = std::regex_replace(line, std::regex("\\\\\\(aq"), "'");
		line = std::regex_replace(line, std::regex("\\\\e"), "\\");
		line = std::regex_replace(line, std::regex(" +#.*$"), "");
		// An indented line goes on with the command of the line before.
		if (!line.empty() && line[0] == ' ' && !lines.empty())
			lines.back() += " " + line.substr(line.find_first_not_of(' '));
		else
			lines.push_back(line);
	}
	return lines;
}

/// A single command of the package: no pipe, no wildcard, no continued line.
bool runs_alone(const std::string& line)
{
	return !line.empty() && line[0] != ' ' && line.find_first_of("|*") == std::string::npos;
}

/// A directory whose links are the programs that a shell example finds
/// first in PATH: every name of the package (qk of this build tree under
/// it), and `less` as `cat`, which is what a pager does when its output is
/// not a terminal.
struct example_path {
	scratch_dir dir;
	example_path()
	{
		for (const char* name : { "qk", "unqk", "qkcat", "lzma", "unlzma", "lzcat" }) {
			if (symlink(QK_BIN, dir.file(name).c_str()) != 0)
				throw std::runtime_error(std::string("cannot link ") + name);
		}
		const char* cat = access("/usr/bin/cat", X_OK) == 0 ? "/usr/bin/cat" : "/bin/cat";
		if (symlink(cat, dir.file("less").c_str()) != 0)
			throw std::runtime_error("cannot link less");
	}
	std::string path() const
	{
		return dir.path + ":/usr/bin:/bin";
	}
};

/// The run of `line` through sh, in `dir`, with the names of `programs`
/// first in PATH.
run_spec shell_launch_of(const std::string& line, const scratch_dir& dir, const example_path& programs)
{
	run_spec launch;
	launch.program = "/bin/sh";
	launch.args = { "-c", line };
	launch.cwd = dir.path;
	launch.env = { { "PATH", programs.path() } };
	return launch;
}

/// The run of `line`: its program from the build tree under the name it
/// gives, its words as arguments, "> FILE" as standard output.
run_spec launch_of(const std::string& line, const scratch_dir& dir)
{
	std::istringstream in(line);
	std::vector<std::string> words;
	std::string out_file;
	for (std::string w; in >> w;) {
		if (w == ">")
			in >> out_file;
		else
			words.push_back(w);
	}
	run_spec launch = program_case(QK_BIN, words.at(0), { words.begin() + 1, words.end() });
	launch.cwd = dir.path;
	if (!out_file.empty())
		launch.stdout_path = dir.file(out_file);
	return launch;
}

struct example {
	std::string line;
	std::vector<file_expect> files; // made before the run
	expectation want;
	std::function<void(const scratch_dir&)> check = nullptr; // further checks
	std::function<void(const scratch_dir&)> setup = nullptr; // after the files, before the run
	double timeout = 60;                                     // seconds
};

/// The processors this process may use.
int usable_processors()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return 1;
	return CPU_COUNT(&set);
}

/// Whether the tar archive `archive` holds the file `name` with `data`
/// (small files are stored as they are, after their header).
bool tar_holds(const std::string& archive, const std::string& name, const std::string& data)
{
	const size_t header = archive.find(name + std::string(1, '\0'));
	return header != std::string::npos && archive.find(data, header) != std::string::npos;
}

/// The data of `text` split into pieces of `size` bytes.
std::vector<std::string> pieces(const std::string& text, size_t size)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < text.size(); at += size)
		out.push_back(text.substr(at, size));
	return out;
}

std::vector<example> examples()
{
	const std::string notes = text_data(40000, 3);
	const std::string tar = text_data(200000, 4);
	const std::string program = qktest::random_data(3000, 5) + text_data(30000, 6);
	const std::string big_log = text_data(4 << 20, 7);

	// 16 streams of 64 MiB of zeros, then one of 5 MiB of text in two
	// blocks: the 4 MiB at 1 GiB are the start of the text.
	const std::string zero_stream = make_stream({ zeros(64 << 20) }, LZMA_CHECK_CRC64, true);
	const std::string tail = text_data(5 << 20, 8);
	std::string disk_image;
	for (int i = 0; i < 16; ++i)
		disk_image += zero_stream;
	disk_image += make_stream(pieces(tail, 5 << 19), LZMA_CHECK_CRC64, true);

	// Four blocks of 64 KiB, with a byte in the middle of the file
	// changed: one block is lost, the others are saved.
	const std::string whole = text_data(4 << 16, 9);
	std::string damaged = make_stream(pieces(whole, 1 << 16), LZMA_CHECK_CRC64, true);
	damaged[damaged.size() / 2] ^= 0x55;
	const auto one_block_lost = [whole](const scratch_dir& dir) {
		const std::string saved = read_file(dir.file("saved"));
		ASSERT_EQ(saved.size(), whole.size());
		int lost = 0;
		for (size_t at = 0; at < whole.size(); at += 1 << 16) {
			if (saved.compare(at, 1 << 16, zeros(1 << 16)) == 0)
				++lost;
			else
				EXPECT_TRUE(saved.compare(at, 1 << 16, whole, at, 1 << 16) == 0) << "block at " << at;
		}
		EXPECT_EQ(lost, 1);
	};

	const content legacy_notes = decodes_to(alone_decompress, notes);
	const std::string log_lines = text_data(20000, 10);
	// The last ten lines, which tail -f writes before it follows the file.
	size_t tenth_last = log_lines.size() - 1;
	for (int n = 0; n < 10; ++n)
		tenth_last = log_lines.rfind('\n', tenth_last - 1);
	const std::string log_tail = log_lines.substr(tenth_last + 1);
	const std::string error_lines = "start\nerror: disk\nfine\nerror: net\n";
	const auto unpacked_dir = [notes, tar](const scratch_dir& dir) {
		EXPECT_TRUE(read_file(dir.file("dir/a")) == notes);
		EXPECT_TRUE(read_file(dir.file("dir/sub/b")) == tar);
	};
	return {
		{ "qk -t *.qk", { { "a.qk", qk_compress(notes) }, { "b.qk", qk_compress(tar) } },
				{ 0, "", "", { { "a.qk", qk_of(notes) }, { "b.qk", qk_of(tar) } } } },
		{ "qk -t *.qk", { { "a.qk", qk_compress(notes) }, { "b.qk", "not compressed\n" } },
				{ 1, "", "qk: b.qk: File format not recognized\n" } },
		{ "qkcat logs.qk | less", { { "logs.qk", qk_compress(notes) } }, { 0, notes, "", { { "logs.qk", qk_of(notes) } } } },
		{ "qk -dc logs.qk | less", { { "logs.qk", qk_compress(notes) } }, { 0, notes, "", { { "logs.qk", qk_of(notes) } } } },
		{ "qk -dc logs.qk | grep error", { { "logs.qk", qk_compress(error_lines) } }, { 0, "error: disk\nerror: net\n" } },
		{ "tail -f app.log | qk --flush-timeout=1000 > app.log.qk", { { "app.log", log_lines } },
				[] {
					// tail -f never ends: the run is killed after three seconds,
					// by when what tail wrote must be readable.
					expectation e = expectation::killed_by(SIGKILL);
					e.timed_out = true;
					return e;
				}(),
				[log_tail](const scratch_dir& dir) {
					std::string got;
					EXPECT_FALSE(qk_decompress(read_file(dir.file("app.log.qk")), &got)) << "a stream without its end";
					run_spec launch = qk_case({ "-dc", "app.log.qk" });
					launch.cwd = dir.path;
					const run_result r = run(launch);
					EXPECT_EQ(r.exit_status, 1);
					EXPECT_EQ(r.err, "qk: app.log.qk: Unexpected end of input\n");
					EXPECT_TRUE(r.out == log_tail) << r.out.size() << " bytes read back";
				},
				nullptr, 3 },
		{ "tar cf - dir | qk > dir.tqk", { { "dir/a", notes }, { "dir/sub/b", tar } }, { 0 },
				[notes, tar](const scratch_dir& dir) {
					std::string archive;
					ASSERT_TRUE(qk_decompress(read_file(dir.file("dir.tqk")), &archive));
					EXPECT_TRUE(tar_holds(archive, "dir/a", notes));
					EXPECT_TRUE(tar_holds(archive, "dir/sub/b", tar));
				} },
		{ "qk -dc dir.tqk | tar xf -", { { "dir/a", notes }, { "dir/sub/b", tar } }, { 0 }, unpacked_dir,
				[](const scratch_dir& dir) {
					// The archive of the example before, with the directory gone.
					run_spec launch;
					launch.program = "/bin/sh";
					launch.args = { "-c", "tar cf - dir | \"$0\" > dir.tqk && rm -r dir", QK_BIN };
					launch.cwd = dir.path;
					ASSERT_EQ(run(launch).exit_status, 0);
					ASSERT_FALSE(file_exists(dir.file("dir")));
				} },
		{ "find . -name '*.log' -print0 | qk --files0", { { "a.log", notes }, { "sub/b.log", tar }, { "c.txt", notes } },
				{ 0, "", "",
						{ { "a.log.qk", qk_of(notes) }, { "sub/b.log.qk", qk_of(tar) }, { "a.log", absent() },
								{ "sub/b.log", absent() }, { "c.txt", notes }, { "c.txt.qk", absent() } } } },
		{ "qk --no-sync -1 logs/*.log", { { "logs/a.log", notes }, { "logs/b.log", tar }, { "logs/c.txt", notes } },
				{ 0, "", "",
						{ { "logs/a.log.qk", qk_of(notes) }, { "logs/b.log.qk", qk_of(tar) }, { "logs/a.log", absent() },
								{ "logs/b.log", absent() }, { "logs/c.txt", notes } } } },
		{ "qk --robot -l *.qk | awk -F'\\t' '$1 == \"totals\" { print $5 }'",
				{ { "a.qk", qk_compress(notes) }, { "b.qk", qk_compress(tar) } },
				{ 0, std::to_string(notes.size() + tar.size()) + "\n" } },
		{ "qk notes", { { "notes", notes } }, { 0, "", "", { { "notes.qk", qk_of(notes) }, { "notes", absent() } } } },
		{ "qk -d notes.qk", { { "notes.qk", qk_compress(notes) } },
				{ 0, "", "", { { "notes", notes }, { "notes.qk", absent() } } } },
		{ "qk -k -9 big.tar", { { "big.tar", tar } }, { 0, "", "", { { "big.tar", tar }, { "big.tar.qk", qk_of(tar) } } } },
		{ "qk -l backup.qk", { { "backup.qk", qk_compress(tar) } }, { 0, glob("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n...\n") } },
		{ "qk -lv backup.qk", { { "backup.qk", qk_compress(tar) } }, { 0, glob("backup.qk (1/1)\n...") } },
		{ "qk -t notes.qk", { { "notes.qk", qk_compress(notes) } }, { 0, "", "", { { "notes.qk", qk_of(notes) } } } },
		{ "qk -T0 big.log", { { "big.log", big_log } },
				{ 0, "", "", { { "big.log.qk", qk_of(big_log) }, { "big.log", absent() } } },
				[](const scratch_dir& dir) {
					// A thread per processor, each with blocks of its own.
					const size_t blocks = block_offsets(read_file(dir.file("big.log.qk"))).size();
					if (usable_processors() > 1)
						EXPECT_GT(blocks, 1u);
					else
						EXPECT_EQ(blocks, 1u) << "on one processor, one thread";
				} },
		{ "qk -dc --range=1GiB,4MiB disk.img.qk > part", { { "disk.img.qk", disk_image } },
				{ 0, "", "", { { "part", tail.substr(0, 4 << 20) }, { "disk.img.qk", disk_image } } } },
		{ "qk -dc --salvage damaged.qk > saved", { { "damaged.qk", damaged } },
				{ 1, "", glob("...") }, one_block_lost },
		{ "qk -r dir", { { "dir/a", notes }, { "dir/sub/b", tar } },
				{ 0, "", "",
						{ { "dir/a.qk", qk_of(notes) }, { "dir/sub/b.qk", qk_of(tar) }, { "dir/a", absent() },
								{ "dir/sub/b", absent() } } } },
		{ "qk -dr dir", { { "dir/a.qk", qk_compress(notes) }, { "dir/sub/b.qk", qk_compress(tar) } },
				{ 0, "", "",
						{ { "dir/a", notes }, { "dir/sub/b", tar }, { "dir/a.qk", absent() },
								{ "dir/sub/b.qk", absent() } } } },
		// The legacy format, under the legacy names or without them.
		{ "lzma notes", { { "notes", notes } }, { 0, "", "", { { "notes.lzma", legacy_notes }, { "notes", absent() } } } },
		{ "qk --format=lzma notes", { { "notes", notes } },
				{ 0, "", "", { { "notes.lzma", legacy_notes }, { "notes", absent() } } } },
		{ "unlzma notes.lzma", { { "notes.lzma", alone_compress(notes) } },
				{ 0, "", "", { { "notes", notes }, { "notes.lzma", absent() } } } },
		{ "unqk notes.lzma", { { "notes.lzma", alone_compress(notes) } },
				{ 0, "", "", { { "notes", notes }, { "notes.lzma", absent() } } } },
		{ "lzcat old.lzma > old", { { "old.lzma", alone_compress(notes) } }, { 0, "", "", { { "old", notes } } } },
		{ "qkcat old.lzma > old", { { "old.lzma", alone_compress(notes) } }, { 0, "", "", { { "old", notes } } } },
		{ "qk -9 --memlimit-compress=200MiB big.tar", { { "big.tar", tar } },
				{ 0, "", "qk: Adjusted LZMA2 dictionary size from 64 MiB to 16 MiB to not exceed the memory usage limit "
					 "of 200 MiB\n",
						{ { "big.tar.qk", qk_of(tar) }, { "big.tar", absent() } } } },
		{ "qk --x86 --lzma2=preset=9,dict=32MiB program", { { "program", program } },
				{ 0, "", "", { { "program.qk", qk_of(program) } } } },
		{ "qk --arm64 --lzma2=preset=9 libfoo.so", { { "libfoo.so", program } },
				{ 0, "", "", { { "libfoo.so.qk", qk_of(program) } } } },
	};
}

/// Runs every example of `lines`, each in every case it has (there must be
/// one), and returns how many ran through the shell.
int run_examples(const std::vector<std::string>& lines)
{
	const std::vector<example> cases = examples();
	const example_path programs;
	int through_shell = 0;
	for (const std::string& line : lines) {
		if (line.empty())
			continue;
		SCOPED_TRACE(line);
		int found = 0;
		for (const example& c : cases) {
			if (c.line != line)
				continue;
			++found;
			scratch_dir dir;
			for (const file_expect& f : c.files) {
				for (size_t slash = f.name.find('/'); slash != std::string::npos;
						slash = f.name.find('/', slash + 1))
					mkdir(dir.file(f.name.substr(0, slash)).c_str(), 0755);
				write_file(dir.file(f.name), f.data.text);
			}
			if (c.setup)
				c.setup(dir);
			run_spec launch = runs_alone(line) ? launch_of(line, dir) : shell_launch_of(line, dir, programs);
			launch.timeout = c.timeout;
			check_case(launch, c.want, &dir);
			if (c.check)
				c.check(dir);
		}
		EXPECT_GT(found, 0) << "an example without a case here";
		through_shell += found > 0 && !runs_alone(line);
	}
	return through_shell;
}

const std::vector<std::string> blocks_examples = {
	"qk -T0 big.log",
	"qk -dc --range=1GiB,4MiB disk.img.qk > part",
	"qk -dc --salvage damaged.qk > saved",
	"qk -r dir",
	"qk -dr dir",
};

TEST(Examples, ManualPageExamplesDoWhatTheySay)
{
	const std::vector<std::string> lines = page_examples(read_file(QK_MAN_PAGE));
	for (const std::string& line : blocks_examples)
		EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
	EXPECT_GT(lines.size(), 20u);
	EXPECT_GE(run_examples(lines), 9);
}

TEST(Examples, ReadmeEverydayUseDoesWhatItSays)
{
	const std::string readme = read_file(QK_README);
	const size_t begin = readme.find("\n## Everyday use\n");
	ASSERT_NE(begin, std::string::npos);
	const size_t end = readme.find("\n## ", begin + 1);
	std::istringstream in(readme.substr(begin, end - begin));
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);) {
		if (line.compare(0, 4, "    ") == 0)
			lines.push_back(std::regex_replace(line.substr(4), std::regex(" +#.*$"), ""));
	}
	for (const std::string& line : blocks_examples)
		EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
	EXPECT_GT(lines.size(), 10u);
	EXPECT_GE(run_examples(lines), 2);
}

} // namespace
