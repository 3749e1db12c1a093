// SPDX-License-Identifier: MIT
#include "support/fixtures.hpp"

#include <stdexcept>

namespace qktest {
namespace {

// splitmix64: fast, and every seed (0 too) gives a full-quality sequence.
class prng {
      public:
	// Adding 1 after widening to 64 bits keeps the factor between 1 and 2^32, so no seed, not even
	// the largest uint32_t, starts from state zero. The multiplier is odd, so different seeds get
	// different states.
	explicit prng(uint32_t seed)
	    : state_(0x9e3779b97f4a7c15ULL * (uint64_t(seed) + 1))
	{}
	uint64_t next()
	{
		uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		return z ^ (z >> 31);
	}

      private:
	uint64_t state_;
};

constexpr const char* vocabulary[] = {
	"the",
	"quick",
	"brown",
	"fox",
	"jumps",
	"over",
	"lazy",
	"dog",
	"stream",
	"block",
	"index",
	"filter",
	"chain",
	"preset",
	"memory",
	"limit",
	"header",
	"footer",
	"check",
	"file",
	"name",
	"suffix",
	"output",
	"input",
	"error",
	"warning",
	"signal",
	"progress",
	"list",
	"size",
	"a",
	"of",
	"to",
	"and",
	"in",
	"is",
	"it",
	"for",
	"on",
	"with",
};
constexpr size_t vocabulary_size = sizeof vocabulary / sizeof vocabulary[0];

// Runs a coder that the caller has already initialised over the whole input and returns the first
// code other than LZMA_OK. LZMA_STREAM_END is the success value; releasing the stream is left to
// encode and decode.
lzma_ret code_all(lzma_stream* strm, const std::string& in, std::string* out)
{
	out->clear();
	strm->next_in = reinterpret_cast<const uint8_t*>(in.data());
	strm->avail_in = in.size();
	uint8_t buf[64 * 1024];
	lzma_ret ret;
	do {
		strm->next_out = buf;
		strm->avail_out = sizeof buf;
		// All the input is supplied up front, so LZMA_FINISH is right from the first call. On
		// truncated input liblzma ends the loop with LZMA_BUF_ERROR once it can make no more
		// progress.
		ret = lzma_code(strm, LZMA_FINISH);
		// Append before testing ret: the call that returns LZMA_STREAM_END may also deliver the
		// last bytes. With 65000 of the 65536 bytes still available, 536 are taken.
		out->append(reinterpret_cast<const char*>(buf), sizeof buf - strm->avail_out);
	} while (ret == LZMA_OK);
	return ret;
}

std::string encode(lzma_stream* strm, lzma_ret init, const std::string& data, const char* what)
{
	std::string out;
	lzma_ret ret = init;
	if (ret == LZMA_OK)
		ret = code_all(strm, data, &out);
	// Released before the check, so that the throw below does not leak the coder's memory.
	lzma_end(strm);
	if (ret != LZMA_STREAM_END)
		throw std::runtime_error(std::string(what) + " failed with liblzma code " + std::to_string(ret));
	return out;
}

bool decode(lzma_stream* strm, lzma_ret init, const std::string& in, std::string* out)
{
	lzma_ret ret = init;
	if (ret == LZMA_OK)
		ret = code_all(strm, in, out);
	// Reaching the end is not enough: a decoder that stops with input unread has met trailing
	// bytes, and that counts as failure.
	const bool ok = ret == LZMA_STREAM_END && strm->avail_in == 0;
	lzma_end(strm);
	return ok;
}

} // namespace

std::string text_data(size_t size, uint32_t seed)
{
	prng rng(seed);
	std::string out;
	// The loop overshoots by at most 8 bytes (an 8-letter word and its separator added at size -
	// 1), so 16 spare bytes avoid a reallocation.
	out.reserve(size + 16);
	size_t line = 0;
	while (out.size() < size) {
		const uint64_t r = rng.next();
		const char* word = vocabulary[r % vocabulary_size];
		const size_t before = out.size();
		out += word;
		line += out.size() - before;
		// The upper half of r sets a limit of 60 to 79, apart from the low bits that weigh most in
		// the word choice. At line == 65 a remainder of 4 breaks the line (65 > 64), a remainder
		// of 5 does not.
		if (line > 60 + (r >> 32) % 20) {
			out += '\n';
			line = 0;
		} else {
			out += ' ';
			++line;
		}
	}
	// Cuts the overshoot, so the text may end inside a word and without a newline.
	out.resize(size);
	return out;
}

std::string random_data(size_t size, uint32_t seed)
{
	prng rng(seed);
	std::string out(size, '\0');
	// Each draw fills eight bytes, lowest byte first, whatever the host's byte order. For size 10
	// the second draw supplies two bytes and the rest of it is dropped.
	for (size_t i = 0; i < size; i += 8) {
		uint64_t r = rng.next();
		for (size_t k = i; k < size && k < i + 8; ++k, r >>= 8)
			out[k] = static_cast<char>(r & 0xff);
	}
	return out;
}

std::string qk_compress(const std::string& data, lzma_check check, uint32_t preset)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	return encode(&strm, lzma_easy_encoder(&strm, preset, check), data, "lzma_easy_encoder");
}

std::string alone_compress(const std::string& data, uint32_t preset)
{
	lzma_options_lzma opt;
	// lzma_lzma_preset returns true on failure, the reverse of the usual reading.
	if (lzma_lzma_preset(&opt, preset))
		throw std::runtime_error("lzma_lzma_preset: unsupported preset " + std::to_string(preset));
	lzma_stream strm = LZMA_STREAM_INIT;
	return encode(&strm, lzma_alone_encoder(&strm, &opt), data, "lzma_alone_encoder");
}

std::string raw_compress(const std::string& data, const lzma_filter* filters)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	return encode(&strm, lzma_raw_encoder(&strm, filters), data, "lzma_raw_encoder");
}

bool qk_decompress(const std::string& in, std::string* out)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	// UINT64_MAX means no memory limit. With LZMA_CONCATENATED the decoder reports the end only
	// under LZMA_FINISH, which code_all passes.
	return decode(&strm, lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED), in, out);
}

bool alone_decompress(const std::string& in, std::string* out)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	return decode(&strm, lzma_alone_decoder(&strm, UINT64_MAX), in, out);
}

bool raw_decompress(const std::string& in, const lzma_filter* filters, std::string* out)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	return decode(&strm, lzma_raw_decoder(&strm, filters), in, out);
}

std::string alone_header(uint8_t props, uint32_t dict_size, uint64_t uncompressed_size)
{
	std::string h(1, static_cast<char>(props));
	// The cast keeps the low byte of each shift: 0x00800000 (8 MiB) becomes 00 00 80 00.
	for (int i = 0; i < 4; ++i)
		h += static_cast<char>(dict_size >> (8 * i));
	for (int i = 0; i < 8; ++i)
		h += static_cast<char>(uncompressed_size >> (8 * i));
	return h;
}

} // namespace qktest
