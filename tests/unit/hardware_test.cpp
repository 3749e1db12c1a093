// SPDX-License-Identifier: MIT
#include "qk/hardware.hpp"

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <utility>
#include <lzma.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helpers.hpp"

#include "common/portkit.hpp"
#include "qk/args.hpp"
#include "qk/message.hpp"

namespace {

// Checks how the hardware module keeps memory and thread limits, prints them, and parses cgroup
// text. The fake memory size reaches the module through the replaced lzma_physmem(), which the
// tests feed by setting the two variables and then running hardware_init(). That call also drops
// earlier limits, so a test changes the memory size first and sets limits afterwards. The limits,
// opt_robot and the fake size are process-wide state, which the fixture sets before each of its
// tests and puts back after it. The printing function ends the process, so its tests run it in a
// child and compare exit status and text.
bool fake_physmem_set = false;
uint64_t fake_physmem = 0;

} // namespace

// Takes the place of liblzma's function in this test binary so that the
// memory size is under the tests' control; while no test has set a size it
// answers with the library's own value.
extern "C" uint64_t lzma_physmem(void) noexcept
{
	if (fake_physmem_set)
		return fake_physmem;

	using physmem_fn = uint64_t (*)();
	// RTLD_NEXT looks the name up in the libraries loaded after this binary; a plain call would
	// come back to this function and recurse without end. The lookup is done once and its result
	// kept; if the library has no such symbol, the answer is 0.
	static const physmem_fn real = reinterpret_cast<physmem_fn>(dlsym(RTLD_NEXT, "lzma_physmem"));
	return real != nullptr ? real() : 0;
}

namespace {

using qktest::stderr_is;

// Sends standard output where the death test looks, standard error, so that
// the printed text can be compared whole.
void stdout_to_stderr()
{
	// Text still buffered must go to the old standard output first, or it would appear in the text
	// being compared.
	fflush(stdout);
	dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Starts the module on a machine with `ram` bytes of memory.
void init_with_physmem(uint64_t ram)
{
	// Both values have to be in place before hardware_init() runs, since a size set later would
	// not be seen until the next start of the module.
	fake_physmem_set = true;
	fake_physmem = ram;
	hardware_init();
}

// Worked out during static initialisation, before a test can narrow the affinity mask. sysconf()
// returns -1 on failure, which becomes 1 here.
const uint32_t cores_online = [] {
	const long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n >= 1 ? static_cast<uint32_t>(n) : 1U;
}();

// Gives each test 4 GiB of memory, human-readable output and no limits. The cgroup tests do
// without it because they pass text to parsers and read no module state.
class HardwareTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// Static storage keeps the name valid after SetUp() returns; error messages start with it,
		// as in "qk: Writing to standard output failed".
		static char name[] = "qk";
		static char* argv[] = { name, nullptr };
		portkit_progname_init(argv);
		opt_robot = false;
		// 4 << 30 is 4294967296 bytes, the 4096 MiB found in the expected reports.
		init_with_physmem(UINT64_C(4) << 30);
	}

	// Other tests of the binary expect the real machine and the start-up
	// defaults.
	void TearDown() override
	{
		opt_robot = false;
		// Cleared before hardware_init(), so that the module starts again with the library's own
		// answer.
		fake_physmem_set = false;
		hardware_init();
	}
};

TEST_F(HardwareTest, InitSetsNoLimitsAndOneThreadPerProcessor)
{
	// Values unlike the defaults go in first; otherwise the checks would pass even if
	// hardware_init() reset nothing.
	hardware_memlimit_set(5, true, true, false);
	hardware_threadlimit_set(3);
	hardware_init();

	for (operation_mode mode : { MODE_COMPRESS, MODE_DECOMPRESS, MODE_TEST, MODE_LIST }) {
		SCOPED_TRACE(mode);
		EXPECT_EQ(hardware_memlimit_get(mode), UINT64_MAX);
	}
	EXPECT_EQ(hardware_threadlimit_get(), hardware_cpus_usable());
	EXPECT_FALSE(hardware_memlimit_explicit(MODE_COMPRESS));
	EXPECT_FALSE(hardware_memlimit_explicit(MODE_DECOMPRESS));
}

