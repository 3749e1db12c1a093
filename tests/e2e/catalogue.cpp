// SPDX-License-Identifier: MIT
// Which texts of qk and alonehdr go through the message catalogue and which
// must not. The test locale directory holds the German catalogue and "xx", a
// pseudo-translation in which every translated text is wrapped in « and »:
// under it, translated pieces show their marks and untranslated formats
// (system error texts, header and summary lines, --robot output) come out
// exactly as in the C locale.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cwchar>

#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

const std::string open_mark = "\xC2\xAB";  // «
const std::string close_mark = "\xC2\xBB"; // »

enum class language { original,
	pseudo,
	german };

/// gettext ignores LANGUAGE in the C locale, so the translations need a
/// locale of their own; C.UTF-8 keeps numbers and error texts as in C.
void set_language(run_spec* launch, language lang)
{
	launch->env.emplace_back("QK_LOCALEDIR", QK_TEST_LOCALEDIR);
	switch (lang) {
	case language::original:
		launch->env.emplace_back("LANGUAGE", "xx");
		break;
	case language::pseudo:
		launch->env.emplace_back("LC_ALL", "C.UTF-8");
		launch->env.emplace_back("LANGUAGE", "xx");
		break;
	case language::german:
		launch->env.emplace_back("LC_ALL", "C.UTF-8");
		launch->env.emplace_back("LANGUAGE", "de");
		break;
	}
}

run_spec alonehdr_spec(const std::vector<std::string>& args, const std::string& cwd)
{
	run_spec launch;
	launch.program = ALONEHDR_BIN;
	launch.argv0 = "alonehdr";
	launch.args = args;
	launch.cwd = cwd;
	return launch;
}

run_result run_in(run_spec launch, language lang)
{
	set_language(&launch, lang);
	return run(launch);
}

bool begins_with(const std::string& text, const std::string& prefix)
{
	return text.compare(0, prefix.size(), prefix) == 0;
}

std::string without_marks(std::string text)
{
	for (const std::string& mark : { open_mark, close_mark })
		for (size_t at; (at = text.find(mark)) != std::string::npos;)
			text.erase(at, mark.size());
	return text;
}

/// True when every character other than a newline lies between an opening
/// and a closing mark, and the marks pair up without nesting.
bool all_marked(const std::string& text)
{
	bool inside = false;
	for (size_t i = 0; i < text.size();) {
		if (text.compare(i, 2, open_mark) == 0) {
			if (inside)
				return false;
			inside = true;
			i += 2;
		} else if (text.compare(i, 2, close_mark) == 0) {
			if (!inside)
				return false;
			inside = false;
			i += 2;
		} else {
			if (!inside && text[i] != '\n')
				return false;
			++i;
		}
	}
	return !inside;
}

/// The directory every case runs in.
struct sample_files {
	sample_files()
	{
		write_file(dir.file("bad.qk"), "this is not compressed data\n");
		write_file(dir.file("a"), text_data(3000, 1));
		write_file(dir.file("b"), text_data(2000, 2));
		write_file(dir.file("a.qk"), qk_compress(text_data(3000, 1)));
		write_file(dir.file("b.qk"), qk_compress(text_data(2000, 2)));
		write_file(dir.file("h.lzma"), alone_compress("legacy\n"));
		// A first property byte above 224 names no lc/lp/pb combination.
		write_file(dir.file("notlzma"), std::string(13, '\xFF'));
		write_file(dir.file("short"), "tiny");
		if (symlink("a", dir.file("link").c_str()) != 0)
			throw std::runtime_error("symlink");
	}
	scratch_dir dir;
};

} // namespace

