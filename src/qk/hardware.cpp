#include "qk/hardware.hpp"

#include <cstdio>
#include <lzma.h>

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

} // namespace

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
	if (new_threadlimit == 0) {
		new_threadlimit = portkit_cpucores();
		if (new_threadlimit == 0)
			new_threadlimit = 1;
	}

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
