// SPDX-License-Identifier: MIT
// Installing the package as `cmake --install` does: staged into a scratch
// DESTDIR as a package build does, and as an unprivileged user into a prefix
// of its own; and uninstalling it. The tree it makes, the programs,
// invocation names and translations run from that tree, the manual pages and
// the bash completion. The build's own install_manifest.txt is never
// written: each install here keeps its manifest in a scratch directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/runner.hpp"

using namespace qktest;

namespace {

// Another prefix than the configured one, as packages are built: whatever
// the build was configured with, everything lands under this prefix.
const std::string prefix = "/usr";

/// The other invocation names of qk, as the build lists them
/// ("name: options|..."), in the order in which qk tests them, each with
/// the options whose defaults it sets.
struct invocation_name {
	std::string name;
	std::string options;
};

std::vector<invocation_name> invocation_names()
{
	std::vector<invocation_name> names;
	std::istringstream in(QK_INVOCATION_NAMES);
	for (std::string entry; std::getline(in, entry, '|');) {
		const size_t colon = entry.find(": ");
		names.push_back({ entry.substr(0, colon), entry.substr(colon + 2) });
	}
	return names;
}

/// Those names alone.
const std::vector<std::string> qk_names = [] {
	std::vector<std::string> names;
	for (const invocation_name& n : invocation_names())
		names.push_back(n.name);
	return names;
}();

/// The legacy names, those of the legacy format: QK_INSTALL_LEGACY_NAMES
/// decides whether they are installed.
bool is_legacy(const invocation_name& n)
{
	return n.options.find("--format=lzma") != std::string::npos;
}

/// The names that an install with the given setting makes, each a link to
/// qk with a manual page and a completion link of its own.
std::vector<std::string> names_installed_with(bool legacy_names)
{
	std::vector<std::string> names;
	for (const invocation_name& n : invocation_names()) {
		if (legacy_names || !is_legacy(n))
			names.push_back(n.name);
	}
	return names;
}

/// Those of this build.
const std::vector<std::string> installed_names = names_installed_with(QK_INSTALL_LEGACY_NAMES);

/// The install of this build tree under `prefix` (inside `destdir` unless it
/// is empty), as `cmake --install` runs it, but with the manifest written to
/// `manifest` instead of the build's install_manifest.txt.
run_spec install_case(const std::string& prefix, const std::string& destdir, const std::string& manifest)
{
	run_spec launch;
	launch.program = QK_CMAKE;
	launch.args = { "-DCMAKE_INSTALL_PREFIX=" + prefix, "-DQK_INSTALL_MANIFEST=" + manifest, "-P",
		QK_BUILD_DIR "/cmake_install.cmake" };
	if (!destdir.empty())
		launch.env = { { "DESTDIR", destdir } };
	return launch;
}

/// The uninstall of what `manifest` lists, as the uninstall target runs it.
run_spec uninstall_case(const std::string& destdir, const std::string& manifest)
{
	run_spec launch;
	launch.program = QK_CMAKE;
	launch.args = { "-DQK_MANIFEST=" + manifest, "-P", QK_SOURCE_DIR "/cmake/uninstall.cmake" };
	if (!destdir.empty())
		launch.env = { { "DESTDIR", destdir } };
	return launch;
}

/// A message of CMake's with its line breaks and indents undone.
std::string flat(const std::string& text)
{
	return std::regex_replace(text, std::regex("\\s+"), " ");
}

/// The names of a manual page's NAME line, as whatis lists the page: the
/// comma-separated names before " \- ".
std::vector<std::string> whatis_names(const std::string& page)
{
	const size_t heading = page.find("\n.SH NAME\n");
	if (heading == std::string::npos)
		return {};
	const size_t begin = heading + 10;
	const std::string line = page.substr(begin, page.find('\n', begin) - begin);
	std::vector<std::string> names;
	std::istringstream in(line.substr(0, line.find(" \\- ")));
	for (std::string n; std::getline(in >> std::ws, n, ',');)
		names.push_back(n);
	std::sort(names.begin(), names.end());
	return names;
}

/// The section `heading` of a manual page's source, from its .SH line to the
/// next one.
std::string page_section(const std::string& page, const std::string& heading)
{
	const size_t begin = page.find(".SH " + heading + "\n");
	if (begin == std::string::npos)
		return "";
	const size_t end = page.find("\n.SH ", begin + 1);
	return page.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

std::vector<std::string> split_lines(const std::string& text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

std::vector<std::string> split_words(const std::string& text)
{
	std::vector<std::string> words;
	std::istringstream in(text);
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

/// Every entry below `dir`, as "path type", where path is relative to `root`
/// and type is "dir", "file 0644" (the permission bits) or "-> target".
void walk(const std::string& root, const std::string& dir, std::vector<std::string>* out)
{
	DIR* d = opendir((root + "/" + dir).c_str());
	if (d == nullptr) {
		out->push_back(dir + " unreadable");
		return;
	}
	while (const dirent* e = readdir(d)) {
		const std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		const std::string rel = dir.empty() ? name : dir + "/" + name;
		const std::string full = root + "/" + rel;
		struct stat st;
		if (lstat(full.c_str(), &st) != 0) {
			out->push_back(rel + " vanished");
		} else if (S_ISDIR(st.st_mode)) {
			out->push_back(rel + " dir");
			walk(root, rel, out);
		} else if (S_ISLNK(st.st_mode)) {
			char target[4096];
			const ssize_t n = readlink(full.c_str(), target, sizeof(target));
			out->push_back(rel + " -> " + std::string(target, n > 0 ? n : 0));
		} else if (S_ISREG(st.st_mode)) {
			char mode[8];
			snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
			out->push_back(rel + " file " + mode);
		} else {
			out->push_back(rel + " special");
		}
	}
	closedir(d);
}

/// Roff source text of a long option name as the manual pages write it.
std::string roff(const std::string& option)
{
	std::string out;
	for (const char c : option) {
		if (c == '-')
			out += "\\-";
		else
			out += c;
	}
	return out;
}

/// Whether `page` (roff source) mentions `option` ("--name" or "-x") as a
/// whole option, not as the start of a longer name.
bool mentions(const std::string& page, const std::string& option)
{
	const std::string needle = roff(option);
	for (size_t pos = page.find(needle); pos != std::string::npos;
			pos = page.find(needle, pos + 1)) {
		const size_t end = pos + needle.size();
		const bool longer = end < page.size()
				&& (std::isalnum(static_cast<unsigned char>(page[end]))
						|| page.compare(end, 2, "\\-") == 0);
		if (!longer)
			return true;
	}
	return false;
}

/// Runs the installed programs of `bindir` in German, selected as the
/// catalogue tests select it (LANGUAGE needs a locale other than C), and
/// without QK_LOCALEDIR: they must find the installed catalogue themselves.
void expect_german_from(const std::string& bindir)
{
	scratch_dir work;
	write_file(work.file("bad.qk"), "this is not compressed data\n");
	// A first property byte above 224 names no lc/lp/pb combination.
	write_file(work.file("notlzma"), std::string(13, '\xFF'));
	const struct {
		const char* program;
		std::vector<std::string> args;
		std::string out_begins;
		std::string err;
		int status;
	} cases[] = {
		{ "qk", { "--help" }, "Aufruf: " + bindir + "/qk [OPTION]... [DATEI]...\n", "", 0 },
		{ "alonehdr", { "--help" },
				"Aufruf: " + bindir + "/alonehdr [--help] [--version] [DATEI]...\n", "", 0 },
		{ "qk", { "-d", "bad.qk" }, "", bindir + "/qk: bad.qk: Dateiformat nicht erkannt\n", 1 },
		// Started through an invocation link, which /proc resolves to qk.
		{ "unqk", { "bad.qk" }, "", bindir + "/unqk: bad.qk: Dateiformat nicht erkannt\n", 1 },
		{ "alonehdr", { "notlzma" }, "", bindir + "/alonehdr: notlzma: Keine .lzma-Datei\n", 1 },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
		run_spec launch;
		launch.program = bindir + "/" + c.program;
		launch.args = c.args;
		launch.cwd = work.path;
		launch.env = { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "de" }, { "QK_LOCALEDIR", "" } };
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, c.status);
		EXPECT_EQ(r.out.substr(0, c.out_begins.size()), c.out_begins);
		EXPECT_EQ(r.err, c.err);
	}
}

/// One installation for all the tests of this file.
class Installed : public ::testing::Test {
      protected:
	static void SetUpTestSuite()
	{
		dest_ = new scratch_dir;
		records_ = new scratch_dir;
		install_ = new run_result(run(install_case(prefix, dest_->path, records_->file("manifest.txt"))));
	}

	static void TearDownTestSuite()
	{
		delete install_;
		delete dest_;
		delete records_;
		install_ = nullptr;
		dest_ = nullptr;
		records_ = nullptr;
	}

	void SetUp() override
	{
		ASSERT_EQ(install_->exit_status, 0) << install_->out;
		ASSERT_EQ(install_->err, "");
	}

	/// The installed prefix inside DESTDIR.
	static std::string root()
	{
		return dest_->path + prefix;
	}
	static std::string bin(const std::string& name)
	{
		return root() + "/bin/" + name;
	}
	static std::string man_dir()
	{
		return root() + "/share/man";
	}
	static std::string completion()
	{
		return root() + "/share/bash-completion/completions/qk";
	}

	static run_result groff(const std::vector<std::string>& args)
	{
		run_spec launch;
		launch.program = QK_GROFF;
		launch.args = args;
		launch.cwd = man_dir();
		return run(launch);
	}

	/// What groff makes of `args`, which it must take without a complaint.
	static std::string rendered(const std::vector<std::string>& args)
	{
		const run_result r = groff(args);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		return r.out;
	}

	/// The page rendered as plain text.
	static std::string render(const std::string& page)
	{
		return rendered({ "-man", "-Tascii", "-P-cbu", "man1/" + page });
	}

	/// Standard output of the installed `program` run with `args`, which
	/// must succeed in silence.
	static std::string output_of(const std::string& program, const std::vector<std::string>& args)
	{
		return check_case(program_case(bin(program), "", args), { 0, anything() }).out;
	}

	/// What the completion function offers for the command line `words`,
	/// split at the word-break characters as bash splits it; the last word
	/// is the one being completed. Sorted.
	static std::vector<std::string> complete(const std::vector<std::string>& words,
			const std::string& cwd = "")
	{
		run_spec launch;
		launch.program = QK_BASH;
		launch.args = { "--norc", "--noprofile", "-c",
			"source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _qk"
			" && if ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi",
			completion() };
		launch.args.insert(launch.args.end(), words.begin(), words.end());
		launch.cwd = cwd;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		std::vector<std::string> offered = split_lines(r.out);
		std::sort(offered.begin(), offered.end());
		return offered;
	}

	static scratch_dir* dest_;
	static scratch_dir* records_; // the manifest
	static run_result* install_;
};

scratch_dir* Installed::dest_ = nullptr;
scratch_dir* Installed::records_ = nullptr;
run_result* Installed::install_ = nullptr;

TEST_F(Installed, TreeHoldsExactlyTheProgramsLinksPagesAndCompletion)
{
	const std::string p = prefix.substr(1);
	std::vector<std::string> expected = {
		p + "/bin/qk file 0755",
		p + "/bin/qkunpack file 0755",
		p + "/bin/aloneunpack file 0755",
		p + "/bin/alonehdr file 0755",
		p + "/share/man/man1/qk.1 file 0644",
		p + "/share/man/man1/qkunpack.1 file 0644",
		p + "/share/man/man1/aloneunpack.1 file 0644",
		p + "/share/man/man1/alonehdr.1 file 0644",
		p + "/share/bash-completion/completions/qk file 0644",
		p + "/share/doc/qk/LICENSE file 0644",
		p + "/share/doc/qk/NEWS file 0644",
		p + "/share/doc/qk/README.md file 0644",
	};
	for (const std::string& name : installed_names) {
		expected.push_back(p + "/bin/" + name + " -> qk");
		expected.push_back(p + "/share/man/man1/" + name + ".1 file 0644");
		expected.push_back(p + "/share/bash-completion/completions/" + name + " -> qk");
	}
	// The catalogues exist only where the build has translations; they go
	// under the prefix of the install, where the programs look beside
	// their own directory.
	struct stat st;
	const std::vector<std::string> languages = split_words(QK_PO_LANGUAGES);
	if (stat(QK_BUILD_DIR "/po/cmake_install.cmake", &st) == 0) {
		EXPECT_FALSE(languages.empty()) << "the build has po/ but names no language";
	}
	for (const std::string& lang : languages)
		expected.push_back(p + "/" QK_INSTALL_LOCALEDIR "/" + lang
				+ "/LC_MESSAGES/qk.mo file 0644");
	// Every directory on the way, and no other.
	std::set<std::string> dirs;
	for (const std::string& entry : expected) {
		const std::string path = entry.substr(0, entry.find(' '));
		for (size_t slash = path.find('/'); slash != std::string::npos;
				slash = path.find('/', slash + 1))
			dirs.insert(path.substr(0, slash));
	}
	for (const std::string& d : dirs)
		expected.push_back(d + " dir");
	std::sort(expected.begin(), expected.end());

	std::vector<std::string> actual;
	walk(dest_->path, "", &actual);
	std::sort(actual.begin(), actual.end());
	EXPECT_EQ(actual, expected);
	for (const std::string& entry : actual)
		EXPECT_EQ(entry.compare(0, p.size() + 1, p + "/") == 0 || entry == p + " dir", true)
				<< entry << " lies outside the prefix";
}

// A tree of this build's sources with the other QK_INSTALL_LEGACY_NAMES
// setting, built and installed beside this one: it differs in the legacy
// names' links, pages and completion links, and in nothing else.
TEST_F(Installed, LegacyNamesSettingChangesOnlyTheLegacyNames)
{
	const bool other_setting = !QK_INSTALL_LEGACY_NAMES;
	scratch_dir work;
	const std::string tree = work.file("build");
	const std::string stage = work.file("stage");
	const auto step = [&](const std::vector<std::string>& args, const char* what,
					  const std::string& destdir = "") {
		run_spec launch;
		launch.program = QK_CMAKE;
		launch.args = args;
		launch.env = { { "DESTDIR", destdir.empty() ? stage : destdir } };
		launch.timeout = 300;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0) << what << ":\n"
					    << r.out << r.err;
		return r.exit_status == 0;
	};
	// The programs unoptimised and without the tests: only the install
	// matters here.
	ASSERT_TRUE(step({ "-S", QK_SOURCE_DIR, "-B", tree, "-G", QK_CMAKE_GENERATOR,
					 "-DCMAKE_MAKE_PROGRAM=" QK_MAKE_PROGRAM, "-DCMAKE_C_COMPILER=" QK_C_COMPILER,
					 "-DCMAKE_CXX_COMPILER=" QK_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=", "-DQK_TESTS=OFF",
					 "-DCMAKE_INSTALL_PREFIX=" QK_INSTALL_PREFIX,
					 std::string("-DQK_INSTALL_LEGACY_NAMES=") + (other_setting ? "ON" : "OFF") },
			"configuring"));
	ASSERT_TRUE(step({ "--build", tree, "-j", "2" }, "building"));
	ASSERT_TRUE(step({ "--install", tree, "--prefix", prefix }, "installing"));

	std::vector<std::string> mine;
	walk(dest_->path, "", &mine);
	std::vector<std::string> other;
	walk(stage, "", &other);
	const std::string p = prefix.substr(1);
	std::vector<std::string> legacy_entries;
	for (const invocation_name& n : invocation_names()) {
		if (!is_legacy(n))
			continue;
		legacy_entries.push_back(p + "/bin/" + n.name + " -> qk");
		legacy_entries.push_back(p + "/share/man/man1/" + n.name + ".1 file 0644");
		legacy_entries.push_back(p + "/share/bash-completion/completions/" + n.name + " -> qk");
	}
	ASSERT_FALSE(legacy_entries.empty());
	std::vector<std::string>& with = QK_INSTALL_LEGACY_NAMES ? mine : other;
	std::vector<std::string>& without = QK_INSTALL_LEGACY_NAMES ? other : mine;
	without.insert(without.end(), legacy_entries.begin(), legacy_entries.end());
	std::sort(with.begin(), with.end());
	std::sort(without.begin(), without.end());
	EXPECT_EQ(with, without);

	// The pages are the same but for qk.1's NAME, SYNOPSIS and EXAMPLES,
	// which name only the installed programs: its whatis entries are
	// theirs. The completion differs only in the names it registers
	// itself for,
	for (const char* page : { "qkunpack.1", "alonehdr.1", "unqk.1" }) {
		SCOPED_TRACE(page);
		EXPECT_EQ(read_file(stage + prefix + "/share/man/man1/" + page),
				read_file(man_dir() + "/man1/" + page));
	}
	const std::string page_here = read_file(man_dir() + "/man1/qk.1");
	const std::string page_there = read_file(stage + prefix + "/share/man/man1/qk.1");
	for (const bool here : { true, false }) {
		const bool legacy_names = here ? QK_INSTALL_LEGACY_NAMES : other_setting;
		SCOPED_TRACE(legacy_names ? "with the legacy names" : "without the legacy names");
		const std::string& page = here ? page_here : page_there;
		std::vector<std::string> expected = names_installed_with(legacy_names);
		expected.push_back("qk");
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(whatis_names(page), expected);
		// Every program that the synopsis and the examples start is
		// installed: the first word of an example line, or of a command
		// after a pipe, and each ".B name" of the synopsis.
		std::vector<std::string> started;
		const std::string synopsis = page_section(page, "SYNOPSIS");
		const std::regex program_line("\n\\.B ([a-z0-9]+)\n");
		for (std::sregex_iterator it(synopsis.begin(), synopsis.end(), program_line), end; it != end; ++it)
			started.push_back((*it)[1].str());
		bool in_example = false;
		for (const std::string& line : split_lines(page_section(page, "EXAMPLES"))) {
			in_example = line == ".EX" || (in_example && line != ".EE");
			if (!in_example || line == ".EX")
				continue;
			std::istringstream words(std::regex_replace(line, std::regex("\\|"), " | "));
			bool first = true;
			for (std::string w; words >> w;) {
				if (first && w != "|")
					started.push_back(w);
				first = w == "|";
			}
		}
		EXPECT_GT(started.size(), 10u);
		for (const invocation_name& n : invocation_names()) {
			if (is_legacy(n) && !legacy_names) {
				EXPECT_EQ(std::count(started.begin(), started.end(), n.name), 0) << n.name;
			} else {
				EXPECT_GT(std::count(started.begin(), started.end(), n.name), 0) << n.name;
			}
		}
	}
	// OPTIONS names the legacy program that copies unrecognised data with
	// -f only where it is installed, and INVOCATION NAMES only the names
	// installed.
	const auto one_copier = [](const std::string& text) {
		return std::regex_replace(text, std::regex("\\.B qkcat\nand\n\\.B lzcat\ndo with\n"),
				".B qkcat\ndoes with\n");
	};
	for (const char* section : { "DESCRIPTION", "OPTIONS", "FILES" })
		EXPECT_EQ(one_copier(page_section(page_here, section)),
				one_copier(page_section(page_there, section)))
				<< section;
	// Without the legacy names, no text of the install names them: not the
	// pages, the completion, the documentation nor the catalogues; "lzma"
	// is only the format's name (.lzma, --format=lzma), never the program.
	const std::string& stage_without = QK_INSTALL_LEGACY_NAMES ? stage : dest_->path;
	std::vector<std::string> entries_without;
	walk(stage_without, "", &entries_without);
	int texts = 0;
	for (const std::string& entry : entries_without) {
		const std::string path = entry.substr(0, entry.find(' '));
		if (entry.find(" file ") == std::string::npos || path.compare(0, p.size() + 7, p + "/share/") != 0)
			continue;
		++texts;
		const std::string text = read_file(stage_without + "/" + path);
		for (const char* legacy : { "lzcat", "unlzma" })
			EXPECT_EQ(text.find(legacy), std::string::npos) << path << ": " << legacy;
		for (const char* program : { "\n.B lzma\n", ".BR lzma ,", "lzma(1)", "`lzma`" })
			EXPECT_EQ(text.find(program), std::string::npos) << path << ": " << program;
	}
	EXPECT_GT(texts, 5);
	EXPECT_EQ(std::count(entries_without.begin(), entries_without.end(),
				  p + "/share/doc/qk/README.md file 0644"),
			1);

	// An install with the legacy names, then one without into the same
	// tree: the second removes the legacy links and pages that are
	// provably the first's (a link to "qk", a page that only sources
	// qk.1), and keeps a link of someone else's under such a name.
	scratch_dir switched;
	scratch_dir switched_records;
	const auto install_here = [&](const std::string& destdir) {
		const run_result r = run(install_case(prefix, destdir, switched_records.file("manifest.txt")));
		EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
	};
	const auto install_there = [&](const std::string& destdir) {
		step({ "--install", tree, "--prefix", prefix }, "installing over", destdir);
	};
	if (QK_INSTALL_LEGACY_NAMES)
		install_here(switched.path);
	else
		install_there(switched.path);
	const std::string others = p + "/bin/" + invocation_names().back().name;
	ASSERT_TRUE(is_legacy(invocation_names().back()));
	ASSERT_EQ(unlink((switched.path + "/" + others).c_str()), 0);
	ASSERT_EQ(symlink("/opt/other/bin/tool", (switched.path + "/" + others).c_str()), 0);
	if (QK_INSTALL_LEGACY_NAMES)
		install_there(switched.path);
	else
		install_here(switched.path);
	std::vector<std::string> after_switch;
	walk(switched.path, "", &after_switch);
	std::sort(after_switch.begin(), after_switch.end());
	std::vector<std::string> expected_switch = without;
	for (const std::string& entry : legacy_entries)
		expected_switch.erase(std::find(expected_switch.begin(), expected_switch.end(), entry));
	expected_switch.push_back(others + " -> /opt/other/bin/tool");
	std::sort(expected_switch.begin(), expected_switch.end());
	EXPECT_EQ(after_switch, expected_switch);
	const auto registration = [](bool legacy_names) {
		std::string line = "complete -F _qk qk";
		for (const std::string& name : names_installed_with(legacy_names))
			line += " " + name;
		return line + "\n";
	};
	const std::string completion_here = read_file(completion());
	const std::string completion_there = read_file(stage + prefix + "/share/bash-completion/completions/qk");
	const std::string here_line = registration(QK_INSTALL_LEGACY_NAMES);
	const std::string there_line = registration(other_setting);
	ASSERT_NE(here_line, there_line);
	const size_t here_at = completion_here.rfind(here_line);
	const size_t there_at = completion_there.rfind(there_line);
	ASSERT_NE(here_at, std::string::npos) << here_line;
	ASSERT_NE(there_at, std::string::npos) << there_line;
	// and in the branches for the names.
	const auto without_legacy_branches = [](std::string text) {
		for (const invocation_name& n : invocation_names()) {
			if (is_legacy(n))
				text = std::regex_replace(text, std::regex("\n\t\\*" + n.name + "\\*\\) [^\n]*"), "");
		}
		return text;
	};
	EXPECT_EQ(without_legacy_branches(completion_here.substr(0, here_at)),
			without_legacy_branches(completion_there.substr(0, there_at)));
	EXPECT_EQ(completion_here.substr(here_at + here_line.size()),
			completion_there.substr(there_at + there_line.size()));
}

TEST_F(Installed, ProgramsRunFromTheTree)
{
	const struct {
		const char* program;
		const char* version;
	} cases[] = {
		{ "qk", "qk (QK Tools) " QK_PACKAGE_VERSION "\n" },
		{ "qkunpack", "qkunpack (QK Tools) " QK_PACKAGE_VERSION "\n" },
		{ "aloneunpack", "aloneunpack (QK Tools) " QK_PACKAGE_VERSION "\n" },
		{ "alonehdr", "alonehdr (QK Tools) " QK_PACKAGE_VERSION "\n" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.program);
		run_spec launch;
		launch.program = bin(c.program);
		launch.args = { "--version" };
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.version);
		EXPECT_EQ(r.err, "");
	}

