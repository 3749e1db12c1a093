// SPDX-License-Identifier: MIT
/// Shared by the fuzz targets: the program's fatal exit made recoverable,
/// and a private directory for the files that the targets work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Thrown by the fuzz build's portkit_exit in place of ending the process.
struct fuzz_exit {
	int status;
};

/// Whether ending the program is an acceptable outcome of the input being
/// run. When it is not, portkit_exit aborts, and the fuzzer reports a crash.
extern bool fuzz_exit_allowed;

/// A directory of this process's own, made on first use and removed at exit.
const std::string& fuzz_scratch_dir();

/// Writes `size` bytes to `path`, replacing the file; aborts on failure.
void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size);

/// The whole file, or false when it cannot be read (a missing file).
bool fuzz_read_file(const std::string& path, std::string* data);

/// Sends what the program writes to standard output to /dev/null, so that
/// decoded data does not flood the fuzzer's terminal.
void fuzz_discard_stdout();

/// Ends the run with a report when `ok` is false: a broken property is a
/// finding like a crash.
void fuzz_require(bool ok, const char* what);
