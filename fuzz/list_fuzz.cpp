// SPDX-License-Identifier: MIT
// The list mode's scan of arbitrary bytes, and the printing of what it
// found in every output style: it never ends the program and never changes
// its input. The indexes are accepted exactly when liblzma's own file-info
// decoder accepts the bytes, with the same streams, blocks, sizes and
// padding. The first byte picks the style (bits 0-1: plain, verbose, debug;
// bit 2: machine-readable).

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/lzma_view.hpp"
#include "fuzz_support.hpp"
#include "qk/args.hpp"
#include "qk/coder.hpp"
#include "qk/hardware.hpp"
#include "qk/list.hpp"
#include "qk/list_scan.hpp"
#include "qk/message.hpp"

namespace {

constexpr uint64_t memlimit = 64 << 20;

void set_verbosity(verbosity_level level)
{
	while (message_verbosity_get() < level)
		message_verbosity_increase();
	while (message_verbosity_get() > level)
		message_verbosity_decrease();
}

/// Streams, blocks, file size, uncompressed size and padding.
std::string figures(const lzma_index* index, uint64_t padding)
{
	char line[256];
	snprintf(line, sizeof(line), "%llu %llu %llu %llu %llu",
			static_cast<unsigned long long>(lzma_index_stream_count(index)),
			static_cast<unsigned long long>(lzma_index_block_count(index)),
			static_cast<unsigned long long>(lzma_index_file_size(index)),
			static_cast<unsigned long long>(lzma_index_uncompressed_size(index)),
			static_cast<unsigned long long>(padding));
	return line;
}

/// The figures of the "file" line, from liblzma's view of the file; empty
/// when liblzma refuses it.
std::string reference_figures(const uint8_t* bytes, size_t size)
{
	lzma_index* index = qktest::liblzma_file_index(
			std::string(reinterpret_cast<const char*>(bytes), size), memlimit);
	if (index == nullptr)
		return "";

	lzma_vli padding = 0;
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
		padding += iter.stream.padding;
	const std::string result = figures(index, padding);
	lzma_index_end(index, nullptr);
	return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	hardware_init();
	hardware_memlimit_set(memlimit, true, true, false);
	opt_mode = MODE_LIST;
	opt_format = FORMAT_AUTO;
	fuzz_discard_stdout();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	const verbosity_level levels[] = { V_WARNING, V_VERBOSE, V_DEBUG, V_DEBUG };
	const verbosity_level level = levels[data[0] & 3];
	set_verbosity(level);
	opt_robot = (data[0] & 4) != 0;
	const uint8_t* bytes = data + 1;
	const size_t length = size - 1;

	// The scan gets a copy, so that a change to its input shows.
	const std::vector<uint8_t> input(bytes, bytes + length);
	const list_source src = list_source_span("listed.qk", input.data(), input.size());
	list_found found = list_found_init();
	fuzz_exit_allowed = false;
	const bool failed = !list_scan_indexes(&found, &src, memlimit);
	fuzz_require(failed == (found.index == nullptr), "the scan kept an index after failing");
	fuzz_require((failed ? "" : figures(found.index, found.padding_total))
					== reference_figures(bytes, length),
			"the scan disagrees with liblzma's view of the file");
	if (!failed) {
		if (level >= V_VERBOSE) {
			(void)list_scan_blocks(&found, &src, level >= V_DEBUG);
			fuzz_require(found.block_count <= lzma_index_block_count(found.index),
					"more block details than blocks");
		}
		static FILE* const out = fopen("/dev/null", "w");
		fuzz_require(out != nullptr, "cannot open /dev/null");
		list_print(out, &found, src.name);
	}
	list_found_end(&found);
	fuzz_require(std::equal(input.begin(), input.end(), bytes), "the scan changed its input");
	return 0;
}