	// The installed programs work together: qk writes what the small
	// decoders and alonehdr read.
	scratch_dir work;
	const std::string data = text_data(50000);
	write_file(work.file("notes"), data);
	check_case(program_case(bin("qk"), "", { "-k", "notes" }), { 0, "", "", { { "notes.qk", qk_of(data) } } },
			&work);
	check_case(program_case(bin("qk"), "", { "-k", "--format=lzma", "notes" }),
			{ 0, "", "", { { "notes", data }, { "notes.lzma", decodes_to(alone_decompress, data) } } }, &work);

	check_case(program_case(bin("qkunpack"), "", { "notes.qk" }), { 0, data }, &work);
	check_case(program_case(bin("aloneunpack"), "", { "notes.lzma" }), { 0, data }, &work);
	check_case(program_case(bin("alonehdr"), "", { "notes.lzma" }),
			{ 0,
					"\nnotes.lzma\n"
					"Uncompressed size:             Unknown\n"
					"Dictionary size:               8 MB (2^23 bytes)\n"
					"Literal context bits (lc):     3\n"
					"Literal pos bits (lp):         0\n"
					"Number of pos bits (pb):       2\n"
					"\n" },
			&work);
}

TEST_F(Installed, StagedProgramsFindTheirCatalogueInTheStagedTree)
{
	// The configured locale directory is not where this tree's catalogues
	// are; only the look-up beside the programs finds them.
	expect_german_from(bin("").substr(0, bin("").size() - 1));
}

