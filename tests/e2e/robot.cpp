// SPDX-License-Identifier: MIT
// --robot in the coding modes: records for programs on standard error, one
// per line, beside the diagnostics in their human form. The records are
// read back with the tests' own reader (support/records.hpp), which fails
// a test on any line that is neither a diagnostic nor a record with its
// type's number of fields.

#include <gtest/gtest.h>
#include <lzma.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"
#include "support/records.hpp"

using namespace qktest;

namespace {

uint64_t size_of(const std::string& path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

/// What the run's end record of one file must say.
struct file_want {
	std::string name;
	uint64_t in;
	uint64_t out;
	std::string result = "ok";
	unsigned long long status = 0;
};

/// Every file's records come in order (start, then its progress, range
/// and damage records, then end), the totals come last and add up the ends;
/// the ends are those wanted, in order.
void check_run(const parsed_stderr& p, const std::string& mode, const std::vector<file_want>& want,
		unsigned long long final_status)
{
	EXPECT_EQ(p.malformed, 0u);
	ASSERT_FALSE(p.records.empty());
	std::vector<robot_record> ends;
	const robot_record* open = nullptr;
	for (const robot_record& r : p.records) {
		if (r.type() == "totals")
			continue;
		if (r.type() == "start") {
			EXPECT_EQ(open, nullptr) << "start of " << r[1] << " inside " << (*open)[1];
			EXPECT_EQ(r[2], mode);
			open = &r;
			continue;
		}
		ASSERT_NE(open, nullptr) << r.type() << " of " << r[1] << " outside a file";
		EXPECT_EQ(r[1], (*open)[1]) << r.type();
		if (r.type() == "end") {
			ends.push_back(r);
			open = nullptr;
		}
	}
	EXPECT_EQ(open, nullptr);
	const robot_record& totals = p.records.back();
	ASSERT_EQ(totals.type(), "totals");
	EXPECT_EQ(p.of("totals").size(), 1u);

	ASSERT_EQ(ends.size(), want.size());
	unsigned long long in = 0;
	unsigned long long out = 0;
	for (size_t i = 0; i < want.size(); ++i) {
		SCOPED_TRACE(want[i].name);
		EXPECT_EQ(ends[i][1], want[i].name);
		EXPECT_EQ(ends[i].number(2), want[i].in);
		EXPECT_EQ(ends[i].number(3), want[i].out);
		ends[i].number(4);
		EXPECT_EQ(ends[i][5], want[i].result);
		EXPECT_EQ(ends[i].number(6), want[i].status);
		in += ends[i].number(2);
		out += ends[i].number(3);
	}
	EXPECT_EQ(totals.number(1), want.size());
	EXPECT_EQ(totals.number(2), in);
	EXPECT_EQ(totals.number(3), out);
	totals.number(4);
	EXPECT_EQ(totals.number(5), final_status);
}

parsed_stderr records_of(const run_result& r)
{
	return parse_records(r.err, "qk: ");
}

/// Starts qk with `args` in `cwd`, standard input from /dev/null and
/// standard error on `err`, which it closes here; returns the child.
pid_t start_with_stderr(const std::vector<std::string>& args, const std::string& cwd, int err)
{
	std::vector<std::string> all = { "qk" };
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char*> argv;
	for (std::string& a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		const int null = open("/dev/null", O_RDWR);
		if (null == -1 || dup2(null, 0) == -1 || dup2(null, 1) == -1 || dup2(err, 2) == -1
				|| chdir(cwd.c_str()) != 0)
			_exit(127);
		execv(QK_BIN, argv.data());
		_exit(127);
	}
	close(err);
	return pid;
}

/// The exit status of the child `pid`.
int wait_for(pid_t pid)
{
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs qk with standard error on a socket that keeps each write apart:
/// what each write wrote, in order.
std::vector<std::string> writes_to_stderr(const std::vector<std::string>& args, const std::string& cwd)
{
	int sv[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	const pid_t pid = start_with_stderr(args, cwd, sv[1]);
	std::vector<std::string> writes;
	char buf[65536];
	ssize_t n;
	while ((n = recv(sv[0], buf, sizeof(buf), 0)) > 0)
		writes.emplace_back(buf, static_cast<size_t>(n));
	close(sv[0]);
	wait_for(pid);
	return writes;
}

/// A file of several blocks, as threads write and read it.
std::string blocky_data()
{
	return text_data(700000, 7);
}

TEST(Robot, EveryModeGivesWholeRecordsWithTheRealSizes)
{
	scratch_dir dir;
	const std::string a = qktest::random_data(300000, 1);
	const std::string b = text_data(500000, 2);
	write_file(dir.file("a"), a);
	write_file(dir.file("b"), b);
	write_file(dir.file("m"), blocky_data());

	// Compression: what is read is the source, what is written its .qk.
	run_result r = qk({ "--robot", "-k", "a", "b" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	check_run(records_of(r), "compress",
			{ { "a", a.size(), size_of(dir.file("a.qk")) },
					{ "b", b.size(), size_of(dir.file("b.qk")) } },
			0);

	r = qk({ "--robot", "-k", "-T4", "--block-size=64KiB", "m" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	const uint64_t m_qk = size_of(dir.file("m.qk"));
	check_run(records_of(r), "compress", { { "m", blocky_data().size(), m_qk } }, 0);
	ASSERT_EQ(unlink(dir.file("a").c_str()), 0);
	ASSERT_EQ(unlink(dir.file("m").c_str()), 0);

	r = qk({ "--robot", "-d", "-k", "a.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(read_file(dir.file("a")), a);
	check_run(records_of(r), "decompress", { { "a.qk", size_of(dir.file("a.qk")), a.size() } }, 0);

	r = qk({ "--robot", "-d", "-k", "-T4", "m.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	check_run(records_of(r), "decompress", { { "m.qk", m_qk, blocky_data().size() } }, 0);
	r = qk({ "--robot", "-t", "-T4", "m.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	check_run(records_of(r), "test", { { "m.qk", m_qk, blocky_data().size() } }, 0);

	// Testing writes nothing; what it decodes counts as written.
	r = qk({ "--robot", "-t", "a.qk", "b.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	check_run(records_of(r), "test",
			{ { "a.qk", size_of(dir.file("a.qk")), a.size() },
					{ "b.qk", size_of(dir.file("b.qk")), b.size() } },
			0);

	// Names from a list; standard input is "(stdin)".
	write_file(dir.file("list"), "a.qk\nb.qk\n");
	r = qk({ "--robot", "-t", "--files=list" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	check_run(records_of(r), "test",
			{ { "a.qk", size_of(dir.file("a.qk")), a.size() },
					{ "b.qk", size_of(dir.file("b.qk")), b.size() } },
			0);
	r = qk_stdin({ "--robot", "-dc" }, read_file(dir.file("b.qk")), dir.path);
	EXPECT_EQ(r.out, b);
	check_run(records_of(r), "decompress", { { "(stdin)", size_of(dir.file("b.qk")), b.size() } }, 0);

	// The legacy format and raw streams.
	write_file(dir.file("l.lzma"), alone_compress(b));
	r = qk({ "--robot", "-t", "l.lzma" }, dir.path);
	check_run(records_of(r), "test", { { "l.lzma", size_of(dir.file("l.lzma")), b.size() } }, 0);
	r = qk({ "--robot", "--format=raw", "--suffix=.raw", "-k", "b" }, dir.path);
	check_run(records_of(r), "compress", { { "b", b.size(), size_of(dir.file("b.raw")) } }, 0);
}

TEST(Robot, RangeRecordsSayHowAndTheEndCountsTheRange)
{
	scratch_dir dir;
	const std::string data = blocky_data();
	write_file(dir.file("m"), data);
	ASSERT_EQ(qk({ "-T4", "--block-size=64KiB", "m" }, dir.path).exit_status, 0);
	const uint64_t size = size_of(dir.file("m.qk"));

	struct row {
		std::vector<std::string> args;
		bool from_stdin;
		std::string how;
		std::string blocks;
	};
	const row rows[] = {
		{ { "--robot", "-dc", "--range=70000-200000", "m.qk" }, false, "index", "3" },
		{ { "--robot", "-dc", "-T4", "--range=70000-200000", "m.qk" }, false, "index", "3" },
		{ { "--robot", "-dc", "--range=70000,130000" }, true, "start", "" },
	};
	for (const row& c : rows) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		const run_result r = c.from_stdin ? qk_stdin(c.args, read_file(dir.file("m.qk")), dir.path)
						  : qk(c.args, dir.path);
		EXPECT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.out, data.substr(70000, 130000));
		const parsed_stderr p = records_of(r);
		EXPECT_EQ(p.malformed, 0u);
		const std::vector<robot_record> ranges = p.of("range");
		ASSERT_EQ(ranges.size(), 1u);
		EXPECT_EQ(ranges[0].number(2), 70000u);
		EXPECT_EQ(ranges[0].number(3), 200000u);
		EXPECT_EQ(ranges[0][4], c.how);
		EXPECT_EQ(ranges[0][5], c.blocks);
		const std::vector<robot_record> ends = p.of("end");
		ASSERT_EQ(ends.size(), 1u);
		// Through the index only the covering blocks are read.
		EXPECT_GT(ends[0].number(2), 0u);
		EXPECT_LT(ends[0].number(2), size);
		EXPECT_EQ(ends[0].number(3), 130000u);
		EXPECT_EQ(ends[0][5], "ok");
		for (const robot_record& progress : p.of("progress"))
			EXPECT_EQ(progress[6], "130000");
	}

	// Data of no format gives no range record.
	write_file(dir.file("plain"), data);
	const run_result r = qk({ "--robot", "-dc", "--range=10-20", "plain" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	const parsed_stderr p = records_of(r);
	EXPECT_TRUE(p.of("range").empty()) << r.err;
	ASSERT_EQ(p.diagnostics.size(), 1u) << r.err;
	EXPECT_EQ(p.diagnostics[0], "qk: plain: File format not recognized");
}

TEST(Robot, AnInterruptedRangeCountsOnlyWhatWasRead)
{
	scratch_dir dir;
	// One block that is read in many pieces.
	write_file(dir.file("r"), qktest::random_data(4 << 20, 3));
	ASSERT_EQ(qk({ "-0", "r" }, dir.path).exit_status, 0);
	const uint64_t size = size_of(dir.file("r.qk"));
	for (const char* threads : { "-T1", "-T4" }) {
		SCOPED_TRACE(threads);
		run_spec launch = qk_spec({ "--robot", "-t", threads, "--range=0-4MiB", "r.qk" }, dir.path);
		// SIGINT comes in the middle of the block.
		inject_faults(&launch, { { "QK_FAULT_AT", "pread" }, { "QK_FAULT_AT_N", "12" }, { "QK_FAULT_SIGNAL", std::to_string(SIGINT) } });
		const run_result r = run(launch);
		EXPECT_EQ(r.term_signal, SIGINT) << r.err;
		const std::vector<robot_record> ends = records_of(r).of("end");
		ASSERT_EQ(ends.size(), 1u) << r.err;
		EXPECT_EQ(ends[0][5], "interrupted");
		EXPECT_GT(ends[0].number(2), 0u);
		EXPECT_LT(ends[0].number(2), size / 2) << r.err;
	}
}

/// The numbers of a human report line of salvage, in order.
std::vector<unsigned long long> numbers_in(const std::string& line)
{
	std::vector<unsigned long long> found;
	static const std::regex number("[0-9]+");
	for (auto it = std::sregex_iterator(line.begin(), line.end(), number);
			it != std::sregex_iterator(); ++it)
		found.push_back(std::stoull(it->str()));
	return found;
}

/// The text of the human form for a reason word of a damage record.
std::string reason_text(const std::string& word)
{
	static const std::map<std::string, std::string> texts = {
		{ "corrupt", "Compressed data is corrupt" },
		{ "truncated", "Unexpected end of input" },
		{ "format", "File format not recognized" },
		{ "options", "Unsupported options" },
		{ "no-check", "the stream has no integrity check" },
	};
	const auto it = texts.find(word);
	return it == texts.end() ? "?" + word : it->second;
}

/// What the human line of one region shows, from its damage records (two
/// for a block written in part unverified): the part and its numbers, the
/// reason.
std::string human_of(const std::vector<robot_record>& region)
{
	const robot_record& d = region.front();
	const bool blocks = d[2] == "block" || d[2] == "unchecked";
	std::string s = d[2] + ":";
	if (d[2] != "other")
		s += " " + d[3];
	if (blocks)
		s += " " + d[4];
	for (const robot_record& r : region) {
		if (!blocks)
			break;
		// "the rest of unknown size" names no bytes of its own.
		if (r[9] == "left-out" && region.size() > 1)
			continue;
		s += " " + r[5];
		if (!r[6].empty())
			s += " " + r[6];
	}
	// A block that the end of the file cuts, of unknown size, is said by
	// its written part alone.
	if (d[2] == "block" && d[10] == "truncated" && region.size() == 2 && region[1][9] == "left-out")
		return s + ": the file ends inside this block";
	// Unchecked blocks name no compressed bytes, a file cut short its end.
	if (d[2] != "cut-short" && d[2] != "unchecked")
		s += " " + d[7];
	if (d[2] != "unchecked")
		s += " " + d[8];
	return s + ": " + reason_text(d[10]);
}

/// The same for a human report line.
std::string human_of(const std::string& line)
{
	std::string part = "block";
	if (line.find(", stream header:") != std::string::npos)
		part = "stream-header";
	else if (line.find(", index:") != std::string::npos)
		part = "index";
	else if (line.find("outside the streams") != std::string::npos)
		part = "other";
	else if (line.find("the file ends at") != std::string::npos)
		part = "cut-short";
	else if (line.find("no integrity check") != std::string::npos)
		part = "unchecked";
	std::string s = part + ":";
	std::string numbered = line.substr(0, line.rfind(": "));
	// A region over several blocks ("blocks 3-4") has a record that names
	// the first.
	const size_t run = numbered.find(", blocks ");
	if (run != std::string::npos) {
		const size_t dash = numbered.find('-', run);
		numbered.erase(dash, numbered.find(':', dash) - dash);
	}
	for (unsigned long long n : numbers_in(numbered))
		s += " " + std::to_string(n);
	return s + ": " + line.substr(line.rfind(": ") + 2);
}

TEST(Robot, SalvageDamageRecordsAreTheReportLines)
{
	const std::vector<std::string> parts = { text_data(20000, 1), text_data(20000, 2),
		text_data(20000, 3), text_data(20000, 4) };
	const std::string good = make_stream(parts, LZMA_CHECK_CRC64, true);
	const std::vector<uint64_t> at = block_offsets(good);
	std::string two_faults = good;
	two_faults[at[1] + 100] ^= 0x04;
	two_faults[7] ^= 0x01;
	std::string zeroed = good;
	zeroed.replace(at[1] - 50, 100, std::string(100, '\0'));
	const std::string cut = good.substr(0, at[2] + 40);
	const std::string garbage = good + "garbage!";
	// Without a check, blocks that decode are written unverified.
	std::string unchecked = make_stream(parts, LZMA_CHECK_NONE, true);
	unchecked[block_offsets(unchecked)[1] + 100] ^= 0x04;

	struct row {
		const char* name;
		std::string file;
		size_t regions;
	};
	const row rows[] = {
		{ "a flipped block and a stream header", two_faults, 2 },
		{ "zeros over a block boundary", zeroed, 2 },
		{ "cut short", cut, 2 },
		{ "garbage after the stream", garbage, 1 },
		{ "a block of a stream without a check", unchecked, 3 },
	};
	for (const row& c : rows) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("f.qk"), c.file);
		// Testing counts as written what decompression writes.
		size_t written = 0;
		const std::vector<std::vector<std::string>> modes = { { "-dc" }, { "-dc", "-T4" },
			{ "-t" }, { "-t", "-T4" } };
		for (const std::vector<std::string>& mode : modes) {
			SCOPED_TRACE(testing::PrintToString(mode));
			std::vector<std::string> args = { "--robot", "--salvage", "f.qk" };
			args.insert(args.end(), mode.begin(), mode.end());
			const run_result r = qk(args, dir.path);
			EXPECT_EQ(r.exit_status, 1) << r.err;
			const parsed_stderr p = records_of(r);
			const bool testing = mode[0] == "-t";
			if (!testing)
				written = r.out.size();
			check_run(p, testing ? "test" : "decompress",
					{ { "f.qk", c.file.size(), written, "error", 1 } }, 1);

			// Records of one region share where the damage lies.
			std::vector<std::vector<robot_record>> regions;
			for (const robot_record& d : p.of("damage")) {
				if (regions.empty() || regions.back().front()[7] != d[7]
						|| regions.back().front()[8] != d[8])
					regions.emplace_back();
				regions.back().push_back(d);
			}
			std::vector<std::string> lines;
			for (const std::string& line : p.diagnostics)
				if (line.find("damage at") != std::string::npos
						|| line.find("the file ends at") != std::string::npos
						|| line.find(": bytes ") != std::string::npos)
					lines.push_back(line);
			ASSERT_EQ(regions.size(), c.regions) << r.err;
			ASSERT_EQ(lines.size(), c.regions) << r.err;
			for (size_t i = 0; i < lines.size(); ++i)
				EXPECT_EQ(human_of(regions[i]), human_of(lines[i]));
		}
	}
}

TEST(Robot, ASalvageNotBlockByBlockGivesItsDamageRecord)
{
	scratch_dir dir;
	const std::string data = blocky_data();
	const std::string whole = alone_compress(data);
	write_file(dir.file("f.lzma"), whole.substr(0, whole.size() / 2));
	write_file(dir.file("m"), data);
	ASSERT_EQ(qk({ "-T4", "--block-size=64KiB", "m" }, dir.path).exit_status, 0);
	std::string damaged = read_file(dir.file("m.qk"));
	damaged[damaged.size() / 2] ^= 0x04;

	struct row {
		const char* name;
		std::vector<std::string> args;
		std::string input;
		std::string reason;
	};
	const row rows[] = {
		{ "f.lzma", { "--robot", "--salvage", "-dc", "f.lzma" }, "", "truncated" },
		{ "(stdin)", { "--robot", "--salvage", "-dc" }, damaged, "corrupt" },
	};
	for (const row& c : rows) {
		SCOPED_TRACE(c.name);
		const run_result r = c.input.empty() ? qk(c.args, dir.path) : qk_stdin(c.args, c.input, dir.path);
		EXPECT_EQ(r.exit_status, 1) << r.err;
		const parsed_stderr p = records_of(r);
		EXPECT_EQ(p.malformed, 0u);
		const std::vector<robot_record> damage = p.of("damage");
		ASSERT_EQ(damage.size(), 1u) << r.err;
		const std::vector<unsigned long long> said = numbers_in(p.diagnostics.back());
		ASSERT_EQ(said.size(), 2u) << p.diagnostics.back();
		EXPECT_EQ(said[0], r.out.size());
		const std::vector<std::string> want = { "damage", c.name, "other", "0", "0", "0",
			std::to_string(said[0]), "", std::to_string(said[1]), "unverified", c.reason };
		EXPECT_EQ(damage[0].fields, want) << r.err;
	}
}

TEST(Robot, ThreadedSalvageProgressFollowsTheThreads)
{
	scratch_dir dir;
	write_file(dir.file("r"), qktest::random_data(3000000, 6));
	ASSERT_EQ(qk({ "-0", "-T4", "--block-size=256KiB", "r" }, dir.path).exit_status, 0);
	run_spec launch = qk_spec({ "--robot", "--salvage", "-t", "-T4", "r.qk" }, dir.path);
	// A progress record is asked for once the threads are well into the
	// blocks.
	inject_faults(&launch, { { "QK_FAULT_AT", "pread" }, { "QK_FAULT_AT_N", "10" }, { "QK_FAULT_SIGNAL", std::to_string(SIGUSR1) } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	const std::vector<robot_record> progress = records_of(r).of("progress");
	ASSERT_FALSE(progress.empty()) << r.err;
	// The record comes once a block is taken: the threads have read at
	// least that block, far more than the look at the indexes.
	EXPECT_GT(progress[0].number(2), 250000u) << r.err;
	EXPECT_EQ(progress[0][5], progress[0][2]);
}

TEST(Robot, ATreeGivesEachFileItsRecords)
{
	scratch_dir dir;
	ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("t/sub").c_str(), 0755), 0);
	write_file(dir.file("t/x"), text_data(3000, 1));
	write_file(dir.file("t/sub/y"), text_data(50000, 2));
	write_file(dir.file("t/z.qk"), qk_compress("already"));
	const run_result r = qk({ "--robot", "-r", "-k", "t" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	// A name that has the suffix already is passed by quietly, unnamed.
	check_run(records_of(r), "compress",
			{ { "t/sub/y", 50000, size_of(dir.file("t/sub/y.qk")) },
					{ "t/x", 3000, size_of(dir.file("t/x.qk")) } },
			0);
}

TEST(Robot, NamesComeBackThroughTheEscaping)
{
	scratch_dir dir;
	const std::vector<std::string> names = { "tab\there", "new\nline", "back\\slash",
		"bad\xff\xfeutf8", "all\t\n\\\\t" };
	std::string list;
	for (const std::string& name : names) {
		write_file(dir.file(name), name);
		list += name + '\0';
	}
	write_file(dir.file("list0"), list);
	run_result r = qk({ "--robot", "-k", "--files0=list0" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	std::vector<file_want> want;
	for (const std::string& name : names)
		want.push_back({ name, name.size(), size_of(dir.file(name + ".qk")) });
	check_run(records_of(r), "compress", want, 0);

	// On the command line, and through a walk, whose names have the path.
	r = qk({ "--robot", "-t", names[0] + ".qk", names[1] + ".qk" }, dir.path);
	check_run(records_of(r), "test",
			{ { names[0] + ".qk", size_of(dir.file(names[0] + ".qk")), names[0].size() },
					{ names[1] + ".qk", size_of(dir.file(names[1] + ".qk")), names[1].size() } },
			0);
	ASSERT_EQ(mkdir(dir.file("d\t\\").c_str(), 0755), 0);
	write_file(dir.file("d\t\\/f\n"), "x");
	r = qk({ "--robot", "-r", "d\t\\" }, dir.path);
	check_run(records_of(r), "compress", { { "d\t\\/f\n", 1, size_of(dir.file("d\t\\/f\n.qk")) } }, 0);
}

TEST(Robot, EachLineIsOneWriteAndNoNameMakesALine)
{
	scratch_dir dir;
	// An existing output makes a diagnostic that names the file; the name
	// would otherwise bring a forged totals line with it.
	const std::string evil = "evil\ntotals\t9\t9\t9\t9\t0\nx";
	write_file(dir.file(evil), "q\n");
	write_file(dir.file(evil + ".qk"), "");
	write_file(dir.file("plain"), "q\n");
	write_file(dir.file("plain.qk"), "");
	const std::string escaped = "evil\\ntotals\\t9\\t9\\t9\\t9\\t0\\nx";
	struct row {
		std::vector<std::string> args;
		std::string diagnostic;
	};
	const row rows[] = {
		{ { "--robot", evil }, "qk: " + escaped + ".qk: File exists" },
		{ { "plain" }, "qk: plain.qk: File exists" },
	};
	for (const row& c : rows) {
		SCOPED_TRACE(c.args[0]);
		const std::vector<std::string> writes = writes_to_stderr(c.args, dir.path);
		std::string err;
		for (const std::string& w : writes) {
			EXPECT_EQ(w.find('\n'), w.size() - 1) << "not one whole line: " << w;
			err += w;
		}
		if (c.args[0] != "--robot") {
			EXPECT_EQ(err, c.diagnostic + "\n");
			continue;
		}
		const parsed_stderr p = parse_records(err, "qk: ");
		check_run(p, "compress", { { evil, 2, 0, "error", 1 } }, 1);
		ASSERT_EQ(p.diagnostics.size(), 1u) << err;
		EXPECT_EQ(p.diagnostics[0], c.diagnostic);
	}
}

TEST(Robot, ANonBlockingStandardErrorLosesNoRecord)
{
	scratch_dir dir;
	std::vector<std::string> args = { "--robot", "-0", "-k" };
	std::vector<file_want> want;
	// Far more records than the smallest pipe holds.
	for (int i = 0; i < 40; ++i) {
		const std::string name = std::string(200, 'a') + std::to_string(i);
		write_file(dir.file(name), "x");
		args.push_back(name);
		want.push_back({ name, 1, 0 });
	}
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	fcntl(fds[1], F_SETPIPE_SZ, 4096);
	ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
	const pid_t pid = start_with_stderr(args, dir.path, fds[1]);
	// The pipe fills while nobody reads.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	std::string err;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		err.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	EXPECT_EQ(wait_for(pid), 0) << err;
	for (file_want& w : want)
		w.out = size_of(dir.file(w.name + ".qk"));
	check_run(parse_records(err, "qk: "), "compress", want, 0);
}

TEST(Robot, EachEndSaysTheResultAndItsStatus)
{
	scratch_dir dir;
	const std::string data = text_data(10000, 3);
	write_file(dir.file("f"), data);
	write_file(dir.file("bad.qk"), "not a compressed file");
	ASSERT_EQ(symlink("f", dir.file("link").c_str()), 0);
	// Two streams, of which --single-stream decodes one: the source, which
	// holds more, stays, with a warning.
	write_file(dir.file("two.qk"), qk_compress("one") + qk_compress("two"));
	const std::string good = qk_compress(data);
	write_file(dir.file("good.qk"), good);

	struct row {
		std::vector<std::string> args;
		std::vector<file_want> want;
		unsigned long long status;
	};
	const row rows[] = {
		{ { "-t", "bad.qk", "good.qk" },
				// What was read of a file of no format counts.
				{ { "bad.qk", 21, 0, "error", 1 }, { "good.qk", good.size(), data.size() } },
				1 },
		{ { "-k", "link" }, { { "link", 0, 0, "skipped", 2 } }, 2 },
		// -Q: the warning contributes no status.
		{ { "-k", "-Q", "link" }, { { "link", 0, 0, "skipped", 0 } }, 0 },
		// Bytes read are what the source gave, more than the stream.
		{ { "-d", "--single-stream", "two.qk" },
				{ { "two.qk", size_of(dir.file("two.qk")), 3, "warning", 2 } }, 2 },
		{ { "-t", "missing.qk" }, { { "missing.qk", 0, 0, "error", 1 } }, 1 },
	};
	for (const row& c : rows) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		std::vector<std::string> args = { "--robot" };
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result r = qk(args, dir.path);
		EXPECT_EQ(r.exit_status, static_cast<int>(c.status)) << r.err;
		const parsed_stderr p = records_of(r);
		check_run(p, c.args[0] == "-t" ? "test" : c.args[0] == "-d" ? "decompress"
									    : "compress",
				c.want, c.status);
		// Diagnostics keep their human form; no header, no summary.
		for (const std::string& line : p.diagnostics)
			EXPECT_EQ(line.find("qk: "), 0u);
	}

	// An interrupt: the file's end, and the run dies of the signal.
	run_spec launch = qk_spec({ "--robot", "-c" }, dir.path);
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = data;
	launch.stdin_chunk = 1000;
	launch.stdin_interval = 0.2;
	launch.send_signal = SIGTERM;
	launch.signal_after_input = 2000;
	launch.stdout_path = dir.file("out");
	const run_result r = run(launch);
	EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
	const parsed_stderr p = records_of(r);
	const std::vector<robot_record> ends = p.of("end");
	ASSERT_EQ(ends.size(), 1u) << r.err;
	EXPECT_EQ(ends[0][5], "interrupted");
	EXPECT_EQ(ends[0].number(6), 128u + SIGTERM);
	// What was read counts, though the encoder waits for a whole block.
	EXPECT_GE(ends[0].number(2), 2000u);
	ASSERT_EQ(p.records.back().type(), "totals");
	EXPECT_EQ(p.records.back().number(5), 128u + SIGTERM);

	// Bytes written are those the destination took: none of a full disk.
	const std::string noise = qktest::random_data(300000, 4);
	const std::string packed = qk_compress(noise);
	write_file(dir.file("noise.qk"), packed);
	for (const char* threads : { "-T1", "-T4" }) {
		SCOPED_TRACE(threads);
		run_spec full = qk_spec({ "--robot", "-dc", threads, "noise.qk" }, dir.path);
		full.stdout_path = "/dev/full";
		const run_result f = run(full);
		check_run(records_of(f), "decompress", { { "noise.qk", packed.size(), 0, "error", 1 } }, 1);
	}
}

// A batch of earlier files that fails while a later file is coded names
// those files; the file in hand keeps its own result.
TEST(Robot, AFailingBatchDoesNotCountForTheFileInHand)
{
	scratch_dir dir;
	write_file(dir.file("notes"), "precious\n");
	const std::string data = text_data(4000, 9);
	run_spec launch = qk_spec({ "--robot", "notes", "-" }, dir.path);
	inject_faults(&launch, { { "QK_FAULT_CALL", "syncfs" }, { "QK_FAULT_N", "1" }, { "QK_FAULT_ERRNO", "EIO" } });
	// Standard input pauses past the batch's second.
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = data;
	launch.stdin_chunk = 2000;
	launch.stdin_interval = 1.5;
	launch.stdout_path = dir.file("out");
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1) << r.err;
	EXPECT_EQ(read_file(dir.file("notes")), "precious\n");
	const parsed_stderr p = records_of(r);
	check_run(p, "compress",
			{ { "notes", 9, qk_compress("precious\n").size(), "ok", 0 },
					{ "(stdin)", data.size(), size_of(dir.file("out")) } },
			1);
	ASSERT_EQ(p.diagnostics.size(), 1u);
	EXPECT_EQ(p.diagnostics[0], "qk: notes.qk: Closing the file failed: Input/output error");
}

TEST(Robot, ProgressComesTwiceASecondFromASlowSourceAndAtOnceOnSigusr1)
{
	scratch_dir dir;
	const std::string data = qktest::random_data(40000, 5);
	const std::string packed = qk_compress(data);
	struct row {
		const char* name;
		std::vector<std::string> args;
		std::string input;
	};
	const row rows[] = {
		// Compression waits for whole blocks of input, decompression
		// takes what comes.
		{ "compress", { "--robot", "-c" }, data },
		{ "decompress", { "--robot", "-dc" }, packed },
	};
	for (const row& c : rows) {
		SCOPED_TRACE(c.name);
		run_spec launch = qk_spec(c.args, dir.path);
		launch.stdin_kind = input_kind::bytes;
		launch.stdin_data = c.input;
		launch.stdin_chunk = c.input.size() / 10 + 1;
		launch.stdin_interval = 0.25;
		launch.stdout_path = dir.file("out");
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0) << r.err;
		const parsed_stderr p = records_of(r);
		const std::vector<robot_record> progress = p.of("progress");
		const std::vector<robot_record> ends = p.of("end");
		ASSERT_EQ(ends.size(), 1u) << r.err;
		ASSERT_GE(progress.size(), 3u) << r.err;
		// Measured by the program's own clock: no gap of a second.
		unsigned long long last = 0;
		for (const robot_record& rec : progress) {
			EXPECT_LT(rec.number(4) - last, 1000u) << r.err;
			last = rec.number(4);
		}
		EXPECT_LT(ends[0].number(4) - last, 1000u) << r.err;
		EXPECT_GE(ends[0].number(4), 2000u);
	}

	// The timer's first record comes half a second into the file: one
	// before that is SIGUSR1's, while the input has not come.
	run_spec launch = qk_spec({ "--robot", "-dc" }, dir.path);
	launch.stdin_kind = input_kind::bytes;
	launch.stdin_data = packed;
	launch.stdin_chunk = packed.size() / 4 + 1;
	launch.stdin_interval = 0.3;
	launch.send_signal = SIGUSR1;
	launch.signal_after_input = 1;
	launch.stdout_path = dir.file("out");
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	const std::vector<robot_record> progress = records_of(r).of("progress");
	ASSERT_FALSE(progress.empty()) << r.err;
	EXPECT_LT(progress.front().number(4), 250u) << r.err;
}

TEST(Robot, ListModeAndVersionKeepTheirRobotForm)
{
	scratch_dir dir;
	write_file(dir.file("f.qk"), qk_compress("data"));
	const run_result r = qk({ "--robot", "-l", "f.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.rfind("name\tf.qk\n", 0), 0u) << r.out;
	const run_result v = qk({ "--robot", "-V" }, dir.path);
	EXPECT_EQ(v.err, "");
	EXPECT_EQ(v.out.compare(0, 11, "QK_VERSION="), 0) << v.out;
}

} // namespace
