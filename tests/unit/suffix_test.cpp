// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "common/portkit.hpp"
#include "qk/coder.hpp"
#include "qk/message.hpp"
#include "qk/suffix.hpp"

namespace {

// Runs a table of source names through suffix_get_dest_name and suffix_walk_accepts and compares
// the destination, the skip message or the verdict with the expected one. Mode and format reach
// that code through the globals opt_mode and opt_format, so they must be assigned before each
// call, and the fixture puts them back afterwards. A custom suffix cannot be undone within a
// process, so those cases, and the ones that end the program, run in a child.
struct suffix_case {
	operation_mode mode;
	file_format format;
	const char* custom; // --suffix, or null
	const char* src;
	const char* dest; // null: the file is skipped
};

// Turns a null result into "(skipped)", so that one string comparison covers both outcomes. The
// name is copied into a std::string before the buffer is freed; free does nothing for the null of
// a skipped file.
std::string dest_of(const suffix_case& c)
{
	opt_mode = c.mode;
	opt_format = c.format;
	char* dest = suffix_get_dest_name(c.src);
	std::string result = dest == nullptr ? "(skipped)" : dest;
	free(dest);
	return result;
}

// The suffix rules read the mode and format globals; each test sets them and
// leaves them as it found them for the tests that follow.
class Suffix : public ::testing::Test {
      protected:
	void SetUp() override
	{
		saved_mode_ = opt_mode;
		saved_format_ = opt_format;
	}
	void TearDown() override
	{
		opt_mode = saved_mode_;
		opt_format = saved_format_;
	}

      private:
	operation_mode saved_mode_ = MODE_COMPRESS;
	file_format saved_format_ = FORMAT_AUTO;
};

} // namespace

// suffix_set keeps its value for the rest of the process, so each case with
// a custom suffix runs in a child process of its own.
TEST_F(Suffix, DestinationNames)
{
	// Compression refuses only suffixes of the chosen format: x.tlz becomes x.tlz.qk for FORMAT_QK
	// but is skipped for FORMAT_LZMA. Decompression turns .tqk and .tlz into .tar, matches case
	// exactly, and needs a name before the suffix, so dir/.qk is skipped. A custom suffix adds to
	// the built-in ones, except with FORMAT_RAW, where it is the only one that counts.
	const suffix_case cases[] = {
		{ MODE_COMPRESS, FORMAT_QK, nullptr, "notes", "notes.qk" },
		{ MODE_COMPRESS, FORMAT_LZMA, nullptr, "notes", "notes.lzma" },
		{ MODE_COMPRESS, FORMAT_QK, ".z", "notes", "notes.z" },
		{ MODE_COMPRESS, FORMAT_QK, nullptr, "x.tqk", nullptr },
		{ MODE_COMPRESS, FORMAT_QK, nullptr, "x.qk", nullptr },
		{ MODE_COMPRESS, FORMAT_QK, nullptr, "x.tlz", "x.tlz.qk" },
		{ MODE_COMPRESS, FORMAT_LZMA, nullptr, "x.tlz", nullptr },
		{ MODE_COMPRESS, FORMAT_LZMA, nullptr, "x.qk", "x.qk.lzma" },
		{ MODE_COMPRESS, FORMAT_QK, ".z", "x.z", nullptr },
		{ MODE_COMPRESS, FORMAT_QK, ".z", "x.qk", nullptr },
		{ MODE_COMPRESS, FORMAT_RAW, nullptr, "f", nullptr },
		{ MODE_COMPRESS, FORMAT_RAW, ".raw", "f", "f.raw" },
		{ MODE_COMPRESS, FORMAT_QK, nullptr, ".qk", ".qk.qk" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "backup.tqk", "backup.tar" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "backup.tlz", "backup.tar" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "a.b.qk", "a.b" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "a.lzma", "a" },
		{ MODE_DECOMPRESS, FORMAT_QK, nullptr, "a.lzma", "a" },
		{ MODE_DECOMPRESS, FORMAT_LZMA, nullptr, "a.qk", "a" },
		{ MODE_TEST, FORMAT_AUTO, nullptr, "dir/a.qk", "dir/a" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, ".qk", nullptr },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "dir/.qk", nullptr },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "A.QK", nullptr },
		{ MODE_DECOMPRESS, FORMAT_AUTO, nullptr, "plain", nullptr },
		{ MODE_DECOMPRESS, FORMAT_AUTO, ".z", "data.z", "data" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, ".z", "data.qk", "data" },
		{ MODE_DECOMPRESS, FORMAT_RAW, ".raw", "f.raw", "f" },
		{ MODE_DECOMPRESS, FORMAT_RAW, ".raw", "f.qk", nullptr },
		{ MODE_DECOMPRESS, FORMAT_RAW, nullptr, "f.qk", nullptr },
	};

	for (const suffix_case& c : cases) {
		SCOPED_TRACE(std::string(c.src) + " custom=" + (c.custom ? c.custom : "none"));
		const std::string expected = c.dest == nullptr ? "(skipped)" : c.dest;
		// Without a custom suffix nothing outlasts the case except the two globals, so it can run
		// right here and show both strings on a mismatch.
		if (c.custom == nullptr) {
			EXPECT_EQ(dest_of(c), expected);
			continue;
		}
		// The exit code carries the verdict out of the child.
		EXPECT_EXIT(
				{
					suffix_set(c.custom);
					std::exit(dest_of(c) == expected ? 0 : 3);
				},
				::testing::ExitedWithCode(0), "");
	}
}

