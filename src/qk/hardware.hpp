/// Physical memory, the memory-usage limits handed to liblzma and the
/// thread limit.
#pragma once

#include <cstdint>

#include "qk/types.hpp"

/// Detects the memory size and sets the defaults: no memory limits, one
/// thread per processor. Called once before the options are parsed.
void hardware_init();

/// Sets the thread limit; 0 means one per processor online (1 when unknown).
void hardware_threadlimit_set(uint32_t threadlimit);

/// The thread limit, at least 1.
uint32_t hardware_threadlimit_get();

/// True when the thread limit came from --threads rather than the default.
bool hardware_threadlimit_explicit();

/// The physical memory in bytes (never 0).
uint64_t hardware_physmem();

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