// A limit of 0 set by the user is still the user's: no bound of the coder's
// replaces it.
TEST_F(HardwareTest, LimitsSetByTheUserAreMarkedPerMode)
{
	hardware_memlimit_set(0, true, false, false);
	EXPECT_TRUE(hardware_memlimit_explicit(MODE_COMPRESS));
	EXPECT_FALSE(hardware_memlimit_explicit(MODE_DECOMPRESS));
	EXPECT_FALSE(hardware_memlimit_explicit(MODE_TEST));
	// The last argument makes the value a percentage, so this is half of the memory. MODE_LIST
	// counts as set by the user although just the decompression flag is given.
	hardware_memlimit_set(50, false, true, true);
	EXPECT_TRUE(hardware_memlimit_explicit(MODE_DECOMPRESS));
	EXPECT_TRUE(hardware_memlimit_explicit(MODE_LIST));
}

TEST_F(HardwareTest, ThreadLimit)
{
	hardware_threadlimit_set(7);
	EXPECT_EQ(hardware_threadlimit_get(), 7U);
	// The largest value comes back as it is, with no cap at the processor count.
	hardware_threadlimit_set(UINT32_MAX);
	EXPECT_EQ(hardware_threadlimit_get(), UINT32_MAX);

	hardware_threadlimit_set(0);
	EXPECT_EQ(hardware_threadlimit_get(), hardware_cpus_usable());
	// Not an equality: the process may already be confined to fewer processors than are online.
	EXPECT_LE(hardware_cpus_usable(), cores_online);
	EXPECT_EQ(hardware_cpus_online(), cores_online);
}

