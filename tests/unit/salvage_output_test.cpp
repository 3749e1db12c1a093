// SPDX-License-Identifier: MIT
// Salvage's output half on a recording target: the bytes go out in whole
// buffers with the zeros of a lost block in their place, each damaged
// region gets its line, a failed write stops the run, and testing writes
// nothing and fills nothing.

#include "qk/salvage_output.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

struct recording {
	std::string out;
	std::vector<size_t> sizes;
	/// Writes that succeed before one fails; SIZE_MAX for none failing.
	size_t fail_after = SIZE_MAX;
};

bool record(data_sink* out, const uint8_t* data, size_t size)
{
	recording* r = static_cast<recording*>(out->context);
	if (r->sizes.size() == r->fail_after)
		return false;
	r->out.append(reinterpret_cast<const char*>(data), size);
	r->sizes.push_back(size);
	return true;
}

const std::vector<std::string> parts = { text_data(20000, 1), text_data(30000, 2),
	text_data(10000, 3) };

/// Three blocks, the second with a byte of its data changed.
std::string damaged_file()
{
	std::string file = make_stream(parts, LZMA_CHECK_CRC64);
	lzma_index* index = liblzma_file_index(file);
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	for (int i = 0; i < 2; ++i)
		EXPECT_FALSE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK));
	const uint64_t middle = iter.block.compressed_file_offset + iter.block.total_size / 2;
	lzma_index_end(index, nullptr);
	file[middle] = static_cast<char>(file[middle] ^ 0x55);
	return file;
}

struct run_result {
	bool ok;
	std::string report;
};

run_result salvage_into(const std::string& file, recording* r, bool testing)
{
	const list_source src = list_source_span("f.qk", bytes_of(file), file.size());
	const salvage_options options { UINT64_MAX, false, 64 << 20, 1 };
	uint8_t buf[4096];
	data_sink sink { nullptr, record, r, false, 0 };
	const salvage_output_target target { testing ? nullptr : &sink, buf, sizeof(buf) };
	::testing::internal::CaptureStderr();
	const bool ok = salvage_output_run("f.qk", &src, &options, &target, false);
	return { ok, ::testing::internal::GetCapturedStderr() };
}

TEST(SalvageOutput, ALostBlockBecomesZerosInWholeBuffersAndGetsItsLine)
{
	const std::string file = damaged_file();
	recording r;
	const run_result got = salvage_into(file, &r, false);
	EXPECT_TRUE(got.ok);
	EXPECT_EQ(r.out, parts[0] + std::string(parts[1].size(), '\0') + parts[2]);
	ASSERT_FALSE(r.sizes.empty());
	for (size_t i = 0; i + 1 < r.sizes.size(); ++i)
		EXPECT_EQ(r.sizes[i], 4096u) << i;
	EXPECT_NE(got.report.find("qk: f.qk: stream 1, block 2: bytes 20000-50000 lost and filled "
				  "with zeros, damage at compressed bytes "),
			std::string::npos)
			<< got.report;
	EXPECT_NE(got.report.find("qk: f.qk: 30000 bytes recovered, 30000 bytes lost, 1 block "
				  "damaged\n"),
			std::string::npos)
			<< got.report;
}

TEST(SalvageOutput, TestingWritesAndFillsNothing)
{
	recording r;
	const run_result got = salvage_into(damaged_file(), &r, true);
	EXPECT_TRUE(got.ok);
	EXPECT_TRUE(r.sizes.empty());
	EXPECT_NE(got.report.find("stream 1, block 2: bytes 20000-50000 lost, damage at "),
			std::string::npos)
			<< got.report;
}

TEST(SalvageOutput, AFailedWriteStopsTheRunWithoutASummary)
{
	// The first write fails, and so does the last one alone.
	const std::string file = make_stream(parts, LZMA_CHECK_CRC64);
	for (const std::string& input : { file, make_stream({ "tiny" }, LZMA_CHECK_CRC32) }) {
		recording r;
		r.fail_after = 0;
		const run_result got = salvage_into(input, &r, false);
		EXPECT_FALSE(got.ok);
		EXPECT_TRUE(r.out.empty());
		EXPECT_EQ(got.report.find("recovered"), std::string::npos) << got.report;
	}
}

} // namespace
