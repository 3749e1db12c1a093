// SPDX-License-Identifier: MIT
// --salvage: the intact blocks of a damaged file recovered exactly, lost
// blocks of known size as zeros, one report line per damaged region and a
// summary, status 1 when anything was lost, the source never removed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <string>
#include <vector>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

// Builds small .qk files, damages them at computed offsets and checks what the program recovers
// and reports. The same four texts underlie the streams and the expected output, and layout() asks
// liblzma where the blocks lie, so offsets in the expected messages follow the encoder instead of
// being fixed. damage_cases() gathers file, output and report for each kind of damage, and the
// first test runs each through several command lines. Further tests cover intact files, the legacy
// format, piped input, write errors, interrupts and option handling. The shared texts and the
// four-block stream are built once and must be copied before they are changed.
const std::vector<std::string>& parts()
{
	static const std::vector<std::string> p = { text_data(20000, 1), text_data(20000, 2),
		text_data(20000, 3), text_data(20000, 4) };
	return p;
}

std::string all_of(const std::vector<std::string>& p)
{
	std::string s;
	for (const std::string& x : p)
		s += x;
	return s;
}

/// Four blocks of 20000 bytes, their sizes in their headers (as -T and
/// --block-size write them).
const std::string& four_blocks()
{
	static const std::string file = make_stream(parts(), LZMA_CHECK_CRC64, true);
	return file;
}

/// The offsets of the block headers of `file`, then the offset of its index.
std::vector<uint64_t> layout(const std::string& file)
{
	std::vector<uint64_t> at = block_offsets(file);
	lzma_index* index = liblzma_file_index(file);
	at.push_back(LZMA_STREAM_HEADER_SIZE + lzma_index_total_size(index));
	lzma_index_end(index, nullptr);
	return at;
}

std::string n(uint64_t v)
{
	return std::to_string(v);
}

std::string zero(size_t count)
{
	return std::string(count, '\0');
}

// Blocks count from 1 and the ranges leave out their end, so block 2 of four is bytes 20000-40000.
// The first range is in the decoded data, the second in the compressed file.
std::string lost_line(uint64_t stream, uint64_t block, uint64_t from, uint64_t to, uint64_t cbegin,
		uint64_t cend, const char* what)
{
	return "qk: f.qk: stream " + n(stream) + ", block " + n(block) + ": bytes " + n(from) + "-"
			+ n(to) + " lost and filled with zeros, damage at compressed bytes " + n(cbegin)
			+ "-" + n(cend) + ": " + what + "\n";
}

/// The same report when testing: nothing is filled or written.
std::string testing_text(std::string err)
{
	const std::pair<std::string, std::string> changes[] = {
		{ " lost and filled with zeros,", " lost," },
		{ " written unverified", " unverified" },
		{ "the rest of unknown size left out", "the rest of unknown size lost" },
	};
	for (const auto& [from, to] : changes)
		for (size_t at = err.find(from); at != std::string::npos; at = err.find(from, at))
			err.replace(at, from.size(), to);
	return err;
}

/// An amount as the progress line shows it in its final form.
std::string amount(uint64_t v)
{
	if (v < 10000)
		return n(v) + " B";
	static const char* const units[] = { "KiB", "MiB", "GiB", "TiB" };
	double d = static_cast<double>(v);
	size_t unit = 0;
	d /= 1024.0;
	while (d > 9999.9 && unit < 3) {
		d /= 1024.0;
		++unit;
	}
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.1f %s", d, units[unit]);
	return buf;
}

/// The final progress line of a file that is not a terminal's, as plain
/// decompression prints it for an intact file: what was read, what was
/// written, the ratio.
std::string sizes_line(uint64_t compressed, uint64_t uncompressed)
{
	const double ratio = uncompressed == 0 ? 16.0
					       : static_cast<double>(compressed) / static_cast<double>(uncompressed);
	char buf[32];
	std::snprintf(buf, sizeof buf, ratio > 9.999 ? " > %.3f" : " = %.3f", ratio > 9.999 ? 9.999 : ratio);
	return "f.qk: " + amount(compressed) + " / " + amount(uncompressed) + buf;
}

/// A -v run's standard error: the report lines as without -v, then one
/// progress line with the bytes read and those put out, then the summary.
void expect_verbose(const std::string& err, const std::string& quiet_err, uint64_t in,
		uint64_t out)
{
	const size_t summary_at = quiet_err.rfind('\n', quiet_err.size() - 2) + 1;
	const std::string reports = quiet_err.substr(0, summary_at);
	ASSERT_EQ(err.substr(0, reports.size()), reports) << err;
	const std::string rest = err.substr(reports.size());
	const size_t line_end = rest.find('\n');
	ASSERT_NE(line_end, std::string::npos) << err;
	const std::string progress = rest.substr(0, line_end);
	const std::string want = sizes_line(in, out);
	EXPECT_EQ(progress.substr(0, want.size()), want) << err;
	EXPECT_TRUE(progress.size() == want.size() || progress[want.size()] == ',') << progress;
	EXPECT_EQ(rest.substr(line_end + 1), quiet_err.substr(summary_at)) << err;
}