// -T0 counts the processors the process may run on, not those online.
TEST_F(HardwareTest, ZeroThreadsFollowTheAffinityMask)
{
	cpu_set_t saved;
	ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
	int first = 0;
	// Ends without a bounds check because a successful sched_getaffinity() reports at least one
	// processor. With a mask of processors 2 and 3, first becomes 2.
	while (!CPU_ISSET(first, &saved))
		++first;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(first, &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

	hardware_threadlimit_set(0);
	EXPECT_EQ(hardware_threadlimit_get(), 1U);
	EXPECT_EQ(hardware_cpus_usable(), 1U);
	EXPECT_EQ(hardware_cpus_online(), cores_online);

	// The checks above are EXPECT, which let the test continue, so the old mask returns even after
	// a failed one. Later tests run on this same thread and would otherwise stay on one processor.
	ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

TEST(HardwareCgroup, ProcSelfCgroupLines)
{
	const std::string hybrid = "12:cpu,cpuacct:/user.slice/app\n"
				   "4:memory:/user.slice\n"
				   "1:name=systemd:/user.slice/s\n"
				   "0::/user.slice/s\n";
	struct path_case {
		std::string text;
		const char* controller;
		const char* path; // null: not found
	};
	// An empty controller asks for the "0::" line. A name must match one whole entry of the comma
	// list, so both cpu and cpuacct find the 12: line. The root "/" comes back as an empty path,
	// the final newline may be absent, and "3:memory", which lacks its second colon, is passed
	// over.
	const path_case cases[] = {
		{ hybrid, "", "/user.slice/s" },
		{ hybrid, "cpu", "/user.slice/app" },
		{ hybrid, "cpuacct", "/user.slice/app" },
		{ hybrid, "memory", "/user.slice" },
		{ hybrid, "pids", nullptr },
		{ "0::/\n", "", "" },
		{ "0::/\n", "memory", nullptr },
		{ "0::/a/b", "", "/a/b" },
		{ "", "", nullptr },
		{ "garbage\n3:memory\n", "memory", nullptr },
		// A v1 line of no controllers is not the unified hierarchy.
		{ "5::/x\n", "", nullptr },
	};
	for (const path_case& c : cases) {
		SCOPED_TRACE(c.text + " / " + c.controller);
		// The marker shows that a failed search leaves the caller's string untouched.
		std::string path = "unchanged";
		const bool found = hardware_parse_cgroup_path(c.text, c.controller, &path);
		EXPECT_EQ(found, c.path != nullptr);
		EXPECT_EQ(path, c.path != nullptr ? c.path : "unchanged");
	}
}

TEST(HardwareCgroup, CpuQuotaIsRoundedUp)
{
	// Each text is a quota and a period, and the result is their quotient rounded up: 150000 /
	// 100000 is 1.5 and gives 2, 50000 / 100000 gives 1. 0 stands for no usable quota, which
	// covers "max", a zero on either side, a missing period and a negative number. A quotient too
	// large for 32 bits is capped at UINT32_MAX, while a number that does not fit 64 bits gives 0.
	const std::pair<const char*, uint32_t> cases[] = {
		{ "max 100000\n", 0 },
		{ "200000 100000\n", 2 },
		{ "150000 100000\n", 2 },
		{ "50000 100000\n", 1 },
		{ "100001 100000", 2 },
		{ "1 1000000", 1 },
		{ "0 100000", 0 },
		{ "100000 0", 0 },
		{ "100000", 0 },
		{ "", 0 },
		{ "-1 100000", 0 },
		{ "18446744073709551615 1", UINT32_MAX },
		{ "99999999999999999999 1", 0 },
	};
	for (const auto& [text, cpus] : cases) {
		SCOPED_TRACE(text);
		EXPECT_EQ(hardware_parse_cpu_max(text), cpus);
	}
}

TEST(HardwareCgroup, MemoryLimit)
{
	// UINT64_MAX means no limit. It is also the answer for 0, for empty text and for "12k", where
	// trailing text voids the whole number instead of leaving 12.
	const std::pair<const char*, uint64_t> cases[] = {
		{ "max\n", UINT64_MAX },
		{ "2147483648\n", UINT64_C(2147483648) },
		{ "9223372036854771712\n", UINT64_C(9223372036854771712) },
		{ "0\n", UINT64_MAX },
		{ "", UINT64_MAX },
		{ "12k", UINT64_MAX },
	};
	for (const auto& [text, limit] : cases) {
		SCOPED_TRACE(text);
		EXPECT_EQ(hardware_parse_memory_limit(text), limit);
	}
}

TEST_F(HardwareTest, EachModeGetsItsOwnLimit)
{
	hardware_memlimit_set(12345, true, false, false);
	EXPECT_EQ(hardware_memlimit_get(MODE_COMPRESS), 12345U);
	EXPECT_EQ(hardware_memlimit_get(MODE_DECOMPRESS), UINT64_MAX);

	// The decompression flag also governs testing and listing, and must leave the compression
	// limit of the previous call alone.
	hardware_memlimit_set(678, false, true, false);
	EXPECT_EQ(hardware_memlimit_get(MODE_COMPRESS), 12345U);
	for (operation_mode mode : { MODE_DECOMPRESS, MODE_TEST, MODE_LIST }) {
		SCOPED_TRACE(mode);
		EXPECT_EQ(hardware_memlimit_get(mode), 678U);
	}

	hardware_memlimit_set(1, true, true, false);
	EXPECT_EQ(hardware_memlimit_get(MODE_COMPRESS), 1U);
	EXPECT_EQ(hardware_memlimit_get(MODE_LIST), 1U);

	// 0 is no limit, which liblzma receives as the largest value.
	hardware_memlimit_set(0, true, true, false);
	EXPECT_EQ(hardware_memlimit_get(MODE_COMPRESS), UINT64_MAX);
	EXPECT_EQ(hardware_memlimit_get(MODE_DECOMPRESS), UINT64_MAX);
}

TEST_F(HardwareTest, PercentageOfThePhysicalMemoryRoundsDown)
{
	// 33% of 1000000007 is 330000002.31 and gives 330000002; 50% of 199 is 99.5 and gives 99.
	const struct {
		uint64_t ram;
		uint64_t percent;
		uint64_t expected;
	} rows[] = {
		{ 1000000007, 33, 330000002 },
		{ 1000000007, 1, 10000000 },
		{ 1000000007, 100, 1000000007 },
		{ 199, 50, 99 },
		// Rounding down to 0 must not turn the limit into no limit.
		{ 99, 1, 1 },
		// Memory sizes whose product with the percentage exceeds 64 bits.
		{ UINT64_MAX - 5, 50, UINT64_C(9223372036854775805) },
		{ UINT64_MAX, 99, UINT64_C(18262276632972456098) },
		{ UINT64_MAX, 100, UINT64_MAX },
	};

	for (const auto& r : rows) {
		SCOPED_TRACE(std::to_string(r.percent) + "% of " + std::to_string(r.ram));
		// Has to come before the limit is set, because hardware_init() would discard it.
		init_with_physmem(r.ram);
		hardware_memlimit_set(r.percent, false, true, true);
		EXPECT_EQ(hardware_memlimit_get(MODE_DECOMPRESS), r.expected);
		EXPECT_EQ(hardware_memlimit_get(MODE_COMPRESS), UINT64_MAX);
	}
}

TEST_F(HardwareTest, InfoMemoryHumanForm)
{
	// MiB figures round up: 1 byte shows as 1 MiB and 1048577 bytes as 2 MiB. Both 0 and
	// UINT64_MAX read "Disabled", so UINT64_MAX - 1 is the largest limit shown as a number;
	// rounding it up by first adding 1048575 would overflow 64 bits.
	const struct {
		uint64_t compress;
		uint64_t decompress;
		const char* lines;
	} rows[] = {
		{ 0, 0,
				"Memory usage limit for compression:     Disabled\n"
				"Memory usage limit for decompression:   Disabled\n" },
		{ 1, UINT64_MAX,
				"Memory usage limit for compression:     1 MiB (1 B)\n"
				"Memory usage limit for decompression:   Disabled\n" },
		{ 1048576, 1048577,
				"Memory usage limit for compression:     1 MiB (1048576 B)\n"
				"Memory usage limit for decompression:   2 MiB (1048577 B)\n" },
		{ UINT64_C(1) << 31, UINT64_MAX - 1,
				"Memory usage limit for compression:     2048 MiB (2147483648 B)\n"
				"Memory usage limit for decompression:   17592186044416 MiB "
				"(18446744073709551614 B)\n" },
	};

	for (const auto& r : rows) {
		SCOPED_TRACE(r.lines);
		hardware_memlimit_set(r.compress, true, false, false);
		hardware_memlimit_set(r.decompress, false, true, false);
		// The redirection happens in the child process, so the test's own standard output stays as
		// it was.
		EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
				::testing::ExitedWithCode(0),
				stderr_is(std::string("Total amount of physical memory (RAM):  4096 MiB "
						      "(4294967296 B)\n")
						+ r.lines));
	}
}

TEST_F(HardwareTest, InfoMemoryShowsAPercentageInBytesAndUnknownMemoryAs128Mib)
{
	hardware_memlimit_set(50, true, false, true);
	EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
			::testing::ExitedWithCode(0),
			stderr_is("Total amount of physical memory (RAM):  4096 MiB (4294967296 B)\n"
				  "Memory usage limit for compression:     2048 MiB (2147483648 B)\n"
				  "Memory usage limit for decompression:   Disabled\n"));

	// 1000000007 / 1048576 is about 953.7 and shows as 954 MiB; the limit of 330000002 bytes is
	// about 314.7 and shows as 315 MiB.
	init_with_physmem(1000000007);
	hardware_memlimit_set(33, false, true, true);
	EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
			::testing::ExitedWithCode(0),
			stderr_is("Total amount of physical memory (RAM):  954 MiB (1000000007 B)\n"
				  "Memory usage limit for compression:     Disabled\n"
				  "Memory usage limit for decompression:   315 MiB (330000002 B)\n"));

	// The restart also removes the 33% limit, hence "Disabled" on both lines.
	init_with_physmem(0);
	EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
			::testing::ExitedWithCode(0),
			stderr_is("Total amount of physical memory (RAM):  128 MiB (134217728 B)\n"
				  "Memory usage limit for compression:     Disabled\n"
				  "Memory usage limit for decompression:   Disabled\n"));
}

