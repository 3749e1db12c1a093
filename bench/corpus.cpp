// SPDX-License-Identifier: MIT
#include "corpus.hpp"

#include <cstring>
#include <vector>

namespace bench {

namespace {

/// splitmix64: tiny, fast and the same everywhere, unlike the distributions
/// of the standard library, whose output is left to the implementation.
class rng {
      public:
	explicit rng(uint64_t seed)
	    : state_(seed)
	{}

	uint64_t next()
	{
		uint64_t z = (state_ += UINT64_C(0x9E3779B97F4A7C15));
		z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
		z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
		return z ^ (z >> 31);
	}

	/// Uniform in [0, n).
	uint32_t below(uint32_t n)
	{
		return static_cast<uint32_t>((next() >> 32) * n >> 32);
	}

	/// A rank in [0, n) with a probability falling roughly as 1/rank, as
	/// word frequencies do: a uniform octave, then a uniform rank in it.
	/// Integers only, so that no floating-point library can change it.
	uint32_t zipf(uint32_t n)
	{
		uint32_t octaves = 0;
		while ((UINT64_C(1) << octaves) <= n)
			++octaves;
		const uint32_t low = UINT32_C(1) << below(octaves);
		const uint32_t high = low * 2 - 1 < n ? low * 2 - 1 : n;
		return low - 1 + below(high - low + 1);
	}

      private:
	uint64_t state_;
};

constexpr const char* syllables[] = {
	"th",
	"er",
	"on",
	"an",
	"re",
	"he",
	"in",
	"ed",
	"nd",
	"ha",
	"at",
	"en",
	"es",
	"of",
	"or",
	"nt",
	"ea",
	"ti",
	"to",
	"it",
	"st",
	"io",
	"le",
	"is",
	"ou",
	"ar",
	"as",
	"de",
	"rt",
	"ve",
	"a",
	"e",
	"i",
	"o",
	"u",
	"y",
	"s",
	"t",
	"m",
	"l",
	"ch",
	"ng",
	"ly",
	"ter",
};

std::vector<std::string> make_vocabulary(rng& r, size_t count)
{
	std::vector<std::string> words;
	words.reserve(count);
	constexpr uint32_t n_syllables = sizeof(syllables) / sizeof(syllables[0]);
	for (size_t i = 0; i < count; ++i) {
		// Frequent words are short, as in natural languages.
		const uint32_t parts = 1 + (i < 64 ? r.below(2) : 1 + r.below(3));
		std::string w;
		for (uint32_t p = 0; p < parts; ++p)
			w += syllables[r.below(n_syllables)];
		words.push_back(w);
	}
	return words;
}

void put_le32(std::string& out, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		out.push_back(static_cast<char>(v >> (8 * i)));
}

} // namespace

std::string corpus_text(size_t size, uint64_t seed)
{
	rng r(seed);
	const std::vector<std::string> words = make_vocabulary(r, 8000);
	std::vector<std::string> phrases;
	for (size_t i = 0; i < 600; ++i) {
		std::string p = words[r.zipf(static_cast<uint32_t>(words.size()))];
		for (uint32_t k = 1 + r.below(4); k > 0; --k)
			p += " " + words[r.zipf(static_cast<uint32_t>(words.size()))];
		phrases.push_back(p);
	}

	std::string out;
	out.reserve(size + 256);
	size_t column = 0;
	bool sentence_start = true;
	uint32_t sentence_left = 0;
	while (out.size() < size) {
		if (sentence_left == 0) {
			sentence_left = 4 + r.below(18);
			sentence_start = true;
		}

		std::string w;
		const uint32_t pick = r.below(40);
		if (pick == 0)
			w = std::to_string(r.below(r.below(2) ? 100 : 100000));
		else if (pick < 9)
			// Stock phrases give the longer repeats that prose has.
			w = phrases[r.zipf(static_cast<uint32_t>(phrases.size()))];
		else
			w = words[r.zipf(static_cast<uint32_t>(words.size()))];
		if (sentence_start)
			w[0] = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 'a' + 'A' : w[0]);
		sentence_start = false;
		--sentence_left;
		if (sentence_left == 0)
			w += r.below(8) == 0 ? "?" : ".";
		else if (r.below(12) == 0)
			w += ",";

		if (column > 0 && column + 1 + w.size() > 72) {
			out += '\n';
			column = 0;
			if (sentence_left == 0 && r.below(6) == 0)
				out += '\n';
		} else if (column > 0) {
			out += ' ';
			++column;
		}
		out += w;
		column += w.size();
	}
	out.resize(size);
	return out;
}