TEST(UserInstall, UnprivilegedUserInstallsIntoItsOwnPrefixWithTranslations)
{
	// As root, the install runs as nobody; otherwise the test runs
	// unprivileged already.
	constexpr uid_t nobody = 65534;
	const bool as_nobody = geteuid() == 0;
	scratch_dir home;
	const std::string dir = home.file("prefix");
	const std::string records = home.file("records");
	// What the prefix held before: a program of the user's own in bin/, and
	// an empty share/ that the uninstall must leave.
	for (const std::string& d : { dir, records, dir + "/bin", dir + "/share" })
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
	write_file(dir + "/bin/mine", "#!/bin/sh\n", 0755);
	std::vector<std::string> wrapper;
	if (as_nobody) {
		ASSERT_EQ(chmod(home.path.c_str(), 0755), 0);
		for (const std::string& d : { dir, records, dir + "/bin", dir + "/share" })
			ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0) << d;
		wrapper = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
		run_spec probe;
		probe.program = wrapper[0];
		probe.args = { wrapper.begin() + 1, wrapper.end() };
		probe.args.insert(probe.args.end(), { "/usr/bin/test", "-w", dir });
		if (run(probe).exit_status != 0)
			GTEST_SKIP() << "nobody cannot reach " << dir;
	}

	std::vector<std::string> before;
	walk(dir, "", &before);
	std::sort(before.begin(), before.end());
	const auto as_user = [&](run_spec launch) {
		if (as_nobody) {
			launch.args.insert(launch.args.begin(), launch.program);
			launch.args.insert(launch.args.begin(), wrapper.begin() + 1, wrapper.end());
			launch.program = wrapper[0];
		}
		return run(launch);
	};
	const std::string manifest = records + "/install_manifest.txt";
	const run_result r = as_user(install_case(dir, "", manifest));
	ASSERT_EQ(r.exit_status, 0) << r.out;
	ASSERT_EQ(r.err, "");

	// Every part of the package, all under the prefix and owned by the user.
	for (const char* f : { "bin/qk", "bin/alonehdr", "bin/unqk", "share/man/man1/qk.1",
			     "share/bash-completion/completions/qk" }) {
		struct stat st;
		ASSERT_EQ(lstat((dir + "/" + f).c_str(), &st), 0) << f;
		if (as_nobody) {
			EXPECT_EQ(st.st_uid, nobody) << f;
		}
	}
	for (const std::string& lang : split_words(QK_PO_LANGUAGES))
		EXPECT_TRUE(file_exists(dir + "/" QK_INSTALL_LOCALEDIR "/" + lang + "/LC_MESSAGES/qk.mo"))
				<< lang;
	expect_german_from(dir + "/bin");

	// The uninstall leaves the prefix as it was: the user's program and
	// the directories that were there stay, also the empty one.
	const run_result gone = as_user(uninstall_case("", manifest));
	EXPECT_EQ(gone.exit_status, 0) << gone.out;
	EXPECT_EQ(gone.err, "");
	std::vector<std::string> after;
	walk(dir, "", &after);
	std::sort(after.begin(), after.end());
	EXPECT_EQ(after, before);
}

