// Compressing, decompressing and testing through the qk program: round trips
// in every format, format detection, the end of the data, and copying
// unrecognised data through.

#include <gtest/gtest.h>
#include <lzma.h>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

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

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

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

			run_result r = qk(with(f.options, { "f" }), dir.path);
			ASSERT_EQ(r.exit_status, 0) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.out, "");
			EXPECT_FALSE(file_exists(dir.file("f")));
			std::string decoded;
			ASSERT_TRUE(f.decode(read_file(dir.file(std::string("f") + f.suffix)), &decoded));
			EXPECT_EQ(decoded, data);

			r = qk(with(with(f.options, { "-d" }), { std::string("f") + f.suffix }), dir.path);
			ASSERT_EQ(r.exit_status, 0) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_FALSE(file_exists(dir.file(std::string("f") + f.suffix)));
			EXPECT_EQ(read_file(dir.file("f")), data);
		}
	}
}

TEST(Coding, StandardInputToStandardOutput)
{
	const std::string data = text_data(100000, 3);
	run_result r = qk_stdin({}, data);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	std::string decoded;
	ASSERT_TRUE(qk_decompress(r.out, &decoded));
	EXPECT_EQ(decoded, data);

	r = qk_stdin({ "-d" }, r.out);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, data);
	EXPECT_EQ(r.err, "");
}

TEST(Coding, SeveralFilesInOneRun)
{
	scratch_dir dir;
	for (int i = 0; i < 3; ++i)
		write_file(dir.file("f" + std::to_string(i)), text_data(5000 + i, i));

	run_result r = qk({ "f0", "f1", "f2" }, dir.path);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	r = qk({ "-d", "f0.qk", "f1.qk", "f2.qk" }, dir.path);
	ASSERT_EQ(r.exit_status, 0) << r.err;
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(read_file(dir.file("f" + std::to_string(i))), text_data(5000 + i, i));
}

TEST(Coding, ConcatenatedStreamsDecodeAsOne)
{
	const std::string a = text_data(20000, 1);
	const std::string b = qktest::random_data(9000, 2);
	// Stream padding (multiples of four zero bytes) may sit between and
	// after streams.
	run_result r = qk_stdin({ "-dc" }, qk_compress(a) + std::string(8, '\0')
			+ qk_compress(b, LZMA_CHECK_SHA256, 1) + std::string(4, '\0'));
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, a + b);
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
		run_result r = qk_stdin({ "-dc" }, c.input);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, c.message);
		if (c.all_data_written) {
			EXPECT_EQ(r.out, data);
		} else {
			EXPECT_EQ(r.out, data.substr(0, r.out.size()));
		}

		r = qk_stdin({ "-t" }, c.input);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, c.message);
		EXPECT_EQ(r.out, "");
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
		run_result r = qk({ "-d", c.name }, dir.path);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.err, c.message);
		EXPECT_EQ(read_file(dir.file(c.name)), c.bytes);
		const std::string name(c.name);
		EXPECT_FALSE(file_exists(dir.file(name.substr(0, name.size() - 3))));
	}
}

TEST(Coding, TestModeCreatesAndWritesNothing)
{
	scratch_dir dir;
	const std::string packed = qk_compress(text_data(30000, 6));
	write_file(dir.file("a.qk"), packed);
	write_file(dir.file("b.lzma"), alone_compress("legacy"));

	run_result r = qk({ "-t", "a.qk", "b.lzma" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir.file("a.qk")), packed);
	EXPECT_FALSE(file_exists(dir.file("a")));
	EXPECT_FALSE(file_exists(dir.file("b")));
}

TEST(Coding, CopyThroughOnlyWithDecompressStdoutAndForce)
{
	const std::string text = "plain text, not compressed\n";
	run_result r = qk_stdin({ "-dcf" }, text);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, text);
	EXPECT_EQ(r.err, "");

	r = qk_stdin({ "-dcf" }, "");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "");

	// A forced format that does not match is not recognised either, so the
	// container is copied as it is.
	const std::string packed = qk_compress("abc");
	r = qk_stdin({ "-dcf", "--format=lzma" }, packed);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, packed);

	for (const std::vector<std::string>& args : { std::vector<std::string>{ "-tcf" },
			     std::vector<std::string>{ "-dc" } }) {
		r = qk_stdin(args, text);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "qk: (stdin): File format not recognized\n");
	}

	scratch_dir dir;
	write_file(dir.file("t.qk"), text);
	r = qk({ "-df", "t.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: t.qk: File format not recognized\n");
	EXPECT_FALSE(file_exists(dir.file("t")));
}

// The legacy format has no magic: only headers that encoders really write
// are taken for it.
TEST(Coding, LegacyHeaderDetection)
{
	const std::string payload = alone_compress("detect me");
	struct header_case {
		uint32_t dict_size;
		uint64_t uncompressed;
		bool recognised;
	};
	const header_case cases[] = {
		{ 8u << 20, UINT64_MAX, true },
		{ 12u << 20, UINT64_MAX, true },
		{ 1, UINT64_MAX, true },
		{ UINT32_MAX, UINT64_MAX, true },
		{ 5u << 20, UINT64_MAX, false },
		{ 5, UINT64_MAX, false },
		{ 0, UINT64_MAX, false },
		{ 8u << 20, uint64_t(1) << 38, true },
		{ 8u << 20, (uint64_t(1) << 38) + 1, false },
	};
	for (const header_case& c : cases) {
		SCOPED_TRACE(std::to_string(c.dict_size) + " " + std::to_string(c.uncompressed));
		std::string header(13, '\0');
		header[0] = 0x5D; // lc=3, lp=0, pb=2
		for (int i = 0; i < 4; ++i)
			header[1 + i] = static_cast<char>(c.dict_size >> (8 * i));
		for (int i = 0; i < 8; ++i)
			header[5 + i] = static_cast<char>(c.uncompressed >> (8 * i));
		const run_result r = qk_stdin({ "-t" }, header + payload.substr(13));
		if (c.recognised) {
			EXPECT_NE(r.err, "qk: (stdin): File format not recognized\n");
		} else {
			EXPECT_EQ(r.err, "qk: (stdin): File format not recognized\n");
		}
	}

	// Too short to be either format.
	EXPECT_EQ(qk_stdin({ "-t" }, payload.substr(0, 12)).err,
			"qk: (stdin): File format not recognized\n");
	EXPECT_EQ(qk_stdin({ "-t" }, qk_compress("").substr(0, 5)).err,
			"qk: (stdin): File format not recognized\n");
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
	const run_result r = qk({ "-d", "--memlimit-decompress=1MiB", "big.qk" }, dir.path);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.err, "qk: big.qk: Memory usage limit reached\nqk: "
			+ std::to_string(decoder_memusage_mib(packed))
			+ " MiB of memory is required. The limit is 1 MiB.\n");
	EXPECT_FALSE(file_exists(dir.file("big")));
	EXPECT_EQ(read_file(dir.file("big.qk")), packed);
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

	const run_result r = qk({ "-dcf", "a.qk", "plain", "b.lzma", "plain" }, dir.path);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == a + plain + "legacy\n" + plain);
}
