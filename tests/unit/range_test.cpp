// SPDX-License-Identifier: MIT
// A range decoded from the start, in memory: the block ends read from the
// compressed bytes (the headers' sizes or the LZMA2 chunks, across streams
// and their padding), the bytes held until their block has verified, and
// where the decoding may stop.

#include "qk/range.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <memory>
#include <string>
#include <vector>

#include "qk/types.hpp"
#include "support/fixtures.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

bool record(data_sink* out, const uint8_t* data, size_t size)
{
	static_cast<std::string*>(out->context)->append(reinterpret_cast<const char*>(data), size);
	return true;
}

/// What a decoding from the start did with the range: where it stopped
/// and how many bytes of the range went out before the end.
struct decoded {
	uint64_t stopped_at;
	uint64_t written_before_end;
	uint64_t written;
};

/// Decodes `data` (the uncompressed bytes of `file`) as the coder does, for
/// the range `text`: the compressed bytes go to the watcher in odd pieces
/// ahead of the output, the output in pieces of at most 1000 bytes and no
/// more than the range asks for, until it asks for none or the data ends.
/// With `taken`, a decoder of one thread has taken all of the input
/// (without error) before the first output. With `out`, the bytes put out
/// are recorded there (decompressing rather than testing, which writes
/// nothing and needs no destination).
decoded decode(const char* text, const std::string& file, const std::string& data, bool ok = true,
		bool taken = false, std::string* out = nullptr)
{
	auto range = std::make_unique<range_file>();
	const range_settings settings { range_parse(text), out == nullptr, FORMAT_AUTO, false, false, 1 };
	range_file_start(range.get(), &settings);
	data_sink sink { nullptr, record, out, false, 0 };
	for (size_t at = 0; at < file.size(); at += 7)
		range_watch_input(range.get(), reinterpret_cast<const uint8_t*>(file.data()) + at,
				file.size() - at < 7 ? file.size() - at : 7);
	if (taken)
		range_input_taken(range.get(), file.size());
	uint64_t pos = 0;
	while (pos < data.size()) {
		const uint64_t left = range_left(range.get());
		if (left == 0)
			break;
		uint64_t n = left < 1000 ? left : 1000;
		if (n > data.size() - pos)
			n = data.size() - pos;
		EXPECT_TRUE(range_take(&sink, range.get(),
				reinterpret_cast<const uint8_t*>(data.data()) + pos, static_cast<size_t>(n), 0));
		pos += n;
	}
	decoded d { pos, range->written, 0 };
	EXPECT_EQ(range_finish(&sink, range.get(), ok), ok);
	d.written = range->written;
	return d;
}

} // namespace

// Two streams with padding between them; the blocks end at 40000, 70000,
// 90000 (the first stream), 100000 and 125000. The decoding goes one byte
// past the block that holds the range's end, and nothing of the range goes
// out before that byte, with and without the sizes in the block headers;
// a decoder of one thread that has taken the input past those blocks has
// verified them.
TEST(RangeTest, DecodingStopsOneBytePastTheBlockThatHoldsTheEnd)
{
	const std::vector<std::string> first = { text_data(40000, 1), text_data(30000, 2), text_data(20000, 3) };
	const std::vector<std::string> second = { text_data(10000, 4), text_data(25000, 5) };
	std::string data;
	for (const std::string& part : first)
		data += part;
	for (const std::string& part : second)
		data += part;
	struct row {
		const char* range;
		uint64_t begin;
		uint64_t size;
		uint64_t stop;
		/// Out before the data ended: the blocks verified by then.
		uint64_t before_end;
	};
	const row rows[] = {
		{ "100,100", 100, 100, 40001, 100 },
		{ "39990-40000", 39990, 10, 40001, 10 },
		{ "39990-40001", 39990, 11, 70001, 11 },
		{ "85000,10000", 85000, 10000, 100001, 10000 },
		{ "90000,1", 90000, 1, 100001, 1 },
		{ "124000-", 124000, 1000, 125000, 0 },
		{ "0-1MiB", 0, 125000, 125000, 100000 },
		{ "5,0", 5, 0, 5, 0 },
	};
	for (const bool sizes : { false, true }) {
		const std::string file = make_stream(first, LZMA_CHECK_CRC32, sizes) + zeros(8)
				+ make_stream(second, LZMA_CHECK_SHA256, sizes);
		for (const row& r : rows) {
			SCOPED_TRACE(std::string(r.range) + (sizes ? ", sizes in the headers" : ""));
			const decoded d = decode(r.range, file, data);
			EXPECT_EQ(d.stopped_at, r.stop);
			EXPECT_EQ(d.written, r.size);
			// Bytes of the range go out once a byte past their block has
			// come, the rest at the end of the data.
			EXPECT_EQ(d.written_before_end, r.before_end);

			// Once one thread has taken the input past a block, the block
			// has verified: the range goes out as it comes and ends at END.
			const uint64_t end = r.begin + r.size;
			const decoded t = decode(r.range, file, data, true, true);
			EXPECT_EQ(t.stopped_at, end);
			EXPECT_EQ(t.written_before_end, r.size);
		}
	}
}

// Data that is no .qk stream tells no block ends: the range is held to the
// end of the data, and dropped when the decoding fails.
TEST(RangeTest, WithoutBlocksTheRangeIsHeldToTheEnd)
{
	const std::string data = text_data(50000, 6);
	const std::string file = alone_compress(data, 1);
	decoded d = decode("100,100", file, data);
	EXPECT_EQ(d.stopped_at, data.size());
	EXPECT_EQ(d.written_before_end, 0u);
	EXPECT_EQ(d.written, 100u);
	d = decode("100,100", file, data, false);
	EXPECT_EQ(d.written, 0u);
}

// A decoding that fails after some blocks have verified still puts out
// their part of the range, in order and once, and drops the bytes of the
// block it was in, which nothing verified.
TEST(RangeTest, AFailedDecodingKeepsWhatVerifiedAndDropsWhatWasHeld)
{
	const std::vector<std::string> parts = { text_data(40000, 1), text_data(30000, 2),
		text_data(20000, 3) };
	const std::string data = parts[0] + parts[1] + parts[2];
	for (const bool sizes : { false, true }) {
		SCOPED_TRACE(sizes ? "sizes in the headers" : "no sizes in the headers");
		const std::string file = make_stream(parts, LZMA_CHECK_CRC64, sizes);
		std::string out;
		decoded d = decode("39000-85000", file, data, false, false, &out);
		EXPECT_EQ(out, data.substr(39000, 70000 - 39000));
		EXPECT_EQ(d.written, out.size());

		out.clear();
		d = decode("39000-85000", file, data, true, false, &out);
		EXPECT_EQ(out, data.substr(39000, 85000 - 39000));
	}
}