// Zero takes the plural: damage outside the blocks ends in "0 blocks damaged" with nothing lost.
std::string summary(uint64_t recovered, uint64_t lost, uint64_t blocks)
{
	return "qk: f.qk: " + n(recovered) + " bytes recovered, " + n(lost) + " bytes lost, "
			+ n(blocks) + (blocks == 1 ? " block" : " blocks") + " damaged\n";
}

constexpr const char* corrupt = "Compressed data is corrupt";
constexpr const char* cut_text = "Unexpected end of input";

struct damage_case {
	const char* name;
	std::string file;
	std::string out;
	std::string err;
};

/// Two blocks, the last two parts, as a second stream.
std::string second_of_two(const std::vector<std::string>& p)
{
	return make_stream({ p[2], p[3] }, LZMA_CHECK_CRC32, true);
}

std::vector<damage_case> damage_cases()
{
	const std::string& good = four_blocks();
	const std::vector<uint64_t> at = layout(good);
	const std::vector<std::string>& p = parts();
	std::vector<damage_case> cases;

	std::string flipped = good;
	flipped[at[1] + 100] ^= 0x04;
	cases.push_back({ "one byte flipped in a block", flipped, p[0] + zero(20000) + p[2] + p[3],
			lost_line(1, 2, 20000, 40000, at[1], at[2], corrupt) + summary(60000, 20000, 1) });

	std::string zeroed = good;
	zeroed.replace(at[1] - 50, 100, zero(100));
	cases.push_back({ "zeros over a block boundary", zeroed,
			zero(40000) + p[2] + p[3],
			lost_line(1, 1, 0, 20000, at[0], at[1], corrupt)
					+ lost_line(1, 2, 20000, 40000, at[1], at[2], corrupt)
					+ summary(40000, 40000, 2) });

	std::string header = good;
	header[7] ^= 0x01; // the check type in the stream flags
	cases.push_back({ "a byte of the stream header", header, all_of(p),
			"qk: f.qk: stream 1, stream header: no data lost, damage at compressed bytes 0-12: "
			"Compressed data is corrupt\n"
					+ summary(80000, 0, 0) });

	// The magic itself: the footer's magic at the end still tells a .qk
	// file.
	std::string magic = good;
	magic[1] ^= 0x01;
	cases.push_back({ "a byte of the magic", magic, all_of(p),
			"qk: f.qk: stream 1, stream header: no data lost, damage at compressed bytes 0-12: "
			"File format not recognized\n"
					+ summary(80000, 0, 0) });

	std::string index = good;
	index[at[4] + 3] ^= 0x01;
	cases.push_back({ "a byte of the index", index, all_of(p),
			"qk: f.qk: stream 1, index: no data lost, damage at compressed bytes " + n(at[4]) + "-"
					+ n(good.size()) + ": " + corrupt + "\n" + summary(80000, 0, 0) });

	// What of the cut block decodes goes out unverified, as plain
	// decompression gives it; the size its header states is only a claim,
	// and no zeros follow.
	const std::string cut = good.substr(0, good.size() * 6 / 10);
	std::string cut_prefix;
	EXPECT_FALSE(qk_decompress(cut, &cut_prefix));
	cases.push_back({ "the file cut short", cut, cut_prefix,
			"qk: f.qk: stream 1, block 3: bytes 40000-" + n(cut_prefix.size())
					+ " written unverified: the file ends inside this block\n"
					+ "qk: f.qk: stream 1: the file ends at compressed byte " + n(cut.size())
					+ ", before the index; whatever followed is lost, of unknown size: "
					+ cut_text + "\n" + "qk: f.qk: 40000 bytes recovered, at least "
					+ n(cut_prefix.size() - 40000)
					+ " bytes lost, 1 block damaged, data of unknown size missing\n" });

	std::string block_header = good;
	block_header[at[2] + 3] ^= 0x10;
	cases.push_back({ "a block header", block_header, p[0] + p[1] + zero(20000) + p[3],
			lost_line(1, 3, 40000, 60000, at[2], at[3], corrupt) + summary(60000, 20000, 1) });

	// Two streams with padding between them.
	const std::string second = make_stream({ p[3] }, LZMA_CHECK_CRC32, true);
	const std::string first = make_stream({ p[0], p[1] }, LZMA_CHECK_CRC64, true);
	std::string padding = first + zero(8) + second;
	padding[first.size() + 2] = 'x';
	cases.push_back({ "the padding between streams", padding, p[0] + p[1] + p[3],
			"qk: f.qk: outside the streams: no data lost, damage at compressed bytes "
					+ n(first.size()) + "-" + n(first.size() + 8) + ": " + corrupt + "\n"
					+ summary(60000, 0, 0) });

	std::string second_damaged = first + zero(4) + second;
	const uint64_t second_at = first.size() + 4;
	const std::vector<uint64_t> in_second = layout(second);
	second_damaged[second_at + in_second[0] + 50] ^= 0x80;
	cases.push_back({ "the second of two streams", second_damaged, p[0] + p[1] + zero(20000),
			lost_line(2, 1, 40000, 60000, second_at + in_second[0], second_at + in_second[1],
					corrupt)
					+ summary(40000, 20000, 1) });

	// One block, damaged at 60 %: nothing of it can be verified.
	const std::string one = make_stream({ p[0] }, LZMA_CHECK_CRC64, false);
	std::string one_damaged = one;
	one_damaged[one.size() * 6 / 10] ^= 0x01;
	const std::vector<uint64_t> one_at = layout(one);
	cases.push_back({ "a file of one block damaged at 60 %", one_damaged, zero(20000),
			lost_line(1, 1, 0, 20000, one_at[0], one_at[1], corrupt) + summary(0, 20000, 1) });

	// The same block cut short: its header states no sizes, so the bytes
	// that decode before the cut are all there is, as plain decompression
	// writes them.
	const std::string one_cut = one.substr(0, one.size() * 6 / 10);
	std::string one_prefix;
	EXPECT_FALSE(qk_decompress(one_cut, &one_prefix));
	EXPECT_GT(one_prefix.size(), 0u);
	cases.push_back({ "a file of one block without sizes cut short", one_cut, one_prefix,
			"qk: f.qk: stream 1, block 1: bytes 0-" + n(one_prefix.size())
					+ " written unverified: the file ends inside this block\n"
					+ "qk: f.qk: stream 1: the file ends at compressed byte "
					+ n(one_cut.size())
					+ ", before the index; whatever followed is lost, of unknown size: "
					+ cut_text + "\n" + "qk: f.qk: 0 bytes recovered, at least "
					+ n(one_prefix.size())
					+ " bytes lost, 1 block damaged, data of unknown size missing\n" });

	// Cut right after its header: nothing of it decodes, and nothing is
	// known of its size.
	const std::string one_header = one.substr(0, one_at[0] + 16);
	cases.push_back({ "a file of one block cut after its header", one_header, "",
			"qk: f.qk: stream 1, block 1: bytes from 0 lost, unknown size, left out, damage at "
			"compressed bytes "
					+ n(one_at[0]) + "-" + n(one_header.size()) + ": " + cut_text + "\n"
					+ "qk: f.qk: stream 1: the file ends at compressed byte "
					+ n(one_header.size())
					+ ", before the index; whatever followed is lost, of unknown size: "
					+ cut_text + "\n"
					+ "qk: f.qk: 0 bytes recovered, data of unknown size lost, 1 block "
					  "damaged\n" });

	// Junk over the whole index, the footer intact: the blocks are found
	// by the scan, and the junk is the index, not a block.
	std::string junk_index = good;
	for (uint64_t i = at[4]; i < good.size() - LZMA_STREAM_HEADER_SIZE; ++i)
		junk_index[i] = static_cast<char>(0x5A ^ i);
	cases.push_back({ "junk over the index", junk_index, all_of(p),
			"qk: f.qk: stream 1, index: no data lost, damage at compressed bytes " + n(at[4]) + "-"
					+ n(good.size()) + ": " + corrupt + "\n" + summary(80000, 0, 0) });

	// Eight blocks whose headers state no sizes: only the index places
	// them.
	std::vector<std::string> eight;
	for (uint32_t i = 0; i < 8; ++i)
		eight.push_back(text_data(16384, 20 + i));
	const std::string octet = make_stream(eight, LZMA_CHECK_CRC64, false);
	const std::vector<uint64_t> octet_at = layout(octet);
	const std::string rest = all_of(eight).substr(16384);

	// The stream header and the first block header gone: the index still
	// places every later block, and the first is zeros of its size.
	std::string zeroed_start = octet;
	zeroed_start.replace(0, 256, zero(256));
	cases.push_back({ "the first 256 bytes zeroed", zeroed_start, zero(16384) + rest,
			"qk: f.qk: stream 1, stream header: no data lost, damage at compressed bytes 0-12: "
			"File format not recognized\n"
					+ lost_line(1, 1, 0, 16384, octet_at[0], octet_at[1], corrupt)
					+ summary(7 * 16384, 16384, 1) });

	// A block's bytes cut out: the blocks after it keep their offsets.
	std::string cut_out = octet;
	cut_out.erase(octet_at[2], octet_at[3] - octet_at[2]);
	const std::string all_eight = all_of(eight);
	cases.push_back({ "a block's bytes cut out", cut_out,
			all_eight.substr(0, 32768) + zero(16384) + all_eight.substr(49152),
			lost_line(1, 3, 32768, 49152, octet_at[2], octet_at[2], corrupt)
					+ summary(7 * 16384, 16384, 1) });

	// Bytes added inside a block: it is lost, and the blocks before and
	// after it keep their offsets, whether the index placing those after
	// it or the scan finding those before it.
	for (const size_t added : { 1, 100 }) {
		std::string longer = good;
		longer.insert(at[2] + 300, std::string(added, 'U'));
		cases.push_back({ added == 1 ? "a byte added inside a block" : "100 bytes added inside a block",
				longer, p[0] + p[1] + zero(20000) + p[3],
				lost_line(1, 3, 40000, 60000, at[2], at[3] + added, corrupt)
						+ summary(60000, 20000, 1) });
	}

	// Bytes cut out of a block of the second stream: the first stream
	// before it makes the second seem to fit before its index.
	const std::string pair = first + second_of_two(p);
	const uint64_t pair_second = first.size();
	const std::vector<uint64_t> in_pair = layout(second_of_two(p));
	std::string pair_cut = pair;
	pair_cut.erase(pair_second + in_pair[0] + 500, 100);
	cases.push_back({ "bytes cut out of the second stream's block", pair_cut,
			p[0] + p[1] + zero(20000) + p[3],
			lost_line(2, 1, 40000, 60000, pair_second + in_pair[0],
					pair_second + in_pair[1] - 100, corrupt)
					+ summary(60000, 20000, 1) });

	// The stream header and the only block's header gone: the index still
	// says what was lost.
	std::string one_zeroed = one;
	one_zeroed.replace(0, 40, zero(40));
	cases.push_back({ "the start of a file of one block zeroed", one_zeroed, zero(20000),
			"qk: f.qk: stream 1, stream header: no data lost, damage at compressed bytes 0-12: "
			"File format not recognized\n"
					+ lost_line(1, 1, 0, 20000, one_at[0], one_at[1], corrupt)
					+ summary(0, 20000, 1) });

	// A damaged magic and stream padding after the footer: still a .qk
	// file.
	std::string magic_padded = good + zero(4);
	magic_padded[0] ^= 0x01;
	cases.push_back({ "a byte of the magic and stream padding", magic_padded, all_of(p),
			"qk: f.qk: stream 1, stream header: no data lost, damage at compressed bytes 0-12: "
			"File format not recognized\n"
					+ summary(80000, 0, 0) });

	// Zeros before the first stream are no stream padding: decompression
	// fails on them.
	cases.push_back({ "zeros before the file", zero(4096) + good, all_of(p),
			"qk: f.qk: outside the streams: no data lost, damage at compressed bytes 0-4096: "
			"File format not recognized\n"
					+ summary(80000, 0, 0) });
	return cases;
}

} // namespace

