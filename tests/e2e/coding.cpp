// SPDX-License-Identifier: MIT
// Compressing, decompressing and testing through the qk program: round trips
// in every format, format detection, the end of the data, and copying
// unrecognised data through.

#include <gtest/gtest.h>
#include <lzma.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"
#include "support/helpers.hpp"

using namespace qktest;

namespace {

struct format_case {
	const char* name;
	std::vector<std::string> options; // the same for compressing and decompressing
	const char* suffix;
	bool (*decode)(const std::string& in, std::string* out);
};

bool decode_raw_default(const std::string& in, std::string* out)
{
	lzma_options_lzma opt;
	lzma_lzma_preset(&opt, 6);
	const lzma_filter chain[] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	return raw_decompress(in, chain, out);
}

const format_case formats[] = {
	{ "qk", {}, ".qk", qk_decompress },
	{ "lzma", { "--format=lzma" }, ".lzma", alone_decompress },
	{ "raw", { "--format=raw", "--suffix=.raw", "-q" }, ".raw", decode_raw_default },
};

} // namespace

// Every format, every size class that touches a buffer boundary: the file is
// replaced by its compressed form, which liblzma itself decodes to the
// original, and decompressing gives the original back in place.
TEST(Coding, RoundTripInEveryFormat)
{
	const size_t sizes[] = { 0, 1, 8191, 8192, 8193, 3 * 8192, 1 << 20 };
	for (const format_case& f : formats) {
		for (size_t size : sizes) {
			SCOPED_TRACE(std::string(f.name) + " size " + std::to_string(size));
			scratch_dir dir;
			const std::string data = size == (1 << 20)
					? text_data(size / 2, 7) + qktest::random_data(size / 2, 7)
					: text_data(size, static_cast<uint32_t>(size));
			write_file(dir.file("f"), data);
			const std::string packed = std::string("f") + f.suffix;

			check_case(qk_case(with(f.options, { "f" })),
					{ 0, "", "", { { "f", absent() }, { packed, decodes_to(f.decode, data) } } }, &dir);
			check_case(qk_case(with(f.options, { "-d", packed })),
					{ 0, "", "", { { packed, absent() }, { "f", data } } }, &dir);
		}
	}
}

TEST(Coding, StandardInputToStandardOutput)
{
	const std::string data = text_data(100000, 3);
	const run_result r = check_case(with_stdin(qk_case({}), data), { 0, qk_of(data) });
	check_case(with_stdin(qk_case({ "-d" }), r.out), { 0, data });
}

TEST(Coding, SeveralFilesInOneRun)
{
	scratch_dir dir;
	for (int i = 0; i < 3; ++i)
		write_file(dir.file("f" + std::to_string(i)), text_data(5000 + i, i));

	check_case(qk_case({ "f0", "f1", "f2" }),
			{ 0, "", "", { { "f0", absent() }, { "f1.qk", qk_of(text_data(5001, 1)) }, { "f2", absent() } } },
			&dir);
	std::vector<file_expect> decoded;
	for (int i = 0; i < 3; ++i) {
		decoded.push_back({ "f" + std::to_string(i), text_data(5000 + i, i) });
		decoded.push_back({ "f" + std::to_string(i) + ".qk", absent() });
	}
	check_case(qk_case({ "-d", "f0.qk", "f1.qk", "f2.qk" }), { 0, "", "", decoded }, &dir);
}

TEST(Coding, ConcatenatedStreamsDecodeAsOne)
{
	const std::string a = text_data(20000, 1);
	const std::string b = qktest::random_data(9000, 2);
	// Stream padding (multiples of four zero bytes) may sit between and
	// after streams.
	check_case(with_stdin(qk_case({ "-dc" }), qk_compress(a) + std::string(8, '\0') + qk_compress(b, LZMA_CHECK_SHA256, 1) + std::string(4, '\0')),
			{ 0, a + b });
}

