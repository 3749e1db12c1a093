// SPDX-License-Identifier: MIT
/// Small helpers that many test files need; header-only, so that the unit
/// tests and the fuzz replays can use them without the runner library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qktest {

/// `a` followed by `b`: an argument list with more arguments.
inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/// Bytes as whole mebibytes, rounded up: how memory amounts appear in messages.
inline uint64_t mib_up(uint64_t n)
{
	return (n + (1 << 20) - 1) >> 20;
}

/// Standard error of an EXPECT_EXIT child, compared whole rather than as a
/// regular expression (the texts are full of regex characters).
inline ::testing::Matcher<const std::string&> stderr_is(const std::string& text)
{
	return ::testing::Matcher<const std::string&>(text);
}

} // namespace qktest