TEST(Uninstall, StagedInstallsUndoneLeaveTheStageAsItWas)
{
	const std::string build_manifest = QK_BUILD_DIR "/install_manifest.txt";
	const bool build_manifest_existed = file_exists(build_manifest);
	const std::string build_manifest_text = read_file(build_manifest);
	scratch_dir stage;
	scratch_dir records;
	const std::string manifest = records.file("install_manifest.txt");
	// A directory on the way that existed before, empty.
	ASSERT_EQ(mkdir(stage.file("usr").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(stage.file("usr/share").c_str(), 0755), 0);
	std::vector<std::string> before;
	walk(stage.path, "", &before);
	std::sort(before.begin(), before.end());

	// Installed twice over, as a package build may: the second install
	// finds the directories there, and the record still has them.
	for (int i = 0; i < 2; ++i) {
		SCOPED_TRACE(i);
		const run_result r = run(install_case(prefix, stage.path, manifest));
		ASSERT_EQ(r.exit_status, 0) << r.out;
		ASSERT_EQ(r.err, "");
	}
	// Every entry of the manifest is of one kind: the path under the
	// prefix, as the programs will find it, whose file the stage holds.
	const std::vector<std::string> entries = split_lines(read_file(manifest));
	EXPECT_GT(entries.size(), 10u);
	for (const std::string& entry : entries) {
		EXPECT_EQ(entry.compare(0, prefix.size() + 1, prefix + "/"), 0) << entry;
		EXPECT_TRUE(file_exists(stage.path + entry)) << entry;
	}
	for (const std::string& name : installed_names)
		EXPECT_EQ(std::count(entries.begin(), entries.end(), prefix + "/bin/" + name), 1) << name;

	const run_result gone = run(uninstall_case(stage.path, manifest));
	EXPECT_EQ(gone.exit_status, 0) << gone.out;
	EXPECT_EQ(gone.err, "");
	std::vector<std::string> after;
	walk(stage.path, "", &after);
	std::sort(after.begin(), after.end());
	EXPECT_EQ(after, before);

	// The manifest and the record of directories went with it: a second
	// uninstall finds nothing to undo and removes nothing.
	EXPECT_FALSE(file_exists(manifest));
	EXPECT_FALSE(file_exists(records.file("install_manifest_directories.txt")));
	const run_result twice = run(uninstall_case(stage.path, manifest));
	EXPECT_NE(twice.exit_status, 0);
	EXPECT_NE(flat(twice.err).find("nothing was installed from this build"), std::string::npos) << twice.err;
	std::vector<std::string> again;
	walk(stage.path, "", &again);
	std::sort(again.begin(), again.end());
	EXPECT_EQ(again, before);

	// The build's own manifest is the user's, untouched by the tests.
	EXPECT_EQ(file_exists(build_manifest), build_manifest_existed);
	EXPECT_EQ(read_file(build_manifest), build_manifest_text);
}

TEST_F(Installed, InvocationNamesBehaveAsTheirNamesSay)
{
	const std::string data = text_data(30000, 7);
	enum class input { plain,
		qk,
		legacy };
	const struct {
		const char* name;
		input in;
		const char* file;
		const char* output; // file expected afterwards, empty: standard output
		bool legacy_output; // that file is in the legacy format
		bool source_kept;
	} cases[] = {
		{ "unqk", input::qk, "f.qk", "f", false, false },
		{ "qkcat", input::qk, "f.qk", "", false, true },
		{ "lzma", input::plain, "f", "f.lzma", true, false },
		{ "unlzma", input::legacy, "f.lzma", "f", false, false },
		{ "lzcat", input::legacy, "f.lzma", "", false, true },
	};
	// A name added to the build's list needs a case here.
	std::vector<std::string> covered;
	for (const auto& c : cases)
		covered.push_back(c.name);
	std::vector<std::string> listed = qk_names;
	std::sort(covered.begin(), covered.end());
	std::sort(listed.begin(), listed.end());
	EXPECT_EQ(covered, listed);
	for (const auto& c : cases) {
		if (std::find(installed_names.begin(), installed_names.end(), c.name) == installed_names.end())
			continue;
		SCOPED_TRACE(c.name);
		scratch_dir work;
		write_file(work.file(c.file), c.in == input::plain ? data : c.in == input::qk ? qk_compress(data)
											      : alone_compress(data));
		run_spec launch;
		launch.program = bin(c.name); // through the installed link
		launch.args = { c.file };
		launch.cwd = work.path;
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(file_exists(work.file(c.file)), c.source_kept);
		if (*c.output == '\0') {
			EXPECT_TRUE(r.out == data) << r.out.size() << " bytes on standard output";
			continue;
		}
		EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
		const std::string written = read_file(work.file(c.output));
		if (c.legacy_output) {
			std::string decoded;
			EXPECT_TRUE(alone_decompress(written, &decoded) && decoded == data);
		} else {
			EXPECT_TRUE(written == data) << written.size() << " bytes in " << c.output;
		}
	}

	// The legacy names insist on the legacy format.
	if (!QK_INSTALL_LEGACY_NAMES)
		return;
	scratch_dir work;
	write_file(work.file("g.qk"), qk_compress(data));
	run_spec launch;
	launch.program = bin("lzcat");
	launch.args = { "g.qk" };
	launch.cwd = work.path;
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, bin("lzcat") + ": g.qk: File format not recognized\n");
}

