// The list mode's scan of arbitrary files, in every output style: it never
// ends the program and never changes or removes the file. In the machine-
// readable style without block details, a file is listed exactly when
// liblzma's own file-info decoder accepts it, with the same streams, blocks,
// sizes and padding. The first byte picks the style (bits 0-1: plain,
// verbose, debug; bit 2: machine-readable).

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../tests/support/lzma_view.hpp"
#include "fuzz_support.hpp"
#include "qk/args.hpp"
#include "qk/coder.hpp"
#include "qk/hardware.hpp"
#include "qk/list.hpp"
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

/// The "file" line that the listing would print, from liblzma's view of
/// the file; empty when liblzma refuses it.
std::string reference_line(const std::string& in)
{
	lzma_index* index = qktest::liblzma_file_index(in, memlimit);
	if (index == nullptr)
		return "";

	lzma_vli padding = 0;
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
		padding += iter.stream.padding;
	char line[256];
	snprintf(line, sizeof(line), "file\t%llu\t%llu\t%llu\t%llu\t",
			static_cast<unsigned long long>(lzma_index_stream_count(index)),
			static_cast<unsigned long long>(lzma_index_block_count(index)),
			static_cast<unsigned long long>(lzma_index_file_size(index)),
			static_cast<unsigned long long>(lzma_index_uncompressed_size(index)));
	std::string result = line;
	result += "\t" + std::to_string(padding);
	lzma_index_end(index, nullptr);
	return result;
}

/// The "file" line of a listing, without its ratio and check fields, which
/// are formatting only.
std::string listed_line(const std::string& out)
{
	const size_t start = out.find("\nfile\t");
	if (start == std::string::npos)
		return "";
	const size_t end = out.find('\n', start + 1);
	const std::string line = out.substr(start + 1, end - start - 1);
	// file, 4 numbers, ratio, check, padding.
	size_t tab = 0;
	for (int i = 0; i < 5; ++i)
		tab = line.find('\t', tab) + 1;
	const size_t padding = line.rfind('\t');
	return line.substr(0, tab) + line.substr(padding);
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
	const bool compare = opt_robot && level < V_DEBUG;
	const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

	static const std::string path = fuzz_scratch_dir() + "/listed.qk";
	static const std::string out_path = fuzz_scratch_dir() + "/listing";
	fuzz_write_file(path, data + 1, size - 1);
	if (compare) {
		fflush(stdout);
		const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		fuzz_require(fd != -1 && dup2(fd, STDOUT_FILENO) != -1, "cannot redirect standard output");
		close(fd);
		// A line before the first one, so that every line starts after a newline.
		putchar('\n');
	}

	fuzz_exit_allowed = false;
	list_file(path.c_str());
	list_totals();

	if (compare) {
		fflush(stdout);
		fuzz_discard_stdout();
		std::string out;
		fuzz_require(fuzz_read_file(out_path, &out), "the listing is gone");
		fuzz_require(listed_line(out) == reference_line(input),
				"the listing disagrees with liblzma's view of the file");
		unlink(out_path.c_str());
	}

	std::string after;
	fuzz_require(fuzz_read_file(path, &after) && after == input, "the listed file was changed");
	unlink(path.c_str());
	return 0;
}
