#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#include "qk/file_io.hpp"

// A block is a hole only when every one of its bytes is zero, wherever the
// first non-zero byte sits.
TEST(FileIo, ZeroBlockTest)
{
	alignas(8) static uint8_t block[IO_BUFFER_SIZE];
	memset(block, 0, sizeof(block));
	EXPECT_TRUE(is_sparse(block));

	for (size_t pos : { size_t(0), size_t(1), size_t(7), size_t(8), size_t(4095),
			     IO_BUFFER_SIZE - 8, IO_BUFFER_SIZE - 1 }) {
		SCOPED_TRACE(pos);
		block[pos] = 0x80;
		EXPECT_FALSE(is_sparse(block));
		block[pos] = 0;
	}
	EXPECT_TRUE(is_sparse(block));
}