TEST(Salvage, DamageCasesRecoverEveryIntactBlockExactly)
{
	for (const damage_case& c : damage_cases()) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("f.qk"), c.file);
		check_case(qk_case({ "-dc", "--salvage", "f.qk" }), { 1, c.out, c.err }, &dir);
		// Threads decode the blocks ahead, with the same result in order.
		check_case(qk_case({ "-dc", "-T3", "--salvage", "f.qk" }), { 1, c.out, c.err }, &dir);
		// Testing writes nothing and prints the same map of the damage,
		// with nothing filled; -q hides it but keeps the status.
		check_case(qk_case({ "-t", "--salvage", "f.qk" }), { 1, "", testing_text(c.err) }, &dir);
		// -v: the figures of decompression, the bytes put out (or that
		// testing would put out) against the file read.
		const run_result v = check_case(qk_case({ "-dcv", "--salvage", "f.qk" }),
				{ 1, c.out, anything() }, &dir);
		expect_verbose(v.err, c.err, c.file.size(), c.out.size());
		const run_result tv = check_case(qk_case({ "-tv", "--salvage", "f.qk" }),
				{ 1, "", anything() }, &dir);
		expect_verbose(tv.err, testing_text(c.err), c.file.size(), c.out.size());
		check_case(qk_case({ "-dcq", "--salvage", "f.qk" }), { 1, c.out, "" }, &dir);
		// In place, the output stays and the source too.
		check_case(qk_case({ "-d", "--salvage", "f.qk" }),
				{ 1, "", c.err, { { "f", c.out }, { "f.qk", c.file } } }, &dir);
	}
}

