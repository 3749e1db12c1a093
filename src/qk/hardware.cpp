// SPDX-License-Identifier: MIT
#include "qk/hardware.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <lzma.h>
#include <sched.h>
#include <unistd.h>

#include "common/portkit.hpp"
#include "qk/types.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

namespace {

// Used when liblzma cannot tell the size of the physical memory.
constexpr uint64_t total_ram_default = UINT64_C(128) << 20;

uint64_t total_ram = total_ram_default;

// 0 is the stored form of "no limit".
uint64_t memlimit_compress = 0;
uint64_t memlimit_decompress = 0;

uint32_t threadlimit = 1;

// 0 stored as the thread limit: one per usable processor, counted when
// first asked for, so that runs without threads never read the control
// group's files.
constexpr uint32_t threadlimit_per_cpu = 0;

/// What the control group of this process allows, read once when first
/// needed.
struct cgroup_limits {
	bool read;
	uint32_t cpus;   // 0: no quota
	uint64_t memory; // UINT64_MAX: no limit
};

cgroup_limits cgroup = { false, 0, UINT64_MAX };

// Where the hierarchies are mounted: the unified one (cgroup v2) and v1's
// memory controller.
constexpr const char* cgroup_v2_root = "/sys/fs/cgroup";
constexpr const char* cgroup_v1_memory_root = "/sys/fs/cgroup/memory";
constexpr const char* cgroup_v1_cpu_root = "/sys/fs/cgroup/cpu";

// Threads are used only when the user asked for them, so that a run without
// --threads writes exactly what it always did.
bool threadlimit_explicit = false;

// Limits set by the user, even to 0, are the user's to keep; only without
// one may the coder pick a softer bound of its own.
bool memlimit_compress_explicit = false;
bool memlimit_decompress_explicit = false;

void memlimit_show(const char* label, uint64_t value)
{
	if (value == 0 || value == UINT64_MAX)
		printf("%s %s\n", label, _("Disabled"));
	else
		printf("%s %s MiB (%s B)\n", label, uint64_to_str(round_up_to_mib(value), 0),
				uint64_to_str(value, 1));
}

/// Up to 64 KiB of a small system file; empty when it cannot be read.
std::string read_small_file(const std::string& path)
{
	std::string text;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd == -1)
		return text;
	char buf[4096];
	while (text.size() < 65536) {
		const ssize_t n = read(fd, buf, sizeof(buf));
		if (n > 0)
			text.append(buf, static_cast<size_t>(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	close(fd);
	return text;
}

/// A decimal number without sign filling all of `text`; false on anything
/// else or overflow.
bool parse_decimal(std::string_view text, uint64_t* value)
{
	if (text.empty())
		return false;
	uint64_t n = 0;
	for (const char c : text) {
		if (c < '0' || c > '9')
			return false;
		const uint64_t digit = static_cast<uint64_t>(c - '0');
		if (n > (UINT64_MAX - digit) / 10)
			return false;
		n = n * 10 + digit;
	}
	*value = n;
	return true;
}

std::string_view trim_newline(std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
		text.remove_suffix(1);
	return text;
}

/// Calls `take` with the text of `file` and its directory, in the control
/// group directory `root` + `path` and in each directory above it up to
/// `root`: a limit of a group above holds for every group below it.
template <typename F>
void each_cgroup_level(const char* root, std::string path, const char* file, F take)
{
	while (true) {
		const std::string dir = std::string(root) + path;
		const std::string text = read_small_file(dir + "/" + file);
		if (!text.empty())
			take(text, dir);
		const size_t slash = path.rfind('/');
		if (slash == std::string::npos || path.empty())
			break;
		path.resize(slash);
	}
}

/// The strictest limits of all levels count.
void take_cpus(uint32_t cpus)
{
	if (cpus != 0 && (cgroup.cpus == 0 || cpus < cgroup.cpus))
		cgroup.cpus = cpus;
}

void take_memory(uint64_t limit)
{
	if (limit < cgroup.memory)
		cgroup.memory = limit;
}

void cgroup_read()
{
	if (cgroup.read)
		return;
	cgroup.read = true;

	const std::string self = read_small_file("/proc/self/cgroup");
	std::string path;
	if (hardware_parse_cgroup_path(self, "", &path)) {
		each_cgroup_level(cgroup_v2_root, path, "cpu.max",
				[](const std::string& text, const std::string&) {
					take_cpus(hardware_parse_cpu_max(text));
				});
		each_cgroup_level(cgroup_v2_root, path, "memory.max",
				[](const std::string& text, const std::string&) {
					take_memory(hardware_parse_memory_limit(text));
				});
	}
	if (hardware_parse_cgroup_path(self, "cpu", &path)) {
		// v1 keeps the quota and its period in two files of one group
		// (a quota of -1 is none, which the parser refuses).
		each_cgroup_level(cgroup_v1_cpu_root, path, "cpu.cfs_quota_us",
				[](const std::string& quota, const std::string& dir) {
					const std::string period = read_small_file(dir + "/cpu.cfs_period_us");
					take_cpus(hardware_parse_cpu_max(
							std::string(trim_newline(quota)) + " " + period));
				});
	}
	if (hardware_parse_cgroup_path(self, "memory", &path)) {
		each_cgroup_level(cgroup_v1_memory_root, path, "memory.limit_in_bytes",
				[](const std::string& text, const std::string&) {
					take_memory(hardware_parse_memory_limit(text));
				});
	}
}

/// The processors in this process's affinity mask; 0 when it cannot be read.
uint32_t affinity_cpus()
{
	// The mask may need more bits than cpu_set_t has on a large machine.
	for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
		cpu_set_t* set = CPU_ALLOC(cpus);
		if (set == nullptr)
			return 0;
		const size_t size = CPU_ALLOC_SIZE(cpus);
		CPU_ZERO_S(size, set);
		if (sched_getaffinity(0, size, set) == 0) {
			const int count = CPU_COUNT_S(size, set);
			CPU_FREE(set);
			return count > 0 ? static_cast<uint32_t>(count) : 0;
		}
		CPU_FREE(set);
		if (errno != EINVAL)
			return 0;
	}
	return 0;
}

} // namespace

bool hardware_parse_cgroup_path(std::string_view text, std::string_view controller,
		std::string* path)
{
	while (!text.empty()) {
		const size_t end = text.find('\n');
		std::string_view line = text.substr(0, end);
		text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

		// "hierarchy:controllers:path"; the unified hierarchy is 0 with
		// no controllers.
		const size_t first = line.find(':');
		const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
		if (second == std::string_view::npos)
			continue;
		const std::string_view id = line.substr(0, first);
		std::string_view list = line.substr(first + 1, second - first - 1);
		const std::string_view where = line.substr(second + 1);
		if (where.empty() || where[0] != '/')
			continue;

		bool match = false;
		if (controller.empty()) {
			match = id == "0" && list.empty();
		} else {
			while (!match && !list.empty()) {
				const size_t comma = list.find(',');
				match = list.substr(0, comma) == controller;
				list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
			}
		}
		if (match) {
			// The root group is the mount point itself.
			*path = where == "/" ? std::string() : std::string(where);
			return true;
		}
	}
	return false;
}

uint32_t hardware_parse_cpu_max(std::string_view text)
{
	text = trim_newline(text);
	const size_t blank = text.find(' ');
	if (blank == std::string_view::npos)
		return 0;
	uint64_t quota;
	uint64_t period;
	if (!parse_decimal(text.substr(0, blank), &quota)
			|| !parse_decimal(text.substr(blank + 1), &period) || quota == 0 || period == 0)
		return 0;
	const uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
	return cpus > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cpus);
}