// Decoding stops with the right message, and with -c everything decoded up to
// that point has been written.
TEST(Coding, DamagedInput)
{
	const std::string data = text_data(50000, 4);
	const std::string qk_data = qk_compress(data);
	const std::string alone_data = alone_compress(data);

	struct damage_case {
		const char* name;
		std::string input;
		const char* message;
		bool all_data_written;
	};
	const damage_case cases[] = {
		{ "legacy file followed by a byte", alone_data + "x",
				"qk: (stdin): Compressed data is corrupt\n", true },
		{ "container followed by garbage", qk_data + "garbage garbage!",
				"qk: (stdin): Compressed data is corrupt\n", true },
		// Too short for another stream header: the next stream is cut.
		{ "container followed by a byte", qk_data + "x",
				"qk: (stdin): Unexpected end of input\n", true },
		{ "container with bad padding", qk_data + std::string(3, '\0'),
				"qk: (stdin): Compressed data is corrupt\n", true },
		{ "truncated container", qk_data.substr(0, qk_data.size() - 30),
				"qk: (stdin): Unexpected end of input\n", false },
		{ "truncated legacy file", alone_data.substr(0, alone_data.size() / 2),
				"qk: (stdin): Unexpected end of input\n", false },
		{ "plain text", "hello, world\n", "qk: (stdin): File format not recognized\n", false },
		{ "empty input", "", "qk: (stdin): File format not recognized\n", false },
	};
	for (const damage_case& c : cases) {
		SCOPED_TRACE(c.name);
		const run_result r = check_case(with_stdin(qk_case({ "-dc" }), c.input),
				{ 1, c.all_data_written ? content(data) : anything(), c.message });
		if (!c.all_data_written) {
			EXPECT_EQ(r.out, data.substr(0, r.out.size()));
		}
		check_case(with_stdin(qk_case({ "-t" }), c.input), { 1, "", c.message });
	}
}

// A failed file never leaves its output behind and never loses its source.
TEST(Coding, FailedFileKeepsSourceAndLeavesNoOutput)
{
	const std::string qk_data = qk_compress(text_data(50000, 5));
	struct bad_case {
		const char* name;
		std::string bytes;
		const char* message;
	};
	const bad_case cases[] = {
		{ "trailing.qk", qk_data + "garbage garbage!", "qk: trailing.qk: Compressed data is corrupt\n" },
		{ "cut.qk", qk_data.substr(0, qk_data.size() - 1), "qk: cut.qk: Unexpected end of input\n" },
		{ "text.qk", "not compressed\n", "qk: text.qk: File format not recognized\n" },
	};
	for (const bad_case& c : cases) {
		SCOPED_TRACE(c.name);
		scratch_dir dir;
		write_file(dir.file(c.name), c.bytes);
		const std::string name(c.name);
		check_case(qk_case({ "-d", c.name }),
				{ 1, "", c.message, { { c.name, c.bytes }, { name.substr(0, name.size() - 3), absent() } } },
				&dir);
	}
}

TEST(Coding, TestModeCreatesAndWritesNothing)
{
	scratch_dir dir;
	const std::string packed = qk_compress(text_data(30000, 6));
	write_file(dir.file("a.qk"), packed);
	write_file(dir.file("b.lzma"), alone_compress("legacy"));

	check_case(qk_case({ "-t", "a.qk", "b.lzma" }),
			{ 0, "", "", { { "a.qk", packed }, { "a", absent() }, { "b", absent() } } }, &dir);
}

TEST(Coding, CopyThroughOnlyWithDecompressStdoutAndForce)
{
	const std::string text = "plain text, not compressed\n";
	const std::string packed = qk_compress("abc");
	const std::string not_recognized = "qk: (stdin): File format not recognized\n";
	struct copy_case {
		std::vector<std::string> args;
		std::string input;
		expectation want;
	};
	const copy_case cases[] = {
		{ { "-dcf" }, text, { 0, text } },
		{ { "-dcf" }, "", { 0 } },
		// A forced format that does not match is not recognised either, so
		// the container is copied as it is.
		{ { "-dcf", "--format=lzma" }, packed, { 0, packed } },
		{ { "-tcf" }, text, { 1, "", not_recognized } },
		{ { "-dc" }, text, { 1, "", not_recognized } },
	};
	for (const copy_case& c : cases)
		check_case(with_stdin(qk_case(c.args), c.input), c.want);

	scratch_dir dir;
	write_file(dir.file("t.qk"), text);
	check_case(qk_case({ "-df", "t.qk" }),
			{ 1, "", "qk: t.qk: File format not recognized\n", { { "t", absent() }, { "t.qk", text } } }, &dir);
}

