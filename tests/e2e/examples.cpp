// SPDX-License-Identifier: MIT
// The examples of qk's manual page (as this build configured it) and of the
// README's "Everyday use", run: every example that is a single command of
// the package (no pipe, no wildcard) has a case here with the files it
// needs, and does what the text says.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/fixtures.hpp"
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
		lines.push_back(line);
	}
	return lines;
}

/// A single command of the package: no pipe, no wildcard, no continued line.
bool runs_alone(const std::string& line)
{
	return !line.empty() && line[0] != ' ' && line.find_first_of("|*") == std::string::npos;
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
};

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
	return {
		{ "qk notes", { { "notes", notes } }, { 0, "", "", { { "notes.qk", qk_of(notes) }, { "notes", absent() } } } },
		{ "qk -d notes.qk", { { "notes.qk", qk_compress(notes) } },
				{ 0, "", "", { { "notes", notes }, { "notes.qk", absent() } } } },
		{ "qk -k -9 big.tar", { { "big.tar", tar } }, { 0, "", "", { { "big.tar", tar }, { "big.tar.qk", qk_of(tar) } } } },
		{ "qk -l backup.qk", { { "backup.qk", qk_compress(tar) } }, { 0, glob("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n...\n") } },
		{ "qk -lv backup.qk", { { "backup.qk", qk_compress(tar) } }, { 0, glob("backup.qk (1/1)\n...") } },
		{ "qk -t notes.qk", { { "notes.qk", qk_compress(notes) } }, { 0, "", "", { { "notes.qk", qk_of(notes) } } } },
		{ "qk -T0 big.log", { { "big.log", big_log } },
				{ 0, "", "", { { "big.log.qk", qk_of(big_log) }, { "big.log", absent() } } } },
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

/// Runs every example of `lines` that runs alone; each must have its case.
void run_examples(const std::vector<std::string>& lines)
{
	const std::vector<example> cases = examples();
	int ran = 0;
	for (const std::string& line : lines) {
		if (!runs_alone(line))
			continue;
		SCOPED_TRACE(line);
		const auto c = std::find_if(cases.begin(), cases.end(), [&](const example& e) { return e.line == line; });
		ASSERT_NE(c, cases.end()) << "an example without a case here";
		scratch_dir dir;
		for (const file_expect& f : c->files) {
			for (size_t slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1))
				mkdir(dir.file(f.name.substr(0, slash)).c_str(), 0755);
			write_file(dir.file(f.name), f.data.text);
		}
		check_case(launch_of(line, dir), c->want, &dir);
		if (c->check)
			c->check(dir);
		++ran;
	}
	EXPECT_GT(ran, 5);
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
	run_examples(lines);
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
	run_examples(lines);
}

} // namespace
