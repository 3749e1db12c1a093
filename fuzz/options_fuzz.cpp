// SPDX-License-Identifier: MIT
// Filter option strings: any text either becomes options that liblzma accepts
// and that survive being printed and parsed again, or is refused with a fatal
// message. The first byte picks the parser, the rest is the text.
//
// A fatal message ends the real program with its allocations still held;
// here the run goes on, so the target is linked with realloc and free
// wrapped (-Wl,--wrap=realloc,--wrap=free) and releases what a refused text
// left behind. Whatever an accepted text leaves is a leak and fails the run.

#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "qk/message.hpp"
#include "qk/options.hpp"

extern "C" void* __real_realloc(void* ptr, size_t size);
extern "C" void __real_free(void* ptr);

namespace {

// The blocks that the code under test holds during one input.
bool tracking = false;
void* live[64];
size_t live_count = 0;

void forget(void* ptr)
{
	for (size_t i = 0; i < live_count; ++i) {
		if (live[i] == ptr) {
			live[i] = live[--live_count];
			return;
		}
	}
}

/// The target's own free: a call of free by name would let the compiler
/// assume that it leaves `live` alone.
void release(void* ptr)
{
	forget(ptr);
	__real_free(ptr);
}

} // namespace

extern "C" void* __wrap_realloc(void* ptr, size_t size)
{
	void* result = __real_realloc(ptr, size);
	if (tracking && result != nullptr) {
		if (ptr != nullptr)
			forget(ptr);
		fuzz_require(live_count < sizeof(live) / sizeof(live[0]), "too many blocks held");
		live[live_count++] = result;
	}
	return result;
}

extern "C" void __wrap_free(void* ptr)
{
	if (tracking && ptr != nullptr)
		forget(ptr);
	__real_free(ptr);
}

namespace {

bool same_lzma(const lzma_options_lzma& a, const lzma_options_lzma& b)
{
	return a.dict_size == b.dict_size && a.lc == b.lc && a.lp == b.lp && a.pb == b.pb
			&& a.mode == b.mode && a.nice_len == b.nice_len && a.mf == b.mf
			&& a.depth == b.depth;
}

void check_lzma(lzma_options_lzma* opt)
{
	for (lzma_vli id : { LZMA_FILTER_LZMA1, LZMA_FILTER_LZMA2 }) {
		const lzma_filter chain[] = { { id, opt }, { LZMA_VLI_UNKNOWN, nullptr } };
		fuzz_require(lzma_raw_encoder_memusage(chain) != UINT64_MAX,
				"accepted LZMA options that liblzma refuses");

		// The full text form of the chain, parsed again, is the same record.
		char text[512];
		message_filters_to_str(text, chain, true);
		const char* eq = strchr(text, '=');
		fuzz_require(eq != nullptr, "no options in the chain text");
		lzma_options_lzma* again = options_lzma(eq + 1);
		fuzz_require(same_lzma(*opt, *again), "the printed options parse to other options");
		release(again);
	}
	release(opt);
}

/// A chain of `id` with `opt`, ended by LZMA2 since a chain must end in it.
bool accepted_before_lzma2(lzma_vli id, void* opt)
{
	lzma_options_lzma lzma;
	lzma_lzma_preset(&lzma, 0);
	const lzma_filter chain[] = { { id, opt }, { LZMA_FILTER_LZMA2, &lzma },
		{ LZMA_VLI_UNKNOWN, nullptr } };
	return lzma_raw_encoder_memusage(chain) != UINT64_MAX;
}

void check_delta(lzma_options_delta* opt)
{
	fuzz_require(accepted_before_lzma2(LZMA_FILTER_DELTA, opt),
			"accepted delta options that liblzma refuses");
	release(opt);
}

void check_bcj(lzma_options_bcj* opt)
{
	fuzz_require(accepted_before_lzma2(LZMA_FILTER_X86, opt),
			"accepted branch-converter options that liblzma refuses");
	release(opt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	// Text ends at the first null byte, as an argument would.
	const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
	fuzz_exit_allowed = true;
	tracking = true;
	try {
		switch (data[0] % 3) {
		case 0:
			check_lzma(options_lzma(text.c_str()));
			break;
		case 1:
			check_delta(options_delta(text.c_str()));
			break;
		default:
			check_bcj(options_bcj(text.c_str()));
			break;
		}
		fuzz_require(live_count == 0, "an accepted text leaked memory");
	} catch (const fuzz_exit& e) {
		fuzz_require(e.status == 1, "a refused text must end the program with status 1");
		while (live_count > 0)
			release(live[live_count - 1]);
	}
	tracking = false;
	fuzz_exit_allowed = false;
	return 0;
}
