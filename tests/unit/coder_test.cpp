// SPDX-License-Identifier: MIT
// The coding loop driven in memory through its source and sink: a round
// trip with input that comes in odd pieces, as from a pipe, a sink that
// fails part of the way, and a range decoded from the start that fails at a
// damaged block yet hands on every byte that verified before it.

#include "qk/coder.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/list_scan.hpp"
#include "qk/message.hpp"
#include "qk/range.hpp"
#include "qk/status.hpp"
#include "qk/types.hpp"
#include "support/fixtures.hpp"
#include "support/lzma_view.hpp"
#include "support/qk_bytes.hpp"

using namespace qktest;

namespace {

/// Input in memory. As a pipe, the reads that wait for input take the next
/// of a cycle of odd piece sizes, and a read that may not wait finds
/// nothing ready every third time, the first time too.
struct memory_input {
	std::string data;
	size_t pos = 0;
	size_t piece = 0;
	int polls = 0;
};

const size_t piece_sizes[] = { 1, 2, 7, 13, 4093, 1000, 65537 };

bool memory_read(data_source* src, uint8_t* buf, size_t size, size_t* got)
{
	memory_input* in = static_cast<memory_input*>(src->context);
	const size_t left = in->data.size() - in->pos;
	*got = size < left ? size : left;
	memcpy(buf, in->data.data() + in->pos, *got);
	in->pos += *got;
	src->bytes_read += *got;
	src->eof = *got < size;
	return true;
}

bool memory_read_within(data_source* src, uint8_t* buf, size_t size, int wait_ms, size_t* got)
{
	memory_input* in = static_cast<memory_input*>(src->context);
	*got = 0;
	if (wait_ms == 0 && in->polls++ % 3 == 0)
		return true;
	const size_t piece = piece_sizes[in->piece++ % (sizeof(piece_sizes) / sizeof(piece_sizes[0]))];
	size_t take = piece < size ? piece : size;
	const size_t left = in->data.size() - in->pos;
	take = take < left ? take : left;
	memcpy(buf, in->data.data() + in->pos, take);
	in->pos += take;
	src->bytes_read += take;
	// A pipe's end is a read of nothing.
	src->eof = take == 0;
	*got = take;
	return true;
}

bool memory_whole(const data_source* src, list_source* whole)
{
	const memory_input* in = static_cast<const memory_input*>(src->context);
	*whole = list_source_span(src->name, bytes_of(in->data), in->data.size());
	return true;
}

/// A regular file of known size that can be read at any place, or a pipe.
data_source memory_source(memory_input* in, bool regular)
{
	return data_source { "f", regular ? in->data.size() : UINT64_MAX, regular, memory_read,
		memory_read_within, nullptr, regular ? memory_whole : nullptr, in, false, 0, false, true };
}

/// The output in memory. With `holes` it is opened as an output that gets
/// holes, whose writes must start at whole blocks but for the last. Its
/// writes fail from `fail_at` on, as a full disk's do: reported, and the
/// exit status set.
struct memory_output {
	bool holes = false;
	size_t fail_at = SIZE_MAX;
	std::string data;
	bool opened = false;
	size_t writes = 0;
	/// Writes that started inside a block of an output with holes, and
	/// writes asked for after one failed.
	size_t misplaced = 0;
	size_t after_failure = 0;
};

bool memory_open(data_sink* out)
{
	memory_output* o = static_cast<memory_output*>(out->context);
	o->opened = true;
	out->whole_blocks = o->holes;
	return true;
}

bool memory_write(data_sink* out, const uint8_t* data, size_t size)
{
	memory_output* o = static_cast<memory_output*>(out->context);
	o->misplaced += o->holes && o->data.size() % IO_BLOCK_SIZE != 0;
	if (o->writes >= o->fail_at) {
		o->after_failure += o->writes > o->fail_at;
		++o->writes;
		message_error("%s: Write error: %s", "f", strerror(ENOSPC));
		return false;
	}
	++o->writes;
	o->data.append(reinterpret_cast<const char*>(data), size);
	out->written += size;
	return true;
}

data_sink memory_sink(memory_output* out)
{
	return data_sink { memory_open, memory_write, out, false, 0 };
}

class CoderTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		saved_mode_ = opt_mode;
		saved_format_ = opt_format;
		hardware_init();
		status_file_start();
	}
	void TearDown() override
	{
		opt_mode = saved_mode_;
		opt_format = saved_format_;
	}

	/// Codes `input` in `mode`, from a regular file or a pipe, into `out`;
	/// the result of coder_code and what it said on standard error.
	bool code(operation_mode mode, const std::string& input, bool regular, memory_output* out,
			std::string* said = nullptr)
	{
		opt_mode = mode;
		opt_format = mode == MODE_COMPRESS ? FORMAT_QK : FORMAT_AUTO;
		if (mode == MODE_COMPRESS)
			coder_set_compression_settings(settings_);
		memory_input in { input };
		data_source src = memory_source(&in, regular);
		data_sink sink = memory_sink(out);
		::testing::internal::CaptureStderr();
		const bool ok = coder_code(&src, &sink, settings_);
		const std::string err = ::testing::internal::GetCapturedStderr();
		if (said != nullptr)
			*said = err;
		if (ok) {
			EXPECT_EQ(src.bytes_read, input.size());
			EXPECT_EQ(sink.written, out->data.size());
		}
		return ok;
	}

	/// One thread, as without --threads.
	run_settings settings_;

      private:
	operation_mode saved_mode_ = MODE_COMPRESS;
	file_format saved_format_ = FORMAT_AUTO;
};