// On a terminal the progress line is finished before a report line, and
// its final "100 %" form comes once, before the summary.
TEST(Salvage, OnATerminalTheFinalProgressLineComesBeforeTheSummary)
{
	std::string damaged = four_blocks();
	damaged[layout(damaged)[1] + 100] ^= 0x04;
	scratch_dir dir;
	write_file(dir.file("f.qk"), damaged);
	run_spec launch = qk_spec({ "-dcv", "--salvage", "f.qk" }, dir.path);
	launch.stderr_pty = true;
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 1);
	const size_t final_at = r.err.find(" 100 %");
	const size_t summary_at = r.err.find("60000 bytes recovered");
	ASSERT_NE(final_at, std::string::npos) << r.err;
	ASSERT_NE(summary_at, std::string::npos) << r.err;
	EXPECT_LT(final_at, summary_at) << r.err;
	EXPECT_EQ(r.err.find(" 100 %", final_at + 1), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(sizes_line(damaged.size(), 80000).substr(6), final_at), std::string::npos)
			<< r.err;
}

TEST(Salvage, AnIntactFileGivesItsDataAndStatusZeroAndKeepsItsSource)
{
	const std::string two = four_blocks() + zero(4) + make_stream({ "tail" }, LZMA_CHECK_CRC32);
	for (const std::string& file : { four_blocks(), two, qk_compress(text_data(100000, 8)) }) {
		SCOPED_TRACE(file.size());
		std::string data;
		ASSERT_TRUE(qk_decompress(file, &data));
		scratch_dir dir;
		write_file(dir.file("f.qk"), file);
		check_case(qk_case({ "-dc", "--salvage", "f.qk" }), { 0, data }, &dir);
		check_case(qk_case({ "-dc", "-T2", "--salvage", "f.qk" }), { 0, data }, &dir);
		check_case(qk_case({ "-t", "--salvage", "f.qk" }), { 0 }, &dir);
		check_case(qk_case({ "-d", "--salvage", "f.qk" }),
				{ 0, "", "", { { "f", data }, { "f.qk", file } } }, &dir);
	}
}