uint64_t hardware_parse_memory_limit(std::string_view text)
{
	uint64_t limit;
	if (!parse_decimal(trim_newline(text), &limit) || limit == 0)
		return UINT64_MAX;
	return limit;
}

uint32_t hardware_cpus_online()
{
	const uint32_t n = portkit_cpucores();
	return n != 0 ? n : 1;
}

uint32_t hardware_cpus_usable()
{
	uint32_t n = affinity_cpus();
	if (n == 0)
		n = hardware_cpus_online();
	cgroup_read();
	if (cgroup.cpus != 0 && cgroup.cpus < n)
		n = cgroup.cpus;
	return n;
}

uint64_t hardware_memory_usable()
{
	cgroup_read();
	return cgroup.memory < total_ram ? cgroup.memory : total_ram;
}

bool hardware_memory_limited_by_cgroup()
{
	cgroup_read();
	return cgroup.memory < total_ram;
}

void hardware_init()
{
	total_ram = lzma_physmem();
	if (total_ram == 0)
		total_ram = total_ram_default;

	hardware_memlimit_set(0, true, true, false);
	hardware_threadlimit_set(0);
	threadlimit_explicit = false;
	memlimit_compress_explicit = false;
	memlimit_decompress_explicit = false;
}

void hardware_threadlimit_set(uint32_t new_threadlimit)
{
	threadlimit = new_threadlimit;
	threadlimit_explicit = true;
}

bool hardware_threadlimit_explicit()
{
	return threadlimit_explicit;
}

uint64_t hardware_physmem()
{
	return total_ram;
}

uint32_t hardware_threadlimit_get()
{
	if (threadlimit == threadlimit_per_cpu)
		threadlimit = hardware_cpus_usable();
	return threadlimit;
}

void hardware_memlimit_set(uint64_t limit, bool set_compress, bool set_decompress,
		bool is_percentage)
{
	if (is_percentage) {
		// Exactly limit * total_ram / 100 rounded down, but split so that
		// the product cannot overflow whatever the memory size.
		limit = total_ram / 100 * limit + total_ram % 100 * limit / 100;

		// 0 would mean no limit at all, the opposite of what was asked.
		if (limit == 0)
			limit = 1;
	}

	if (set_compress) {
		memlimit_compress = limit;
		memlimit_compress_explicit = true;
	}

	if (set_decompress) {
		memlimit_decompress = limit;
		memlimit_decompress_explicit = true;
	}
}

bool hardware_memlimit_explicit(operation_mode mode)
{
	return mode == MODE_COMPRESS ? memlimit_compress_explicit : memlimit_decompress_explicit;
}

uint64_t hardware_memlimit_get(operation_mode mode)
{
	const uint64_t limit = mode == MODE_COMPRESS ? memlimit_compress : memlimit_decompress;

	// liblzma has no "no limit" value of its own; the largest one means it.
	return limit == 0 ? UINT64_MAX : limit;
}

void hardware_memlimit_show()
{
	if (opt_robot) {
		printf("%llu\t%llu\t%llu\n", static_cast<unsigned long long>(total_ram),
				static_cast<unsigned long long>(memlimit_compress),
				static_cast<unsigned long long>(memlimit_decompress));
	} else {
		// The labels are padded to one width so that the values line up;
		// translations are expected to keep them aligned.
		memlimit_show(_("Total amount of physical memory (RAM): "), total_ram);
		memlimit_show(_("Memory usage limit for compression:    "), memlimit_compress);
		memlimit_show(_("Memory usage limit for decompression:  "), memlimit_decompress);
	}

	portkit_exit(0, 1, message_verbosity_get() != V_SILENT);
}