TEST(Catalogue, DiagnosticsTranslateTheirOwnPiecesOnly)
{
	sample_files files;
	struct diagnostic_case {
		const char* name;
		bool alonehdr;
		std::vector<std::string> args;
		language lang;
		const char* err; // lines_match pattern
		int status;
	};
	const diagnostic_case cases[] = {
		// The prefix is translated; "%s: %s" with the name is not, the
		// liblzma text is.
		{ "liblzma result text", false, { "-d", "bad.qk" }, language::pseudo,
				"«qk: »bad.qk: «File format not recognized»\n", 1 },
		{ "system error text", false, { "missing" }, language::pseudo,
				"«qk: »missing: No such file or directory\n", 1 },
		// A format that names the file is translated as a whole.
		{ "file message", false, { "link" }, language::pseudo,
				"«qk: »«link: Is a symbolic link, skipping»\n", 2 },
		// The option parser's own message comes from the C library.
		{ "hint after an option error", false, { "--bogus" }, language::pseudo,
				"...\n«qk: »«Try `qk --help' for more information.»\n", 1 },
		{ "alonehdr: not a .lzma file", true, { "notlzma" }, language::pseudo,
				"alonehdr: notlzma: «Not a .lzma file»\n", 1 },
		{ "alonehdr: too small", true, { "short" }, language::pseudo,
				"alonehdr: short: «File is too small to be a .lzma file»\n", 1 },
		{ "in the C locale LANGUAGE is ignored", false, { "-d", "bad.qk" }, language::original,
				"qk: bad.qk: File format not recognized\n", 1 },
		{ "German", false, { "-d", "bad.qk" }, language::german,
				"qk: bad.qk: Dateiformat nicht erkannt\n", 1 },
		{ "German file message", false, { "link" }, language::german,
				"qk: link: Ist ein symbolischer Link, wird übersprungen\n", 2 },
		{ "German, alonehdr", true, { "notlzma" }, language::german,
				"alonehdr: notlzma: Keine .lzma-Datei\n", 1 },
	};
	for (const diagnostic_case& c : cases) {
		SCOPED_TRACE(c.name);
		const run_spec launch = c.alonehdr ? alonehdr_spec(c.args, files.dir.path)
						   : qk_spec(c.args, files.dir.path);
		const run_result r = run_in(launch, c.lang);
		EXPECT_EQ(r.exit_status, c.status);
		EXPECT_TRUE(lines_match(c.err, r.err)) << r.err;
	}

	// The texts of the checked exit come from the catalogue too; the line
	// around them does not. Descriptor 1 is refilled read-only, so writing
	// the help fails at the end.
	run_spec launch = qk_spec({ "--help" });
	launch.close_fds = { 1 };
	const run_result r = run_in(launch, language::pseudo);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: «Writing to standard output failed»: Bad file descriptor\n");
}

TEST(Catalogue, HelpAndMemoryTextsAreTranslatedPieceByPiece)
{
	struct help_case {
		const char* name;
		bool alonehdr;
		std::vector<std::string> args;
		const char* begins;
	};
	const help_case cases[] = {
		{ "short help", false, { "--help" }, "«Usage: qk [OPTION]... [FILE]...\n" },
		{ "long help", false, { "--long-help" }, "«Usage: qk [OPTION]... [FILE]...\n" },
		{ "memory limits", false, { "--info-memory" }, "«Total amount of physical memory (RAM): » " },
		{ "alonehdr help", true, { "--help" }, "«Usage: alonehdr [--help] [--version] [FILE]...\n" },
	};
	for (const help_case& c : cases) {
		SCOPED_TRACE(c.name);
		const run_spec launch = c.alonehdr ? alonehdr_spec(c.args, "") : qk_spec(c.args);
		const run_result original = run_in(launch, language::original);
		const run_result pseudo = run_in(launch, language::pseudo);
		EXPECT_EQ(original.exit_status, 0);
		EXPECT_EQ(original.err, "");
		ASSERT_EQ(pseudo.exit_status, 0) << pseudo.err;
		EXPECT_EQ(pseudo.err, "");
		EXPECT_TRUE(begins_with(pseudo.out, c.begins)) << pseudo.out;
		if (c.args[0] == "--info-memory") {
			// The numbers are arguments, outside the translated labels;
			// "Disabled" is a text of its own.
			EXPECT_NE(pseudo.out.find("«Memory usage limit for compression:    » «Disabled»\n"),
					std::string::npos)
					<< pseudo.out;
		} else {
			// Every piece passed through the catalogue, the arguments
			// (program name, addresses) inside their pieces.
			EXPECT_TRUE(all_marked(pseudo.out)) << pseudo.out;
		}
		// ... and nothing else changed.
		EXPECT_EQ(without_marks(pseudo.out), original.out);
	}
}