// Nothing can verify the blocks of a stream without a check: they are
// written, reported as unverified, and the status is a warning, whether a
// bit of them flipped or not.
TEST(Salvage, BlocksWithoutACheckAreWrittenUnverifiedWithAWarning)
{
	// Random data, which LZMA2 stores as it is: a flipped byte of it
	// decodes to another byte.
	const std::vector<std::string> two = { parts()[0], qktest::random_data(20000, 7) };
	const std::string data = all_of(two);
	const std::string file = make_stream(two, LZMA_CHECK_NONE, true);
	std::string flipped = file;
	const std::vector<uint64_t> at = layout(file);
	flipped[at[1] + 200] ^= 0x01;
	std::string flipped_data;
	qk_decompress(flipped, &flipped_data);
	const std::string report = "qk: f.qk: stream 1, blocks 1-2: bytes 0-40000 written unverified: the "
				   "stream has no integrity check\n"
				   "qk: f.qk: 40000 bytes written unverified: the stream has no integrity "
				   "check\n";
	for (const std::string& f : { file, flipped }) {
		SCOPED_TRACE(f == file ? "intact" : "a byte flipped");
		std::string plain;
		ASSERT_TRUE(qk_decompress(f, &plain));
		ASSERT_EQ(plain.size(), data.size());
		scratch_dir dir;
		write_file(dir.file("f.qk"), f);
		check_case(qk_case({ "-dc", "--salvage", "f.qk" }), { 2, plain, report }, &dir);
		check_case(qk_case({ "-dc", "-T3", "--salvage", "f.qk" }), { 2, plain, report }, &dir);
		check_case(qk_case({ "-t", "--salvage", "f.qk" }), { 2, "", testing_text(report) }, &dir);
	}
	EXPECT_NE(flipped_data, data);
}