/// Three blocks, whose bytes are [0, 40000), [40000, 70000) and
/// [70000, 90000).
const std::vector<std::string> parts = { text_data(40000, 1), text_data(30000, 2),
	text_data(20000, 3) };

/// The stream of `parts` with a byte of the data of block `damaged`
/// (counted from 0) changed.
std::string damaged_stream(size_t damaged)
{
	std::string file = make_stream(parts, LZMA_CHECK_CRC64);
	lzma_index* index = liblzma_file_index(file);
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	for (size_t i = 0; i <= damaged; ++i)
		EXPECT_FALSE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK));
	const uint64_t middle = iter.block.compressed_file_offset + iter.block.total_size / 2;
	lzma_index_end(index, nullptr);
	file[middle] = static_cast<char>(file[middle] ^ 0x55);
	return file;
}

} // namespace

// Compressed from a pipe and decompressed again from one whose bytes come
// in odd pieces, with pauses, into an output with holes: liblzma's own
// decoder reads the compressed data, and the loop gives back every byte,
// once and in order, in writes that start at whole blocks.
TEST_F(CoderTest, ARoundTripThroughOddPiecesGivesBackTheData)
{
	const std::string data = text_data(300000, 4) + qktest::random_data(70000, 5) + std::string(40000, '\0');
	memory_output compressed;
	ASSERT_TRUE(code(MODE_COMPRESS, data, false, &compressed));
	EXPECT_TRUE(compressed.opened);
	std::string check;
	ASSERT_TRUE(qk_decompress(compressed.data, &check));
	EXPECT_EQ(check, data);

	memory_output decompressed;
	decompressed.holes = true;
	ASSERT_TRUE(code(MODE_DECOMPRESS, compressed.data, false, &decompressed));
	EXPECT_EQ(decompressed.data, data);
	EXPECT_GT(decompressed.writes, 1u);
	EXPECT_EQ(decompressed.misplaced, 0u);
	EXPECT_EQ(status_file_get(), E_SUCCESS);
}

// A write that fails part of the way fails the file: nothing is written
// after it, and the failure is all that is said.
TEST_F(CoderTest, AFailedWriteFailsTheFile)
{
	const std::string data = text_data(1 << 20, 6);
	const std::string file = qk_compress(data);
	struct row {
		const char* name;
		operation_mode mode;
		std::string input;
		bool regular;
	};
	const row rows[] = {
		{ "compressing a regular file", MODE_COMPRESS, qktest::random_data(600000, 7), true },
		{ "decompressing a regular file", MODE_DECOMPRESS, file, true },
		{ "decompressing a pipe", MODE_DECOMPRESS, file, false },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		status_file_start();
		memory_output out;
		out.fail_at = 1;
		std::string said;
		EXPECT_FALSE(code(r.mode, r.input, r.regular, &out, &said));
		EXPECT_EQ(out.writes, 2u);
		EXPECT_EQ(out.after_failure, 0u);
		EXPECT_EQ(status_file_get(), E_ERROR);
		EXPECT_EQ(said, "qk: f: Write error: No space left on device\n");
	}
}

// A range decoded from the start (a pipe has no index to read it by) that
// meets a damaged block fails, but every byte of the range in the blocks
// that verified before it reaches the sink, also the part of a block of
// the output with holes that was still held back when the decoding
// failed; the damaged block's bytes, which nothing verified, do not.
// Through the index the same file gives the same bytes.
TEST_F(CoderTest, ARangeThatFailsAtADamagedBlockKeepsWhatVerified)
{
	const std::string data = parts[0] + parts[1] + parts[2];
	settings_.range = range_parse("39000-85000");
	for (const bool regular : { false, true }) {
		SCOPED_TRACE(regular ? "through the index" : "decoded from the start");
		status_file_start();
		memory_output out;
		out.holes = true;
		std::string said;
		EXPECT_FALSE(code(MODE_DECOMPRESS, damaged_stream(2), regular, &out, &said));
		EXPECT_EQ(out.data, data.substr(39000, 70000 - 39000));
		EXPECT_EQ(out.misplaced, 0u);
		EXPECT_EQ(status_file_get(), E_ERROR);
		EXPECT_NE(said.find("qk: f: Compressed data is corrupt\n"), std::string::npos) << said;
	}
}
