// SPDX-License-Identifier: MIT
// Arbitrary data through the program's own per-file pipeline (coder_run):
// testing, decompressing to standard output (with and without copying
// unrecognised data through) and decompressing to a file. It never ends the
// program, never touches the source, and leaves a file only when liblzma's
// own decoder accepts the data, with exactly what that decoder gives (for
// the container format also the other way round).
// The first byte picks the mode (bits 0-1) and the format (bits 2-3).

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.hpp"
#include "qk/args.hpp"
#include "qk/coder.hpp"
#include "qk/hardware.hpp"

namespace {

constexpr uint64_t memlimit = 64 << 20;

/// The run's settings of a plain run: one thread, no extended option.
const run_settings settings {};

enum fuzz_mode { TEST,
	TO_STDOUT,
	COPY_THROUGH,
	TO_FILE };

/// Runs an initialised decoder on the whole input: true when it reaches the
/// end of the data with no input left over.
bool run_decoder(lzma_stream* strm, lzma_ret init, const std::string& in, std::string* out)
{
	if (init != LZMA_OK) {
		lzma_end(strm);
		return false;
	}
	strm->next_in = reinterpret_cast<const uint8_t*>(in.data());
	strm->avail_in = in.size();
	out->clear();
	uint8_t buf[8192];
	lzma_ret ret;
	do {
		strm->next_out = buf;
		strm->avail_out = sizeof(buf);
		ret = lzma_code(strm, LZMA_FINISH);
		out->append(reinterpret_cast<char*>(buf), sizeof(buf) - strm->avail_out);
	} while (ret == LZMA_OK || ret == LZMA_UNSUPPORTED_CHECK);
	const bool ok = ret == LZMA_STREAM_END && strm->avail_in == 0;
	lzma_end(strm);
	return ok;
}

/// liblzma's own decoder for `format` on the whole input, set up as the
/// program sets it up.
bool reference_decode(file_format format, const std::string& in, std::string* out)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	switch (format) {
	case FORMAT_QK:
		return run_decoder(&strm, lzma_stream_decoder(&strm, memlimit, LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED), in, out);
	case FORMAT_LZMA:
		return run_decoder(&strm, lzma_alone_decoder(&strm, memlimit), in, out);
	case FORMAT_RAW:
		return run_decoder(&strm, lzma_raw_decoder(&strm, filters), in, out);
	case FORMAT_AUTO:
		break;
	}
	return false;
}

bool starts_with_magic(const std::string& data)
{
	static const char magic[6] = { '\xFD', '7', 'z', 'X', 'Z', '\0' };
	return data.size() >= 6 && data.compare(0, 6, magic, 6) == 0;
}

void point_stdout_at(const std::string& path)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	fuzz_require(fd != -1 && dup2(fd, STDOUT_FILENO) != -1, "cannot redirect standard output");
	close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	hardware_init();
	hardware_memlimit_set(memlimit, true, true, false);
	// The raw decoder uses the chain built once before the first file.
	opt_mode = MODE_DECOMPRESS;
	opt_format = FORMAT_RAW;
	coder_set_compression_settings(settings);
	fuzz_discard_stdout();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	const fuzz_mode mode = static_cast<fuzz_mode>(data[0] & 3);
	const file_format format = static_cast<file_format>((data[0] >> 2) & 3);
	const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

	static const std::string src = fuzz_scratch_dir() + "/in.qk";
	static const std::string dest = fuzz_scratch_dir() + "/in";
	static const std::string out = fuzz_scratch_dir() + "/out";
	fuzz_write_file(src, data + 1, size - 1);

	opt_mode = mode == TEST ? MODE_TEST : MODE_DECOMPRESS;
	opt_format = format;
	opt_stdout = mode == TO_STDOUT || mode == COPY_THROUGH || mode == TEST;
	opt_force = mode == COPY_THROUGH;
	opt_keep_original = true;
	if (mode == COPY_THROUGH)
		point_stdout_at(out);

	fuzz_exit_allowed = false;
	// Every source is kept: nothing ever waits in the batch.
	static batch* const waiting = batch_new(false, nullptr);
	coder_run(src.c_str(), settings, waiting);

	std::string after;
	fuzz_require(fuzz_read_file(src, &after) && after == input, "the source was changed");

	// The container format has magic bytes, so the program must accept
	// exactly what liblzma accepts; the legacy format is recognised by a
	// heuristic and raw data by nothing, so there only what the program
	// accepts must be what liblzma gives.
	std::string expected;
	const bool exact = format == FORMAT_QK;
	const bool checked = format != FORMAT_AUTO;
	if (mode == TO_FILE) {
		std::string written;
		const bool exists = fuzz_read_file(dest, &written);
		if (exact) {
			const bool accepted = starts_with_magic(input) && reference_decode(format, input, &expected);
			fuzz_require(exists == accepted, "an output was left for data that liblzma refuses, "
							 "or none for data it accepts");
			fuzz_require(!exists || written == expected, "the output differs from liblzma's");
		} else if (checked && exists) {
			fuzz_require(reference_decode(format, input, &expected) && written == expected,
					"an output was left that liblzma's decoder does not give");
		}
		unlink(dest.c_str());
	} else if (mode == COPY_THROUGH) {
		fuzz_discard_stdout();
		std::string written;
		fuzz_require(fuzz_read_file(out, &written), "standard output is gone");
		if (exact && !starts_with_magic(input))
			fuzz_require(written == input, "unrecognised data was not copied unchanged");
		else if (exact && reference_decode(format, input, &expected))
			fuzz_require(written == expected, "the output differs from liblzma's");
		unlink(out.c_str());
	}
	unlink(src.c_str());
	return 0;
}