TEST(Salvage, TheLegacyFormatKeepsWhatDecodedBeforeTheError)
{
	const std::string data = text_data(200000, 5);
	const std::string whole = alone_compress(data);
	const std::string cut = whole.substr(0, whole.size() / 2);
	scratch_dir dir;
	write_file(dir.file("f.lzma"), cut);
	const run_result r = check_case(qk_case({ "-d", "--salvage", "f.lzma" }),
			{ 1, "", anything(), { { "f.lzma", cut }, { "f", anything() } } }, &dir);
	const std::string kept = read_file(dir.file("f"));
	EXPECT_GT(kept.size(), 0u);
	EXPECT_EQ(kept, data.substr(0, kept.size()));
	EXPECT_EQ(r.err, "qk: f.lzma: Unexpected end of input\nqk: f.lzma: kept the " + n(kept.size()) + " bytes decoded before the error, unverified; the error lies at or "
													 "before compressed byte "
					+ n(cut.size()) + "\n");
	// Testing keeps nothing: the line says only what decoded.
	check_case(qk_case({ "-t", "--salvage", "f.lzma" }),
			{ 1, "", "qk: f.lzma: Unexpected end of input\nqk: f.lzma: " + n(kept.size()) + " bytes decoded before the error, unverified; the error lies at or "
													"before compressed byte "
							+ n(cut.size()) + "\n" },
			&dir);
}

TEST(Salvage, ReadFromAPipeTheDataBeforeTheErrorIsKept)
{
	std::string damaged = four_blocks();
	// Entry 2 is the start of the third block, so the first 40000 bytes are intact and the output
	// must end before 60000.
	damaged[layout(damaged)[2] + 100] ^= 0x04;
	const run_result r = check_case(with_stdin(qk_case({ "-dc", "--salvage" }), damaged),
			{ 1, anything(), anything() });
	const std::string data = all_of(parts());
	// The blocks before the damaged one, and what of it decoded before
	// the error, which the report calls unverified: it may be wrong.
	EXPECT_GE(r.out.size(), 40000u);
	EXPECT_LT(r.out.size(), 60000u);
	EXPECT_EQ(r.out.substr(0, 40000), data.substr(0, 40000));
	// The final number is taken from the message itself, so this checks the wording and not the
	// offset. The test for an empty err avoids passing stoull an empty string, which would throw.
	EXPECT_EQ(r.err, "qk: (stdin): Compressed data is corrupt\nqk: (stdin): kept the " + n(r.out.size()) + " bytes decoded before the error, unverified; the error lies at or "
													       "before compressed byte "
					+ n(r.err.empty() ? 0 : std::stoull(r.err.substr(r.err.rfind(' ') + 1))) + "\n");
}

TEST(Salvage, WriteErrorsAndInterruptsRemoveTheOutputAndKeepTheSource)
{
	std::string damaged = four_blocks();
	const std::vector<uint64_t> at = layout(damaged);
	damaged[at[1] + 100] ^= 0x04;
	const std::string report = lost_line(1, 2, 20000, 40000, at[1], at[2], corrupt);

	scratch_dir dir;
	write_file(dir.file("f.qk"), damaged);
	run_spec full = qk_case({ "-d", "--salvage", "f.qk" });
	// Makes the write fail as if the disk were full. The damage is reported before that error, no
	// summary follows, and the partial output must be gone.
	inject_faults(&full, { { "QK_FAULT_CALL", "write" }, { "QK_FAULT_ERRNO", "ENOSPC" } });
	check_case(full,
			{ 1, "", report + "qk: f: Write error: No space left on device\n",
					{ { "f", absent() }, { "f.qk", damaged } } },
			&dir);

	// Held at its one write of the output, the run gets SIGINT there.
	const std::string hold = dir.file("hold");
	ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
	run_spec held = qk_spec({ "-d", "--salvage", "f.qk" }, dir.path);
	inject_faults(&held, { { "QK_FAULT_AT", "write" }, { "QK_FAULT_PAUSE", hold } });
	held.send_signal = SIGINT;
	held.signal_after = 0.3;
	run_result result;
	std::thread running([&] {
		result = run(held);
		// Opening the pipe for writing blocks until a reader appears. Should the run end without
		// having opened it, this brief non-blocking reader lets the main thread go on instead of
		// waiting forever.
		const int fd = open(hold.c_str(), O_RDONLY | O_NONBLOCK);
		if (fd != -1)
			close(fd);
	});
	const int release = open(hold.c_str(), O_WRONLY);
	// Twice the signal delay of 0.3 seconds, so the signal arrives while the write end is still
	// open and the run is held.
	std::this_thread::sleep_for(std::chrono::milliseconds(600));
	if (release != -1)
		close(release);
	// result may be read only after the join. The assertion also has to wait for it, since leaving
	// the test with a running thread object would end the whole program.
	running.join();
	ASSERT_NE(release, -1);
	EXPECT_EQ(result.term_signal, SIGINT);
	struct stat st;
	EXPECT_NE(lstat(dir.file("f").c_str(), &st), 0);
	EXPECT_EQ(read_file(dir.file("f.qk")), damaged);
}

