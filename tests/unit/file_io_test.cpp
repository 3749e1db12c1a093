// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "qk/file_io.hpp"

// A block is a hole only when every one of its bytes is zero, wherever the
// first non-zero byte sits.
TEST(FileIo, ZeroBlockTest)
{
	alignas(8) static uint8_t block[IO_BLOCK_SIZE];
	memset(block, 0, sizeof(block));
	EXPECT_TRUE(is_sparse(block));

	for (size_t pos : { size_t(0), size_t(1), size_t(7), size_t(8), size_t(4095),
			     IO_BLOCK_SIZE - 8, IO_BLOCK_SIZE - 1 }) {
		SCOPED_TRACE(pos);
		block[pos] = 0x80;
		EXPECT_FALSE(is_sparse(block));
		block[pos] = 0;
	}
	EXPECT_TRUE(is_sparse(block));
}

namespace {

struct sparse_file {
	char path[64] = "/tmp/qk-sparse-XXXXXX";
	io_pair pair = {};

	sparse_file()
	{
		pair.dest_fd = mkstemp(path);
		pair.dest_name = path;
		pair.dest_try_sparse = true;
	}
	~sparse_file()
	{
		close(pair.dest_fd);
		unlink(path);
	}
	std::string contents() const
	{
		std::string s;
		char buf[4096];
		const int fd = open(path, O_RDONLY);
		for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
			s.append(buf, static_cast<size_t>(n));
		close(fd);
		return s;
	}
};

} // namespace

// One large write decides holes block by block, exactly as writes of one
// block each would, and writes each run of data at once.
TEST(FileIo, LargeWritesMakeTheSameHolesAsBlockWrites)
{
	const std::string data(IO_BLOCK_SIZE, 'd');
	const std::string zero(IO_BLOCK_SIZE, '\0');
	const std::string tail(100, '\0');
	const std::string buffer = data + zero + zero + data + data + zero + tail;

	sparse_file f;
	ASSERT_NE(f.pair.dest_fd, -1);
	ASSERT_TRUE(io_write(&f.pair, buffer.data(), buffer.size()));
	EXPECT_EQ(f.pair.dest_pending_sparse, 0);
	EXPECT_EQ(f.contents(), buffer);
	struct stat st;
	ASSERT_EQ(fstat(f.pair.dest_fd, &st), 0);
	EXPECT_EQ(st.st_size, static_cast<off_t>(buffer.size()));

	// Zero blocks at the end stay owed until more data comes.
	sparse_file g;
	const std::string ends_in_holes = data + zero + zero;
	ASSERT_TRUE(io_write(&g.pair, ends_in_holes.data(), ends_in_holes.size()));
	EXPECT_EQ(g.pair.dest_pending_sparse, static_cast<off_t>(2 * IO_BLOCK_SIZE));
	EXPECT_EQ(g.contents(), data);
	ASSERT_TRUE(io_write(&g.pair, tail.data(), 0));
	EXPECT_EQ(g.pair.dest_pending_sparse, static_cast<off_t>(2 * IO_BLOCK_SIZE));
	ASSERT_TRUE(io_write(&g.pair, "x", 1));
	EXPECT_EQ(g.contents(), ends_in_holes + "x");
}
