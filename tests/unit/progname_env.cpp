// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "common/portkit.hpp"

namespace {

// Messages of the modules under test are prefixed with the program name;
// every unit test sees "qk".
class progname_environment : public ::testing::Environment {
      public:
	void SetUp() override
	{
		static char prog[] = "qk";
		static char* argv[] = { prog, nullptr };
		portkit_progname_init(argv);
	}
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new progname_environment);

} // namespace