TEST_F(Installed, ManualPagesRenderWithoutWarnings)
{
	std::vector<std::string> pages = { "qk.1", "qkunpack.1", "aloneunpack.1", "alonehdr.1" };
	for (const std::string& name : installed_names)
		pages.push_back(name + ".1");
	for (const std::string& page : pages) {
		// The default device, and the terminal device that man uses.
		for (const char* device : { "-Tps", "-Tutf8" }) {
			SCOPED_TRACE(page + " " + device);
			const run_result r = groff({ "-man", "-ww", "-z", device, "man1/" + page });
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.err, "");
		}
	}

	// The other names are the page of their program.
	const std::string qk_page = render("qk.1");
	EXPECT_NE(qk_page.find("unqk"), std::string::npos);
	for (const std::string& name : installed_names) {
		SCOPED_TRACE(name);
		EXPECT_EQ(read_file(man_dir() + "/man1/" + name + ".1"), ".so man1/qk.1\n");
		EXPECT_TRUE(render(name + ".1") == qk_page);
	}
	EXPECT_EQ(read_file(man_dir() + "/man1/aloneunpack.1"), ".so man1/qkunpack.1\n");
	const std::string qkunpack_page = render("qkunpack.1");
	EXPECT_NE(qkunpack_page.find("aloneunpack"), std::string::npos);
	EXPECT_TRUE(render("aloneunpack.1") == qkunpack_page);
}

