// SPDX-License-Identifier: MIT
/// Physical memory, the memory-usage limits handed to liblzma and the
/// thread limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qk/types.hpp"

/// Detects the memory size and sets the defaults: no memory limits, one
/// thread per processor. Called once before the options are parsed.
void hardware_init();

/// Sets the thread limit; 0 means one per processor that this process may
/// run on, within the CPU quota of its control group (1 when unknown).
void hardware_threadlimit_set(uint32_t threadlimit);

/// The thread limit, at least 1.
uint32_t hardware_threadlimit_get();

/// True when the thread limit came from --threads rather than the default.
bool hardware_threadlimit_explicit();

/// The physical memory in bytes (never 0).
uint64_t hardware_physmem();

/// The memory this process may use: the physical memory, or the memory
/// limit of its control group when that is smaller. Never 0.
uint64_t hardware_memory_usable();

/// True when the control group's limit is what hardware_memory_usable gave.
bool hardware_memory_limited_by_cgroup();

/// The processors online, and those that this process may run on and that
/// the CPU quota of its control group leaves it; each at least 1.
uint32_t hardware_cpus_online();
uint32_t hardware_cpus_usable();

// The readers of the control group files, on their text, so that they can
// be tested without one.

/// The path of the control group of `controller` in the text of
/// /proc/self/cgroup (an empty controller: the unified hierarchy's "0::"
/// line). False when there is none.
bool hardware_parse_cgroup_path(std::string_view text, std::string_view controller,
		std::string* path);

/// The processors that a cgroup v2 cpu.max text ("QUOTA PERIOD") allows,
/// rounded up; 0 when it sets no quota ("max") or makes no sense.
uint32_t hardware_parse_cpu_max(std::string_view text);

/// The bytes that a memory.max (v2) or memory.limit_in_bytes (v1) text
/// allows; UINT64_MAX when it sets no limit ("max") or makes no sense.
uint64_t hardware_parse_memory_limit(std::string_view text);

/// Sets the compression and/or decompression limit. With is_percentage,
/// limit is a percentage (1 to 100) of the physical memory; otherwise bytes,
/// 0 meaning no limit.
void hardware_memlimit_set(uint64_t limit, bool set_compress, bool set_decompress,
		bool is_percentage);

/// The limit for `mode`: the compression limit in compress mode, the
/// decompression limit otherwise; UINT64_MAX when there is no limit.
uint64_t hardware_memlimit_get(operation_mode mode);

/// True when the limit for `mode` was set by an option or the environment.
bool hardware_memlimit_explicit(operation_mode mode);

/// Prints the physical memory and both limits (human or --robot form) on
/// standard output and ends the program with status 0.
[[noreturn]] void hardware_memlimit_show();