TEST(Salvage, FormatQkSalvagesWhateverTheMagicSays)
{
	// Cut short and with its magic damaged, nothing tells a .qk file but
	// the user.
	std::string file = four_blocks().substr(0, layout(four_blocks())[2]);
	file[0] = 'x';
	scratch_dir dir;
	write_file(dir.file("f.qk"), file);
	check_case(qk_case({ "-dc", "--salvage", "f.qk" }),
			{ 1, "", "qk: f.qk: File format not recognized\n" }, &dir);
	const run_result r = check_case(qk_case({ "-dc", "--salvage", "--format=qk", "f.qk" }),
			{ 1, parts()[0] + parts()[1], anything() }, &dir);
	EXPECT_NE(r.err.find("40000 bytes recovered"), std::string::npos) << r.err;
}

// The two options are refused together before any output is made, and the source stays as it was.
TEST(Salvage, ARangeIsRefused)
{
	scratch_dir dir;
	write_file(dir.file("f.qk"), four_blocks());
	check_case(qk_case({ "-dc", "--salvage", "--range=0-10", "f.qk" }),
			{ 1, "", "qk: --range and --salvage cannot be used together\n",
					{ { "f.qk", four_blocks() } } },
			&dir);
}

// Salvage keeps every source, so it has no meaning when compressing: a
// user who forgot -d is told so before any file is touched, whatever names
// the compress mode.
TEST(Salvage, OutsideDecompressingAndTestingItIsFatal)
{
	const std::string plain = text_data(3000, 9);
	struct mode_case {
		const char* name;
		run_spec launch;
		std::string program;
	};
	const mode_case cases[] = {
		{ "no mode", qk_case({ "--salvage", "f" }), "qk" },
		{ "-z", qk_case({ "-z", "--salvage", "f" }), "qk" },
		{ "-d then -z", qk_case({ "-d", "-z", "--salvage", "f" }), "qk" },
		{ "-l", qk_case({ "-l", "--salvage", "f" }), "qk" },
		{ "the compress invocation name", program_case(QK_BIN, "lzma", { "--salvage", "f" }),
				"lzma" },
	};
	for (const mode_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file("f"), plain);
		check_case(c.launch,
				{ 1, "", c.program + ": --salvage works only when decompressing or testing\n",
						{ { "f", plain }, { "f.qk", absent() }, { "f.lzma", absent() } } },
				&dir);
	}
}

namespace {

/// A block header for LZMA2 of preset 0 and a CRC64, stating the given
/// sizes (LZMA_VLI_UNKNOWN: none).
std::string block_header_of(lzma_vli compressed, lzma_vli uncompressed)
{
	lzma_options_lzma options = preset0();
	lzma_filter filters[] = { { LZMA_FILTER_LZMA2, &options },
		{ LZMA_VLI_UNKNOWN, nullptr } };
	lzma_block block {};
	block.version = 0;
	block.check = LZMA_CHECK_CRC64;
	block.compressed_size = compressed;
	block.uncompressed_size = uncompressed;
	block.filters = filters;
	return block_header_bytes(&block);
}

/// A stream whose index states one block of `uncompressed` bytes, the most
/// that the block's size allows, over a block of random bytes that cannot
/// decode: salvage fills its size with zeros, for a long time.
std::string long_fill_file(uint64_t uncompressed)
{
	const std::string header = block_header_of(LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN);
	const std::string data = qktest::random_data((4 << 20) - header.size(), 11);
	const std::string block = header + data + std::string(8, '\0');
	return assemble(LZMA_CHECK_CRC64, block, { { block.size(), uncompressed } });
}

} // namespace

// A block header may claim any size: a claim that runs past the end of the
// file is not believed, so that a file of 100 bytes costs no more than its
// bytes; what decodes before the end goes out unverified, and nothing else.
TEST(Salvage, ClaimsThatTheFileCannotHoldAreNotBelieved)
{
	const std::string chunk_data = text_data(200, 3);
	for (const int shift : { 34, 40, 50 }) {
		SCOPED_TRACE(shift);
		// A stream header, a block header claiming 2^40 compressed bytes,
		// and the start of an uncompressed LZMA2 chunk of 200 bytes.
		std::string file = stream_header(LZMA_CHECK_CRC64)
				+ block_header_of(uint64_t { 1 } << 40, uint64_t { 1 } << shift)
				+ std::string("\x01\x00\xC7", 3);
		const size_t chunk_at = file.size();
		file += chunk_data;
		file.resize(100);
		const std::string decodable = chunk_data.substr(0, 100 - chunk_at);
		const std::string report = "qk: f.qk: stream 1, block 1: bytes 0-" + n(decodable.size())
				+ " written unverified: the file ends inside this block\n"
				+ "qk: f.qk: stream 1: the file ends at compressed byte 100, before the "
				  "index; whatever followed is lost, of unknown size: "
				+ cut_text + "\n" + "qk: f.qk: 0 bytes recovered, at least "
				+ n(decodable.size())
				+ " bytes lost, 1 block damaged, data of unknown size missing\n";
		scratch_dir dir;
		write_file(dir.file("f.qk"), file);
		check_case(qk_case({ "-d", "--salvage", "f.qk" }),
				{ 1, "", report, { { "f", decodable }, { "f.qk", file } } }, &dir);
		check_case(qk_case({ "-dc", "--salvage", "f.qk" }), { 1, decodable, report }, &dir);
		check_case(qk_case({ "-t", "--salvage", "f.qk" }), { 1, "", testing_text(report) }, &dir);
	}
}