TEST_F(Installed, ManualPageNamesEveryInvocationNameWithItsOptions)
{
	const std::string page = read_file(man_dir() + "/man1/qk.1");
	auto section = [&](const std::string& heading) {
		const std::string text = page_section(page, heading);
		EXPECT_NE(text, "") << heading;
		return text;
	};

	// The NAME line: qk and every installed name, once.
	std::vector<std::string> expected = installed_names;
	expected.push_back("qk");
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(whatis_names(page), expected);

	// The synopsis says what each installed name is; the section on the
	// names lists those, in the order in which they are tested, each with
	// its options.
	const std::string synopsis = section("SYNOPSIS");
	const std::vector<std::string> lines = split_lines(section("\"INVOCATION NAMES\""));
	std::vector<std::string> listed;
	std::vector<std::string> listed_options;
	for (size_t i = 0; i + 1 < lines.size(); ++i) {
		if (lines[i] != ".TP" || lines[i + 1].compare(0, 3, ".B ") != 0)
			continue;
		listed.push_back(lines[i + 1].substr(3));
		// "like" ends the item's text, and the options follow it.
		size_t j = i + 2;
		while (j + 1 < lines.size() && lines[j].find("like") == std::string::npos)
			++j;
		std::string options = j + 1 < lines.size() ? lines[j + 1] : "";
		options = std::regex_replace(options, std::regex("^\\.BR \"?|\"? [;.]$"), "");
		listed_options.push_back(options);
	}
	EXPECT_EQ(listed, installed_names);
	std::vector<std::string> expected_options;
	for (const invocation_name& n : invocation_names()) {
		SCOPED_TRACE(n.name);
		const bool installed = std::count(installed_names.begin(), installed_names.end(), n.name) > 0;
		EXPECT_EQ(synopsis.find(".B " + n.name + "\nis\n.BR \"qk " + roff(n.options) + "\" .")
						!= std::string::npos,
				installed);
		if (installed)
			expected_options.push_back(roff(n.options));
	}
	EXPECT_EQ(listed_options, expected_options);
}

TEST_F(Installed, ManualPagesFitTheirWidthAndBreakNoWordOptionOrNumber)
{
	const std::string hyphenation_hyphen = "\xE2\x80\x90"; // U+2010, as groff hyphenates
	auto render_at = [](const std::string& page, int columns) {
		return rendered({ "-man", "-Tutf8", "-P-cbou", "-rLL=" + std::to_string(columns) + "n",
				"man1/" + page });
	};
	for (const char* page : { "qk.1", "qkunpack.1", "alonehdr.1" }) {
		// Laid out without line breaks, every word is whole.
		const std::vector<std::string> whole = split_words(render_at(page, 2000));
		const std::set<std::string> words(whole.begin(), whole.end());
		ASSERT_GT(words.count("--version"), 0u) << page;
		for (const int columns : { 80, 60 }) {
			SCOPED_TRACE(std::string(page) + " at " + std::to_string(columns) + " columns");
			const std::vector<std::string> lines = split_lines(render_at(page, columns));
			ASSERT_GT(lines.size(), 20u);
			// Nothing runs past the width, examples neither (groff does not
			// break their lines).
			for (const std::string& line : lines) {
				size_t width = 0;
				for (const char c : line)
					width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
				EXPECT_LE(width, static_cast<size_t>(columns)) << line;
			}
			for (size_t i = 0; i + 1 < lines.size(); ++i) {
				const std::vector<std::string> here = split_words(lines[i]);
				const std::vector<std::string> next = split_words(lines[i + 1]);
				if (here.empty())
					continue;
				const std::string& last = here.back();
				const bool hyphenated = last.size() >= 3
						&& last.compare(last.size() - 3, 3, hyphenation_hyphen) == 0;
				// "--memlimit-" + "decompress", "7-" + "9", "--" + "files0".
				const bool split_at_hyphen = last.back() == '-' && !next.empty()
						&& words.count(last + next.front()) > 0;
				EXPECT_FALSE(hyphenated || split_at_hyphen)
						<< lines[i] << "\n"
						<< lines[i + 1];
			}
		}
	}
}

TEST_F(Installed, ManualPageRangesAreThoseTheProgramEnforces)
{
	// Each range "(LOW to HIGH" of the page belongs to the option written
	// last before it ("\-\-threads=", "dict="); a row says how to give that
	// option a value, and what qk says about one outside the range.
	const std::string in_range = "must be in the range [";
	const struct {
		const char* option;
		std::vector<std::string> args; // '#' stands for the value
		std::string message;           // for a value outside; empty: the range's own message
	} rows[] = {
		{ "--threads=", { "--threads=#" }, "" },
		{ "--block-size=", { "--block-size=#" }, "" },
		{ "preset=", { "--lzma2=preset=#" }, "qk: Unsupported LZMA1/LZMA2 preset: #\n" },
		{ "dict=", { "--lzma2=dict=#" }, "" },
		{ "lc=", { "--lzma2=lc=#" }, "" },
		{ "lp=", { "--lzma2=lp=#" }, "" },
		{ "pb=", { "--lzma2=pb=#" }, "" },
		{ "nice=", { "--lzma2=nice=#" }, "" },
		{ "start=", { "--x86=start=#" }, "" },
		{ "dist=", { "--delta=dist=#" }, "" },
	};
	const std::regex range("\\((\\d+)(KiB|MiB|GiB)? to (\\d+)(KiB|MiB|GiB)?[;,)]");
	const std::regex option("(?:\\\\-\\\\-)?[a-z][a-z0-9]*(?:\\\\-[a-z0-9]+)*=");
	const auto bytes = [](const std::string& number, const std::string& suffix) {
		const unsigned shift = suffix == "KiB" ? 10 : suffix == "MiB" ? 20
				: suffix == "GiB"                             ? 30
									      : 0;
		return std::stoull(number) << shift;
	};
	std::set<std::string> checked;
	for (const char* page : { "qk.1", "qkunpack.1", "alonehdr.1" }) {
		const std::string text = read_file(man_dir() + "/man1/" + page);
		ASSERT_FALSE(text.empty()) << page;
		for (std::sregex_iterator it(text.begin(), text.end(), range), end; it != end; ++it) {
			const std::string before = text.substr(0, it->position());
			std::string name;
			for (std::sregex_iterator o(before.begin(), before.end(), option); o != end; ++o)
				name = o->str();
			name = std::regex_replace(name, std::regex("\\\\-"), "-");
			SCOPED_TRACE(std::string(page) + ": " + it->str() + " of " + name);
			const auto row = std::find_if(std::begin(rows), std::end(rows),
					[&](const auto& r) { return name == r.option; });
			ASSERT_NE(row, std::end(rows)) << "a range of an option that the test does not know";
			checked.insert(name);
			const unsigned long long low = bytes((*it)[1].str(), (*it)[2].str());
			const unsigned long long high = bytes((*it)[3].str(), (*it)[4].str());
			std::vector<unsigned long long> outside = { high + 1 };
			if (low > 0)
				outside.push_back(low - 1);
			for (const unsigned long long value : outside) {
				const std::string v = std::to_string(value);
				std::vector<std::string> args = { "-c" };
				for (const std::string& a : row->args)
					args.push_back(std::regex_replace(a, std::regex("#"), v));
				const std::string bare = name.substr(name.compare(0, 2, "--") == 0 ? 2 : 0);
				const std::string message = row->message.empty()
						? "qk: Value of the option `" + bare.substr(0, bare.size() - 1) + "' "
								+ in_range + std::to_string(low) + ", " + std::to_string(high) + "]\n"
						: std::regex_replace(row->message, std::regex("#"), v);
				SCOPED_TRACE(v);
				check_case(qk_case(args), { 1, "", message });
			}
		}
	}
	// Every row still has its range in the page.
	for (const auto& r : rows)
		EXPECT_EQ(checked.count(r.option), 1u) << r.option << " has no range in the page";
}

