// SPDX-License-Identifier: MIT
// Runs a fuzz target once on every file of the corpus directories given as
// arguments, without libFuzzer, so that the regular test suite keeps every
// input that once found a fault. A crash or a broken property aborts.

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::string> files_in(const std::string& dir)
{
	std::vector<std::string> names;
	DIR* d = opendir(dir.c_str());
	if (d == nullptr) {
		perror(dir.c_str());
		return names;
	}
	while (const dirent* e = readdir(d)) {
		if (e->d_name[0] != '.')
			names.push_back(dir + "/" + e->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace

int main(int argc, char** argv)
{
	if (LLVMFuzzerInitialize != nullptr)
		LLVMFuzzerInitialize(&argc, &argv);

	size_t count = 0;
	for (int i = 1; i < argc; ++i) {
		for (const std::string& path : files_in(argv[i])) {
			std::ifstream in(path, std::ios::binary);
			const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
			++count;
		}
	}
	fprintf(stderr, "%zu inputs replayed\n", count);
	// An empty corpus would prove nothing.
	return count > 0 ? 0 : 1;
}