// An index may claim blocks that the file no longer holds (cut out): their
// zeros keep the later bytes at their offsets as long as the bytes claimed
// stay within the file's size; a claim of more is of unknown size, so that
// a file of 80 bytes cannot ask for a GiB of zeros, in test mode neither.
TEST(Salvage, AnIndexClaimOfBytesTheFileLacksIsOfUnknownSize)
{
	const std::string text = "hello world\n";
	const std::string real = make_stream({ text }, LZMA_CHECK_CRC64, false);
	lzma_index* index = liblzma_file_index(real);
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	ASSERT_FALSE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK));
	const uint64_t unpadded = iter.block.unpadded_size;
	lzma_index_end(index, nullptr);
	const std::string block = real.substr(LZMA_STREAM_HEADER_SIZE, layout(real)[1] - LZMA_STREAM_HEADER_SIZE);
	for (const int shift : { 30, 50 }) {
		SCOPED_TRACE(shift);
		const std::string file = assemble(LZMA_CHECK_CRC64, block,
				{ { uint64_t { 1 } << 40, uint64_t { 1 } << shift }, { unpadded, text.size() } });
		const std::string report = "qk: f.qk: stream 1, block 1: bytes from 0 lost, unknown size, "
					   "left out, damage at compressed bytes 12-12: "
				+ std::string(corrupt) + "\nqk: f.qk: " + n(text.size())
				+ " bytes recovered, data of unknown size lost, 1 block damaged\n";
		scratch_dir dir;
		write_file(dir.file("f.qk"), file);
		check_case(qk_case({ "-dc", "--salvage", "f.qk" }), { 1, text, report }, &dir);
		check_case(qk_case({ "-t", "--salvage", "f.qk" }), { 1, "", report }, &dir);
	}
}

// A fill of zeros that a trusted index states can be long: an interrupt
// ends it at once, to a file as to a pipe, and the output goes.
TEST(Salvage, AnInterruptEndsALongFill)
{
	// 2^40 zeros take minutes through a pipe and most of a minute even as
	// holes of a file: a run that ends by the signal before the timeout was
	// interrupted inside the fill.
	const std::string file = long_fill_file(uint64_t { 1 } << 40);
	scratch_dir dir;
	write_file(dir.file("f.qk"), file);
	for (const int sig : { SIGTERM, SIGINT }) {
		SCOPED_TRACE(sig);
		run_spec to_file = qk_spec({ "-d", "--salvage", "f.qk" }, dir.path);
		// The output has no name until it is complete, so nothing shows
		// how far the fill came; the file is a few bytes, so half a second
		// in, the run is inside the fill.
		to_file.send_signal = sig;
		to_file.signal_after = 0.5;
		to_file.timeout = 20;
		const run_result r = run(to_file);
		EXPECT_EQ(r.term_signal, sig);
		EXPECT_FALSE(file_exists(dir.file("f")));

		// Through a pipe that a thread here drains.
		const std::string fifo = dir.file("pipe");
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		uint64_t drained = 0;
		std::thread reader([&] {
			const int fd = open(fifo.c_str(), O_RDONLY);
			char buf[65536];
			ssize_t got;
			while (fd != -1 && (got = read(fd, buf, sizeof buf)) > 0)
				drained += static_cast<uint64_t>(got);
			if (fd != -1)
				close(fd);
		});
		run_spec to_pipe = qk_spec({ "-dc", "--salvage", "f.qk" }, dir.path);
		to_pipe.stdout_path = fifo;
		to_pipe.send_signal = sig;
		to_pipe.signal_after = 0.5;
		to_pipe.timeout = 20;
		const run_result p = run(to_pipe);
		reader.join();
		EXPECT_EQ(p.term_signal, sig);
		EXPECT_LT(drained, uint64_t { 1 } << 40);
		unlink(fifo.c_str());
	}
}