TEST_F(Installed, ManualPagesNameTheAddressesOfTheHelpAndTheLocaleDirectory)
{
	// The programs' help is where the addresses come from for the user.
	const std::string help = output_of("qk", { "--help" });
	const std::regex bugs("Report bugs to <([^>]+)>");
	const std::regex home("home page: <([^>]+)>");
	std::smatch bugs_match, home_match;
	ASSERT_TRUE(std::regex_search(help, bugs_match, bugs)) << help;
	ASSERT_TRUE(std::regex_search(help, home_match, home)) << help;
	EXPECT_EQ(bugs_match[1].str(), QK_BUGREPORT);
	EXPECT_EQ(home_match[1].str(), QK_HOMEPAGE);

	for (const char* page : { "qk.1", "qkunpack.1", "alonehdr.1" }) {
		SCOPED_TRACE(page);
		const std::string text = render(page);
		EXPECT_NE(text.find("<" + bugs_match[1].str() + ">"), std::string::npos);
		EXPECT_NE(text.find("<" + home_match[1].str() + ">"), std::string::npos);
		EXPECT_NE(text.find(QK_PACKAGE_NAME " " QK_PACKAGE_VERSION), std::string::npos);
		EXPECT_EQ(read_file(man_dir() + "/man1/" + page).find("@QK_"), std::string::npos);
	}
	for (const char* page : { "qk.1", "alonehdr.1" }) {
		SCOPED_TRACE(page);
		const std::string text = render(page);
		EXPECT_NE(text.find(QK_LOCALEDIR "/*/LC_MESSAGES/qk.mo"), std::string::npos);
		EXPECT_NE(text.find(QK_LOCALEDIR_FROM_BINDIR), std::string::npos);
	}
}

TEST_F(Installed, ManualPageDocumentsEveryOptionOfTheLongHelp)
{
	const std::string help = output_of("qk", { "--long-help" });

	std::set<std::string> options;
	const std::regex long_option("--[a-z0-9][a-z0-9-]*");
	for (std::sregex_iterator it(help.begin(), help.end(), long_option), end; it != end; ++it)
		options.insert(it->str());
	const std::regex short_option("(?:^|[ \\n])(-[A-Za-z0-9])(?=[ ,])");
	for (std::sregex_iterator it(help.begin(), help.end(), short_option), end; it != end; ++it)
		options.insert((*it)[1].str());
	// Sanity of the parse: the help lists some thirty long and twenty short
	// options.
	EXPECT_GT(options.size(), 50u);
	for (const char* o : { "--decompress", "--lzma2", "--files0", "--long-help", "-z", "-0", "-9" })
		EXPECT_EQ(options.count(o), 1u) << o;
	// Aliases that the help leaves out.
	for (const char* o : { "--uncompress", "--to-stdout", "--memory", "--fast", "--best" })
		options.insert(o);
	for (const char* o : { "--threads", "-T" })
		EXPECT_EQ(options.count(o), 1u) << o;

	const std::string page = read_file(man_dir() + "/man1/qk.1");
	for (const std::string& option : options)
		EXPECT_TRUE(mentions(page, option)) << option << " is missing from qk.1";
}

TEST_F(Installed, CompletionLoadsAndOffersTheLongOptions)
{
	run_spec launch;
	launch.program = QK_BASH;
	launch.args = { "--norc", "--noprofile", "-c",
		"source \"$0\" && complete -p qk \"$@\"", completion() };
	launch.args.insert(launch.args.end(), installed_names.begin(), installed_names.end());
	const run_result loaded = run(launch);
	EXPECT_EQ(loaded.exit_status, 0);
	EXPECT_EQ(loaded.err, "");
	std::string registered = "complete -F _qk qk\n";
	for (const std::string& name : installed_names)
		registered += "complete -F _qk " + name + "\n";
	EXPECT_EQ(loaded.out, registered);
	// Nothing else: a name left out of the install may have a completion of
	// another package.
	launch.args = { "--norc", "--noprofile", "-c", "source \"$0\" && complete -p", completion() };
	std::vector<std::string> all = split_lines(run(launch).out);
	std::vector<std::string> ours = split_lines(registered);
	std::sort(all.begin(), all.end());
	std::sort(ours.begin(), ours.end());
	EXPECT_EQ(all, ours);

	const std::vector<std::string> offered = complete({ "qk", "--" });
	const std::set<std::string> offered_set(offered.begin(), offered.end());
	for (const char* o : { "--decompress", "--lzma2=", "--format=", "--files", "--files=",
			     "--threads=", "--long-help" })
		EXPECT_EQ(offered_set.count(o), 1u) << o;
	// Every long option of the help, so that the two cannot drift apart.
	const std::string help = output_of("qk", { "--long-help" });
	const std::regex long_option("--[a-z0-9][a-z0-9-]*");
	for (std::sregex_iterator it(help.begin(), help.end(), long_option), end; it != end; ++it)
		EXPECT_TRUE(offered_set.count(it->str()) + offered_set.count(it->str() + "=") > 0)
				<< it->str();

	EXPECT_EQ(complete({ "qk", "--dec" }), std::vector<std::string> { "--decompress" });
	EXPECT_EQ(complete({ "qk", "--lz" }), (std::vector<std::string> { "--lzma1=", "--lzma2=" }));
}

TEST_F(Installed, CompletionOffersWhatSuitsTheMode)
{
	scratch_dir work;
	for (const char* f : { "a.qk", "b.tqk", "c.lzma", "d.tlz", "plain", "x.z" })
		write_file(work.file(f), "");
	ASSERT_EQ(mkdir(work.file("sub").c_str(), 0755), 0);

	using words = std::vector<std::string>;
	const struct {
		words line; // as bash splits it; the last word is completed
		words offered;
	} cases[] = {
		// Decompressing, testing and listing take compressed names.
		{ { "qk", "-d", "" }, { "a.qk", "b.tqk", "c.lzma", "d.tlz", "sub" } },
		{ { "qk", "-kt", "" }, { "a.qk", "b.tqk", "c.lzma", "d.tlz", "sub" } },
		{ { "qk", "--list", "" }, { "a.qk", "b.tqk", "sub" } },
		{ { "qk", "-d", "--format", "=", "qk", "" }, { "a.qk", "b.tqk", "sub" } },
		{ { "qk", "-dS", ".z", "" }, { "a.qk", "b.tqk", "c.lzma", "d.tlz", "sub", "x.z" } },
		{ { "qk", "-d", "a" }, { "a.qk" } },
		// Compressing takes what is not compressed yet.
		{ { "qk", "" }, { "c.lzma", "d.tlz", "plain", "sub", "x.z" } },
		{ { "qk", "-d", "-z", "" }, { "c.lzma", "d.tlz", "plain", "sub", "x.z" } },
		{ { "qk", "--", "-d", "" }, { "c.lzma", "d.tlz", "plain", "sub", "x.z" } },
		// The invocation names set the mode and the format.
		{ { "unqk", "" }, { "a.qk", "b.tqk", "c.lzma", "d.tlz", "sub" } },
		{ { "qkcat", "" }, { "a.qk", "b.tqk", "c.lzma", "d.tlz", "sub" } },
		// (the legacy ones only where they are installed)
		{ { "unlzma", "" }, { "c.lzma", "d.tlz", "sub" } },
		{ { "lzcat", "" }, { "c.lzma", "d.tlz", "sub" } },
		{ { "lzma", "" }, { "a.qk", "b.tqk", "plain", "sub", "x.z" } },
		// Option arguments.
		{ { "qk", "--format", "=", "" }, { "alone", "auto", "lzma", "qk", "raw" } },
		{ { "qk", "-F", "l" }, { "lzma" } },
		{ { "qk", "-Fr" }, { "-Fraw" } },
		{ { "qk", "--check", "=", "c" }, { "crc32", "crc64" } },
		{ { "qk", "-C", "" }, { "crc32", "crc64", "none", "sha256" } },
		{ { "qk", "--lzma2", "=", "mf", "=", "b" }, { "bt2", "bt3", "bt4" } },
		{ { "qk", "--lzma1", "=", "preset", "=", "9,de" }, { "9,depth=" } },
		{ { "qk", "--delta", "=", "" }, { "dist=" } },
		{ { "qk", "--arm64", "=", "" }, { "start=" } },
		{ { "qk", "--arm6", "=", "st" }, { "start=" } },
		// A range is numbers: nothing to offer, no file names either, also
		// where the current word is the "=" itself.
		{ { "qk", "--range", "=", "" }, {} },
		{ { "qk", "--range", "=" }, {} },
		{ { "qk", "-dc", "--range", "=", "1GiB," }, {} },
		{ { "qk", "-dc", "--range", "" }, {} },
		// Option names, also where a new one made a prefix ambiguous.
		{ { "qk", "--arm" }, { "--arm64=", "--arm=", "--armthumb=" } },
		{ { "qk", "--no-s" }, { "--no-sparse", "--no-sync" } },
	};
	const auto is_installed = [](const std::string& name) {
		return name == "qk" || std::count(installed_names.begin(), installed_names.end(), name) > 0;
	};
	for (const auto& c : cases) {
		if (!is_installed(c.line[0]))
			continue;
		std::string line;
		for (const std::string& w : c.line)
			line += "[" + w + "]";
		SCOPED_TRACE(line);
		EXPECT_EQ(complete(c.line, work.path), c.offered);
	}
}