// None of these cases sets a custom suffix, and this process must not have one: the two FORMAT_RAW
// rows expect the complaint that --suffix is required.
TEST_F(Suffix, MessagesWhenSkipping)
{
	struct message_case {
		operation_mode mode;
		file_format format;
		const char* src;
		const char* message;
	};
	const message_case cases[] = {
		{ MODE_COMPRESS, FORMAT_QK, "x.tqk", "qk: x.tqk: File already has `.tqk' suffix, skipping\n" },
		{ MODE_DECOMPRESS, FORMAT_AUTO, "dir/.qk", "qk: dir/.qk: Filename has an unknown suffix, skipping\n" },
		{ MODE_COMPRESS, FORMAT_RAW, "f",
				"qk: f: With --format=raw, --suffix=.SUF is required unless writing to stdout\n" },
		{ MODE_DECOMPRESS, FORMAT_RAW, "f.qk",
				"qk: f.qk: With --format=raw, --suffix=.SUF is required unless writing to stdout\n" },
	};
	for (const message_case& c : cases) {
		SCOPED_TRACE(c.src);
		opt_mode = c.mode;
		opt_format = c.format;
		// Capturing starts just before the call and ends when the text is read, so each comparison
		// sees the output of one call only.
		testing::internal::CaptureStderr();
		char* dest = suffix_get_dest_name(c.src);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
		EXPECT_EQ(dest, nullptr);
	}
}

// A walk passes by, naming them only at -v, the files that the mode would
// skip for their names; a list passes by everything but .qk files.
TEST_F(Suffix, WalksPassByNamesQuietly)
{
	struct walk_case {
		operation_mode mode;
		file_format format;
		const char* src;
		bool accepted;
	};
	// Acceptance looks at the name alone. With FORMAT_RAW and no custom suffix both d/notes and
	// d/notes.qk pass the walk, although suffix_get_dest_name yields no destination for such
	// files.
	const walk_case cases[] = {
		{ MODE_COMPRESS, FORMAT_QK, "d/notes", true },
		{ MODE_COMPRESS, FORMAT_QK, "d/notes.qk", false },
		{ MODE_COMPRESS, FORMAT_QK, "d/notes.tqk", false },
		{ MODE_COMPRESS, FORMAT_QK, "d/notes.lzma", true },
		{ MODE_COMPRESS, FORMAT_LZMA, "d/notes.tlz", false },
		{ MODE_COMPRESS, FORMAT_RAW, "d/notes", true },
		{ MODE_DECOMPRESS, FORMAT_AUTO, "d/notes", false },
		{ MODE_DECOMPRESS, FORMAT_AUTO, "d/notes.lzma", true },
		{ MODE_DECOMPRESS, FORMAT_AUTO, "d/.qk", false },
		{ MODE_DECOMPRESS, FORMAT_RAW, "d/notes.qk", true },
		{ MODE_TEST, FORMAT_AUTO, "d/notes", false },
		{ MODE_TEST, FORMAT_AUTO, "d/notes.tqk", true },
		{ MODE_LIST, FORMAT_AUTO, "d/notes.qk", true },
		{ MODE_LIST, FORMAT_AUTO, "d/notes.lzma", false },
		{ MODE_LIST, FORMAT_AUTO, "d/notes", false },
	};
	for (const walk_case& c : cases) {
		SCOPED_TRACE(c.src);
		opt_mode = c.mode;
		opt_format = c.format;
		testing::internal::CaptureStderr();
		EXPECT_EQ(suffix_walk_accepts(c.src), c.accepted);
		// Below -v nothing is said.
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	}

	// One step up in verbosity makes the same refusals print their reason. The fixture does not
	// save the verbosity, so the decrease at the end has to balance this call; the checks between
	// are EXPECT ones, which do not leave the test early.
	message_verbosity_increase();
	opt_mode = MODE_COMPRESS;
	opt_format = FORMAT_QK;
	testing::internal::CaptureStderr();
	EXPECT_FALSE(suffix_walk_accepts("d/x.qk"));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: d/x.qk: File already has `.qk' suffix, skipping\n");
	opt_mode = MODE_DECOMPRESS;
	testing::internal::CaptureStderr();
	EXPECT_FALSE(suffix_walk_accepts("d/x"));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: d/x: Filename has an unknown suffix, skipping\n");
	message_verbosity_decrease();
}

// suffix_set ends the process with status 1, hence the child processes. The patterns are anchored
// at both ends so that extra output fails too, and an empty suffix leaves nothing between the two
// colons.
TEST_F(Suffix, InvalidCustomSuffixIsFatal)
{
	EXPECT_EXIT(suffix_set(""), ::testing::ExitedWithCode(1), "^qk: : Invalid filename suffix\n$");
	EXPECT_EXIT(suffix_set("a/b"), ::testing::ExitedWithCode(1), "^qk: a/b: Invalid filename suffix\n$");
}