std::string corpus_binary(size_t size, uint64_t seed)
{
	rng r(seed);

	// Instruction patterns without branches; 0xAA marks a random byte
	// (a small immediate or displacement).
	static const std::vector<std::vector<uint8_t>> patterns = {
		{ 0x48, 0x89, 0xC7 },
		{ 0x48, 0x89, 0xDE },
		{ 0x48, 0x8B, 0x45, 0xAA },
		{ 0x48, 0x89, 0x45, 0xAA },
		{ 0x8B, 0x45, 0xAA },
		{ 0x89, 0x45, 0xAA },
		{ 0x48, 0x83, 0xC4, 0xAA },
		{ 0x48, 0x83, 0xEC, 0xAA },
		{ 0x31, 0xC0 },
		{ 0x85, 0xC0 },
		{ 0x48, 0x85, 0xFF },
		{ 0x0F, 0xB6, 0x07 },
		{ 0x48, 0x8D, 0x3D },
		{ 0x41, 0x54 },
		{ 0x41, 0x5C },
		{ 0x53 },
		{ 0x5B },
		{ 0x48, 0x8B, 0x07 },
		{ 0x48, 0x8B, 0x7D, 0xAA },
		{ 0x83, 0xF8, 0xAA },
		{ 0x48, 0x01, 0xD0 },
		{ 0xB8, 0xAA, 0x00, 0x00, 0x00 },
		{ 0xBF, 0xAA, 0x00, 0x00, 0x00 },
		{ 0x48, 0xC7, 0x45, 0xAA, 0x00, 0x00, 0x00, 0x00 },
		{ 0x66, 0x90 },
		{ 0x90 },
		{ 0x74, 0xAA },
		{ 0x75, 0xAA },
		{ 0xEB, 0xAA },
		{ 0x4C, 0x89, 0xE7 },
	};

	// About three quarters of the bytes are code, the rest tables.
	const size_t code_size = size - size / 4;
	const uint32_t n_functions = static_cast<uint32_t>(code_size / 160 + 1);
	std::vector<uint32_t> starts;
	starts.reserve(n_functions);
	for (uint32_t i = 0; i < n_functions; ++i)
		starts.push_back(static_cast<uint32_t>(static_cast<uint64_t>(i) * code_size / n_functions));

	std::string out;
	out.reserve(size + 64);
	uint32_t next_function = 0;
	while (out.size() < code_size) {
		if (next_function < n_functions && out.size() >= starts[next_function]) {
			// Prologue of the next function; padding bytes ended the last.
			out += "\x55\x48\x89\xE5";
			++next_function;
		}
		const uint32_t kind = r.below(16);
		if (kind < 3) {
			// A call (E8) or jump (E9 or 0F 8x) to a function start:
			// the same few targets again and again, as in programs.
			const uint32_t target = starts[r.zipf(n_functions)];
			if (kind == 0 || kind == 1) {
				out.push_back(kind == 0 ? static_cast<char>(0xE8) : static_cast<char>(0xE9));
			} else {
				out.push_back(0x0F);
				out.push_back(static_cast<char>(0x80 + r.below(16)));
			}
			const uint32_t after = static_cast<uint32_t>(out.size() + 4);
			put_le32(out, target - after);
		} else if (kind == 3) {
			out += "\x5D\xC3\xCC\xCC";
		} else {
			for (uint8_t b : patterns[r.below(static_cast<uint32_t>(patterns.size()))])
				out.push_back(static_cast<char>(b == 0xAA ? (r.below(32) * 8) : b));
		}
	}

	// Tables: strings of words, then pointers into the code.
	const std::string strings = corpus_text((size - out.size()) / 2, seed ^ 0x5EED);
	for (size_t i = 0; i < strings.size(); ++i)
		out.push_back(strings[i] == '\n' ? '\0' : strings[i]);
	while (out.size() < size)
		put_le32(out, 0x400000 + starts[r.zipf(n_functions)]);
	out.resize(size);
	return out;
}

std::string corpus_random(size_t size, uint64_t seed)
{
	rng r(seed);
	std::string out(size, '\0');
	for (size_t i = 0; i < size; i += 8) {
		const uint64_t v = r.next();
		memcpy(&out[i], &v, size - i < 8 ? size - i : 8);
	}
	return out;
}

} // namespace bench