TEST(Catalogue, UntranslatedOutputStaysExact)
{
	sample_files files;
	struct exact_case {
		const char* name;
		bool alonehdr;
		std::vector<std::string> args;
		bool stderr_pty;
		std::vector<std::string> err_lines; // how each line of stderr begins; none: stderr is empty
	};
	const std::string status_line = "\r  100 % ";
	const exact_case cases[] = {
		{ "version", false, { "--version" }, false, {} },
		{ "robot version", false, { "--robot", "--version" }, false, {} },
		{ "robot memory limits", false, { "--robot", "--info-memory" }, false, {} },
		{ "robot list", false, { "--robot", "-l", "a.qk", "b.qk" }, false, {} },
		// Header lines and progress lines on a terminal ...
		{ "header and progress lines", false, { "-v", "-c", "a", "b" }, true,
				{ "a (1/2)", status_line, "", "b (2/2)", status_line, "" } },
		// ... and the summary lines, which begin with the file name.
		{ "summary lines", false, { "-v", "-c", "a", "b" }, false, { "a: ", "b: ", "" } },
		{ "alonehdr report", true, { "h.lzma" }, false, {} },
	};
	for (const exact_case& c : cases) {
		SCOPED_TRACE(c.name);
		run_spec launch = c.alonehdr ? alonehdr_spec(c.args, files.dir.path)
					     : qk_spec(c.args, files.dir.path);
		launch.stderr_pty = c.stderr_pty;
		const run_result original = run_in(launch, language::original);
		const run_result pseudo = run_in(launch, language::pseudo);
		EXPECT_EQ(original.exit_status, 0);
		ASSERT_EQ(pseudo.exit_status, 0) << pseudo.err;
		std::vector<std::string> lines;
		for (size_t at = 0, end; !original.err.empty() && at <= original.err.size(); at = end + 1) {
			end = std::min(original.err.find('\n', at), original.err.size());
			lines.push_back(original.err.substr(at, end - at));
		}
		EXPECT_EQ(lines.size(), c.err_lines.size()) << original.err;
		for (size_t i = 0; i < lines.size() && i < c.err_lines.size(); ++i)
			EXPECT_TRUE(begins_with(lines[i], c.err_lines[i])) << original.err;
		EXPECT_FALSE(pseudo.out.empty() && pseudo.err.empty());
		EXPECT_EQ(pseudo.out, original.out);
		EXPECT_EQ(pseudo.err, original.err);
	}
}

TEST(Catalogue, PluralOfTheListTotals)
{
	sample_files files;
	const run_spec launch = qk_spec({ "-l", "a.qk", "b.qk" }, files.dir.path);
	const run_result pseudo = run_in(launch, language::pseudo);
	EXPECT_EQ(pseudo.exit_status, 0);
	EXPECT_EQ(pseudo.err, "");
	EXPECT_NE(pseudo.out.find(" «2 files»\n"), std::string::npos) << pseudo.out;
	const run_result german = run_in(launch, language::german);
	EXPECT_EQ(german.exit_status, 0);
	EXPECT_EQ(german.err, "");
	EXPECT_NE(german.out.find(" 2 Dateien\n"), std::string::npos) << german.out;
}

namespace {

/// The text as code points, so that columns can be counted.
std::u32string decode_utf8(const std::string& s)
{
	std::u32string out;
	for (size_t i = 0; i < s.size();) {
		const unsigned char c = static_cast<unsigned char>(s[i]);
		const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2
				: c < 0xF0                 ? 3
							   : 4;
		char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
		for (size_t k = 1; k < len && i + k < s.size(); ++k)
			cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
		out += cp;
		i += len;
	}
	return out;
}

/// Checks the layout rules of the help texts: descriptions of options start
/// in column 22 (or the option stands alone on its line), other indented
/// lines are section titles (one blank) or continue in column 22 or
/// further, the values of filter options start in column 35, and indented
/// lines fit in 79 columns. Returns the lines that break a rule.
std::vector<std::string> misaligned_help_lines(const std::string& help)
{
	std::vector<std::string> bad;
	size_t start = 0;
	while (start < help.size()) {
		size_t end = help.find('\n', start);
		if (end == std::string::npos)
			end = help.size();
		const std::string line = help.substr(start, end - start);
		start = end + 1;
		const std::u32string l = decode_utf8(line);
		const size_t indent = l.find_first_not_of(U' ');
		if (indent == 0 || indent == std::u32string::npos)
			continue;
		bool ok = l.size() <= 79;
		if (l[indent] == U'-') {
			const bool described = l.size() > 22 && l[21] == U' ' && l[22] != U' ';
			// Options only, such as "  -M, --memlimit=LIMIT".
			bool alone = true;
			for (size_t i = indent; i < l.size(); ++i)
				if (l[i] == U' ' && i + 1 < l.size() && l[i + 1] != U' ' && l[i + 1] != U'-')
					alone = false;
			ok = ok && (described || alone);
		} else if (indent == 24) {
			ok = ok && l.size() > 35 && l[34] == U' ' && l[35] != U' ';
		} else {
			ok = ok && (indent == 1 || indent >= 22);
		}
		if (!ok)
			bad.push_back(line);
	}
	return bad;
}

} // namespace