TEST_F(HardwareTest, InfoMemoryRobotFormShowsTheStoredValues)
{
	opt_robot = true;

	// The fields are memory, compression limit and decompression limit, separated by tabs. An
	// unset limit prints as 0 here, although hardware_memlimit_get() returns UINT64_MAX for it.
	EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
			::testing::ExitedWithCode(0), stderr_is("4294967296\t0\t0\n"));

	hardware_memlimit_set(1048577, true, false, false);
	hardware_memlimit_set(UINT64_MAX, false, true, false);
	EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
			::testing::ExitedWithCode(0),
			stderr_is("4294967296\t1048577\t18446744073709551615\n"));

	init_with_physmem(0);
	EXPECT_EXIT({ stdout_to_stderr(); hardware_memlimit_show(); },
			::testing::ExitedWithCode(0), stderr_is("134217728\t0\t0\n"));
}

TEST_F(HardwareTest, InfoMemoryReportsAFailedWriteUnlessSilent)
{
	// Writes to /dev/full fail with "no space left". This first open just finds out whether the
	// system has the device.
	const int full = open("/dev/full", O_WRONLY);
	if (full == -1)
		GTEST_SKIP() << "no /dev/full";
	close(full);

	auto show_into_full_device = [](bool silent) {
		// Flushed before the descriptor is replaced, so that earlier output does not go to the
		// full device.
		fflush(stdout);
		const int fd = open("/dev/full", O_WRONLY);
		dup2(fd, STDOUT_FILENO);
		if (silent) {
			// Lowers the verbosity step by step, so the loop works from whatever level is current.
			while (message_verbosity_get() != V_SILENT)
				message_verbosity_decrease();
		}
		hardware_memlimit_show();
	};

	EXPECT_EXIT(show_into_full_device(false), ::testing::ExitedWithCode(1),
			stderr_is("qk: Writing to standard output failed: No space left on device\n"));
	// Silence removes the message but not the failure: the exit status is still 1.
	EXPECT_EXIT(show_into_full_device(true), ::testing::ExitedWithCode(1), stderr_is(""));
}

} // namespace
