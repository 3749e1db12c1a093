// SPDX-License-Identifier: MIT
// The salvage scan of arbitrary bytes: it never ends the program, its
// output always adds up to the bytes it counts as recovered, lost and
// unverified, every damaged region lies inside the file, its work stays
// within a bound linear in the input, and a file that liblzma's own
// decoder accepts whole comes out exactly as liblzma decodes it, with
// nothing reported.

#include <lzma.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "qk/salvage.hpp"

namespace {

constexpr uint64_t memlimit = 64 << 20;

struct collected {
	std::string out;
	/// Zeros are counted, not kept: a claimed size may be large.
	uint64_t zeros = 0;
	std::vector<salvage_damage> damage;
	uint64_t size = 0;
};

bool put(void* context, const uint8_t* data, size_t size, bool)
{
	static_cast<collected*>(context)->out.append(reinterpret_cast<const char*>(data), size);
	return true;
}

bool put_zeros(void* context, uint64_t count)
{
	collected* c = static_cast<collected*>(context);
	c->zeros += count;
	// The blocks the input holds, and as many compressed bytes again of
	// blocks its indexes say were cut out, each block at most 2^18 times
	// its compressed bytes and one more.
	fuzz_require(c->zeros <= (3 * static_cast<uint64_t>(c->size) << 18),
			"more zeros than the blocks of the input could have held");
	return true;
}

void note(void* context, const salvage_damage* d)
{
	collected* c = static_cast<collected*>(context);
	fuzz_require(d->compressed_begin <= d->compressed_end && d->compressed_end <= c->size,
			"a damaged region outside the file");
	c->damage.push_back(*d);
}

/// What liblzma's stream decoder makes of the whole input; false when it
/// refuses it.
bool liblzma_decode(const uint8_t* data, size_t size, std::string* out)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_stream_decoder(&strm, memlimit, LZMA_CONCATENATED) != LZMA_OK)
		return false;
	strm.next_in = data;
	strm.avail_in = size;
	uint8_t buf[8192];
	lzma_ret ret = LZMA_OK;
	while (ret == LZMA_OK) {
		strm.next_out = buf;
		strm.avail_out = sizeof(buf);
		ret = lzma_code(&strm, LZMA_FINISH);
		out->append(reinterpret_cast<const char*>(buf), sizeof(buf) - strm.avail_out);
		if (out->size() > (64 << 20))
			break;
	}
	lzma_end(&strm);
	return ret == LZMA_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::vector<uint8_t> input(data, data + size);
	const list_source src = list_source_span("salvaged.qk", input.data(), input.size());
	collected c;
	c.size = size;
	const salvage_options options { memlimit, false, 1 << 20 };
	const salvage_sink sink { put, put_zeros, note, nullptr, &c, nullptr };
	salvage_totals totals;
	fuzz_exit_allowed = false;
	const bool ok = salvage_run(&src, &options, &sink, &totals);
	fuzz_require(ok, "the run stopped without a reason");
	fuzz_require(c.out.size() + c.zeros == totals.output
					&& totals.output == totals.recovered + totals.lost + totals.unverified + totals.unchecked,
			"the output does not add up");
	fuzz_require(c.damage.size() == totals.regions, "regions reported and counted differ");
	fuzz_require(totals.work <= 2048 * static_cast<uint64_t>(size) + (8 << 20),
			"the scan's work is not linear in the input");

	std::string reference;
	if (liblzma_decode(data, size, &reference)) {
		for (const salvage_damage& d : c.damage)
			fuzz_require(d.part == salvage_part::unchecked,
					"damage reported in a file that liblzma accepts");
		fuzz_require(c.out == reference, "an intact file salvaged differently than decoded");
	}
	return 0;
}