TEST(Catalogue, GermanTextsKeepTheColumns)
{
	for (language lang : { language::original, language::german }) {
		SCOPED_TRACE(lang == language::german ? "German" : "original");
		for (const char* option : { "--help", "--long-help" }) {
			SCOPED_TRACE(option);
			const run_result r = run_in(qk_spec({ option }), lang);
			ASSERT_EQ(r.exit_status, 0) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(misaligned_help_lines(r.out), std::vector<std::string>());
		}

		// The three memory lines have their values in one column.
		const run_result mem = run_in(qk_spec({ "--info-memory" }), lang);
		ASSERT_EQ(mem.exit_status, 0) << mem.err;
		EXPECT_EQ(mem.err, "");
		std::vector<size_t> value_columns;
		size_t start = 0;
		while (start < mem.out.size()) {
			const size_t end = mem.out.find('\n', start);
			const std::u32string l = decode_utf8(mem.out.substr(start, end - start));
			value_columns.push_back(l.find_first_not_of(U' ', l.find(U':') + 1));
			start = end + 1;
		}
		ASSERT_EQ(value_columns.size(), 3u) << mem.out;
		EXPECT_EQ(value_columns[1], value_columns[0]) << mem.out;
		EXPECT_EQ(value_columns[2], value_columns[0]) << mem.out;
	}

	// A sample of the German texts themselves.
	const run_result help = run_in(qk_spec({ "--help" }), language::german);
	EXPECT_EQ(help.exit_status, 0);
	EXPECT_EQ(help.err, "");
	EXPECT_TRUE(begins_with(help.out, "Aufruf: qk [OPTION]... [DATEI]...\n")) << help.out;
	EXPECT_NE(help.out.find("\n  -k, --keep          Eingabedateien behalten (nicht löschen)\n"),
			std::string::npos)
			<< help.out;
	const run_result mem = run_in(qk_spec({ "--info-memory" }), language::german);
	EXPECT_EQ(mem.exit_status, 0);
	EXPECT_EQ(mem.err, "");
	EXPECT_NE(mem.out.find("\nSpeichergrenze für Kompression:     Deaktiviert\n"), std::string::npos)
			<< mem.out;
}

TEST(Catalogue, TranslatedHelpFitsInEightyColumns)
{
	// Terminal columns, as wcwidth counts them in a UTF-8 locale.
	const std::string old_locale = setlocale(LC_CTYPE, nullptr);
	ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
	auto columns = [](const std::string& line) {
		size_t width = 0;
		std::mbstate_t state {};
		for (size_t at = 0; at < line.size();) {
			wchar_t wc;
			const size_t n = std::mbrtowc(&wc, line.data() + at, line.size() - at, &state);
			if (n == 0 || n > line.size() - at)
				return SIZE_MAX;
			const int w = wcwidth(wc);
			width += w > 0 ? static_cast<size_t>(w) : 0;
			at += n;
		}
		return width;
	};
	const struct {
		bool alonehdr;
		const char* option;
	} cases[] = { { false, "--help" }, { false, "--long-help" }, { true, "--help" } };
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.alonehdr ? "alonehdr " : "qk ") + c.option);
		// The shortest program name, so that the usage line is the text's own.
		run_spec launch = c.alonehdr ? alonehdr_spec({ c.option }, "") : qk_spec({ c.option });
		const run_result r = run_in(launch, language::german);
		ASSERT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		ASSERT_NE(r.out.find("DATEI"), std::string::npos) << "not German:\n"
								  << r.out;
		size_t start = 0;
		while (start < r.out.size()) {
			const size_t end = r.out.find('\n', start);
			const std::string line = r.out.substr(start, end - start);
			EXPECT_LE(columns(line), 80u) << line;
			start = end == std::string::npos ? r.out.size() : end + 1;
		}
	}
	setlocale(LC_CTYPE, old_locale.c_str());
}