TEST(Uninstall, RefusesUnderAnotherDestdirThanTheInstallHad)
{
	// A prefix with a qk of its own, a stage with this build's install
	// under the same prefix: an uninstall without the stage's DESTDIR
	// would name the prefix's files, and one with a DESTDIR the files of
	// a stage where the install went to the prefix itself.
	scratch_dir live;
	scratch_dir stage;
	scratch_dir records;
	const std::string dir = live.file("prefix");
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
	write_file(dir + "/bin/qk", "#!/bin/sh\n", 0755);
	const std::string manifest = records.file("install_manifest.txt");
	const run_result r = run(install_case(dir, stage.path, manifest));
	ASSERT_EQ(r.exit_status, 0) << r.out;
	std::vector<std::string> live_before, stage_before;
	walk(live.path, "", &live_before);
	walk(stage.path, "", &stage_before);
	ASSERT_GT(stage_before.size(), 10u);
	for (const std::string& destdir : { std::string(), live.file("elsewhere") }) {
		SCOPED_TRACE("DESTDIR=" + destdir);
		const run_result gone = run(uninstall_case(destdir, manifest));
		EXPECT_NE(gone.exit_status, 0);
		EXPECT_NE(flat(gone.err).find("The install was made with DESTDIR=" + stage.path + ", and the uninstall runs "
					  + (destdir.empty() ? "without DESTDIR" : "with DESTDIR=" + destdir)),
				std::string::npos)
				<< gone.err;
		EXPECT_NE(flat(gone.err).find("nothing removed"), std::string::npos) << gone.err;
		std::vector<std::string> live_now, stage_now;
		walk(live.path, "", &live_now);
		walk(stage.path, "", &stage_now);
		EXPECT_EQ(live_now, live_before);
		EXPECT_EQ(stage_now, stage_before);
		EXPECT_TRUE(file_exists(manifest));
	}
	// Under its own DESTDIR it goes, and the prefix keeps its qk.
	EXPECT_EQ(run(uninstall_case(stage.path, manifest)).exit_status, 0);
	EXPECT_EQ(read_file(dir + "/bin/qk"), "#!/bin/sh\n");
	std::vector<std::string> stage_after;
	walk(stage.path, "", &stage_after);
	EXPECT_EQ(stage_after, std::vector<std::string> {});
}

TEST(Uninstall, ADirectoryMadeAfterAnUninstallIsTheUsersAndStays)
{
	scratch_dir home;
	scratch_dir records;
	const std::string dir = home.file("prefix");
	const std::string manifest = records.file("install_manifest.txt");
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	const auto cycle = [&]() {
		const run_result r = run(install_case(dir, "", manifest));
		ASSERT_EQ(r.exit_status, 0) << r.out;
		const run_result gone = run(uninstall_case("", manifest));
		ASSERT_EQ(gone.exit_status, 0) << gone.out << gone.err;
	};
	cycle();
	std::vector<std::string> empty;
	walk(dir, "", &empty);
	EXPECT_EQ(empty, std::vector<std::string> {});
	// The user's own, where the install also writes.
	const std::string users = dir + "/share/bash-completion";
	ASSERT_EQ(mkdir((dir + "/share").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
	cycle();
	std::vector<std::string> after;
	walk(dir, "", &after);
	std::sort(after.begin(), after.end());
	EXPECT_EQ(after, (std::vector<std::string> { "share dir", "share/bash-completion dir" }));
}

TEST(Uninstall, AbsoluteInstallDirectoriesAreRecordedAndUndone)
{
	// CMake takes an absolute CMAKE_INSTALL_MANDIR and the like: the
	// bookkeeping of the install (the directories it creates, the files
	// in directories it knows) and the uninstall follow it, here run as
	// the install runs them, with one file in each directory.
	scratch_dir work;
	const std::string dir = work.file("prefix");
	const std::string pages = work.file("elsewhere/man/man1");
	const std::string manifest = work.file("install_manifest.txt");
	const std::string script = work.file("install.cmake");
	write_file(script,
			"set(CMAKE_INSTALL_PREFIX \"" + dir + "\")\n"
							      "set(QK_INSTALL_DIRS \"bin;"
					+ pages + "\")\n"
						  "set(QK_INSTALL_DIRS_RECORD \""
					+ work.file("install_manifest_directories.txt") + "\")\n"
											  "set(QK_INSTALL_DIRS_STEP before)\n"
											  "include(\"" QK_SOURCE_DIR "/cmake/install_dirs.cmake\")\n"
											  "file(WRITE \""
					+ dir + "/bin/qk\" \"program\")\n"
						"file(WRITE \""
					+ pages + "/qk.1\" \"page\")\n"
						  "set(CMAKE_INSTALL_MANIFEST_FILES \""
					+ dir + "/bin/qk;" + pages + "/qk.1\")\n"
								     "set(QK_INSTALL_DIRS_STEP after)\n"
								     "include(\"" QK_SOURCE_DIR "/cmake/install_dirs.cmake\")\n"
								     "file(WRITE \""
					+ manifest + "\" \"" + dir + "/bin/qk\\n" + pages + "/qk.1\\n\")\n");
	run_spec install;
	install.program = QK_CMAKE;
	install.args = { "-P", script };
	const run_result r = run(install);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	ASSERT_TRUE(file_exists(pages + "/qk.1"));

	const run_result gone = run(uninstall_case("", manifest));
	EXPECT_EQ(gone.exit_status, 0) << gone.err;
	EXPECT_EQ(gone.err, "");
	std::vector<std::string> after;
	walk(work.path, "", &after);
	EXPECT_EQ(after, std::vector<std::string> { "install.cmake file 0644" });
}

} // namespace
