// SPDX-License-Identifier: MIT
/// The benchmark's inputs, built in memory from fixed seeds so that every run
/// and every machine measures the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

/// Lines of words drawn with a Zipf-like law from a pseudo-English
/// vocabulary, with sentences, numbers and paragraphs; compresses about as
/// well as prose.
std::string corpus_text(size_t size, uint64_t seed);

/// x86-64-like machine code: functions made of common instruction patterns
/// with near calls and jumps (E8/E9 and 0F 8x with 32-bit displacements) to
/// a fixed set of function starts, followed by string and pointer tables.
/// The branch filter turns the relative displacements into repeated
/// absolute addresses, so it helps here as it does on real programs.
std::string corpus_binary(size_t size, uint64_t seed);

/// Pseudo-random bytes: nothing to compress.
std::string corpus_random(size_t size, uint64_t seed);

} // namespace bench