// The legacy format has no magic: only headers that encoders really write
// are taken for it.
TEST(Coding, LegacyHeaderDetection)
{
	const std::string not_recognized = "qk: (stdin): File format not recognized\n";
	const std::string payload = alone_compress("detect me");
	// A recognised header is decoded: one that states a size ends before
	// it, at the end marker, which is corruption.
	struct header_case {
		uint32_t dict_size;
		uint64_t uncompressed;
		int status;
		std::string err;
	};
	const header_case cases[] = {
		{ 8u << 20, UINT64_MAX, 0, "" },
		{ 12u << 20, UINT64_MAX, 0, "" },
		{ 1, UINT64_MAX, 0, "" },
		{ UINT32_MAX, UINT64_MAX, 0, "" },
		{ 5u << 20, UINT64_MAX, 1, not_recognized },
		{ 5, UINT64_MAX, 1, not_recognized },
		{ 0, UINT64_MAX, 1, not_recognized },
		{ 8u << 20, uint64_t(1) << 38, 1, "qk: (stdin): Compressed data is corrupt\n" },
		{ 8u << 20, (uint64_t(1) << 38) + 1, 1, not_recognized },
	};
	for (const header_case& c : cases) {
		SCOPED_TRACE(std::to_string(c.dict_size) + " " + std::to_string(c.uncompressed));
		// lc=3, lp=0, pb=2, as the payload was made with.
		const std::string input = alone_header(0x5D, c.dict_size, c.uncompressed) + payload.substr(13);
		check_case(with_stdin(qk_case({ "-t" }), input), { c.status, "", c.err });
	}

	// Too short to be either format.
	check_case(with_stdin(qk_case({ "-t" }), payload.substr(0, 12)), { 1, "", not_recognized });
	check_case(with_stdin(qk_case({ "-t" }), qk_compress("").substr(0, 5)), { 1, "", not_recognized });
}

// What liblzma's decoder reports as needed for the first block of `packed`.
static uint64_t decoder_memusage_mib(const std::string& packed)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_stream_decoder(&strm, 1, 0), LZMA_OK);
	strm.next_in = reinterpret_cast<const uint8_t*>(packed.data());
	strm.avail_in = packed.size();
	EXPECT_EQ(lzma_code(&strm, LZMA_RUN), LZMA_MEMLIMIT_ERROR);
	const uint64_t usage = lzma_memusage(&strm);
	lzma_end(&strm);
	return (usage + (1 << 20) - 1) >> 20;
}

TEST(Coding, MemoryLimitRefusesBeforeCreatingOutput)
{
	scratch_dir dir;
	const std::string packed = qk_compress(text_data(1000, 8), LZMA_CHECK_CRC64, 9);
	write_file(dir.file("big.qk"), packed);
	check_case(qk_case({ "-d", "--memlimit-decompress=1MiB", "big.qk" }),
			{ 1, "",
					"qk: big.qk: Memory usage limit reached\nqk: " + std::to_string(decoder_memusage_mib(packed))
							+ " MiB of memory is required. The limit is 1 MiB.\n",
					{ { "big", absent() }, { "big.qk", packed } } },
			&dir);
}

// Files of one run mix: compressed ones are decoded and others copied, each
// whole, also when a copied file is larger than one read.
TEST(Coding, CopyThroughMixedWithDecodedFiles)
{
	scratch_dir dir;
	const std::string a = text_data(300000, 12);
	const std::string plain = qktest::random_data(600000, 12);
	write_file(dir.file("a.qk"), qk_compress(a));
	write_file(dir.file("plain"), plain);
	write_file(dir.file("b.lzma"), alone_compress("legacy\n"));

	check_case(qk_case({ "-dcf", "a.qk", "plain", "b.lzma", "plain" }), { 0, a + plain + "legacy\n" + plain },
			&dir);
}
