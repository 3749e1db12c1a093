// SPDX-License-Identifier: MIT
/// Starts a program under test with a controlled argv, environment and
/// standard descriptors, and captures what it writes; plus scratch-file helpers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qktest {

/// What standard input of the child is.
/// - none_devnull: /dev/null.
/// - bytes: a pipe fed with `run_spec::stdin_data`, closed after the last byte.
/// - file: the file named by `run_spec::stdin_data`, opened read-only.
/// - pipe_open: a pipe that the runner writes nothing to and keeps open until
///   the child has exited, so a read blocks.
/// - pty: the slave of a pseudo-terminal (shared with stdout or stderr when
///   those are pseudo-terminals too). Nothing is typed into it.
/// - closed: descriptor 0 is closed.
enum class input_kind { none_devnull,
	bytes,
	file,
	pipe_open,
	pty,
	closed };

/// One invocation. Setup errors (a missing stdin file, an unwritable
/// `stdout_path`, contradicting output choices, a failing chdir or exec in the
/// child) throw std::runtime_error or std::invalid_argument.
///
/// The child runs in a session of its own; when any of its standard
/// descriptors is a pseudo-terminal, that terminal is its controlling
/// terminal, otherwise it has none. Pseudo-terminals are 80x24 with output
/// post-processing off, so captures hold exactly the bytes written (no "\r\n"
/// for "\n").
// The comments of the fields stand in one column.
// clang-format off
struct run_spec {
	std::string program;                 // absolute path of the program to start
	std::string argv0;                   // empty: argv[0] = program. A bare name ("unlzma"): the runner makes a
	                                     //   symlink of that name to `program` in a private temp dir and runs it
	                                     //   through that path, with argv[0] = the bare name. A text with a
	                                     //   slash: used verbatim as argv[0], `program` is run directly.
	std::vector<std::string> args;       // arguments after argv[0]
	std::vector<std::pair<std::string, std::string>> env; // added to the clean environment (see below)
	std::string cwd;                     // working directory (empty: the runner's)
	input_kind stdin_kind = input_kind::none_devnull;
	std::string stdin_data;              // bytes (input_kind::bytes: fed through a pipe, then closed), or a path (input_kind::file)
	size_t stdin_chunk = 0;              // input_kind::bytes: 0 feeds as fast as the pipe takes it; otherwise pieces of at most
	double stdin_interval = 0;           //   this many bytes, each written this many seconds after the child has read all of
	                                     //   the previous one (a slow producer that never runs ahead of its reader)
	bool stdout_pty = false;             // standard output is a pseudo-terminal (captured)
	bool stderr_pty = false;             // standard error is a pseudo-terminal (captured); when stdout_pty is set
	                                     //   too, both share one terminal and everything lands in `err`
	std::string stdout_path;             // non-empty: standard output goes to this file instead of being captured
	bool stdout_append = false;          //   ... opened with O_APPEND (else O_TRUNC|O_CREAT)
	std::vector<int> close_fds;          // descriptors (0, 1 or 2) closed in the child before exec
	std::vector<int> ignore_signals;     // signals set to SIG_IGN in the child before exec
	bool stdout_closed_reader = false;   // standard output is a pipe whose read end is closed before the child starts (SIGPIPE/EPIPE tests)
	int send_signal = 0;                 // send this signal to the child ...
	double signal_after = 0;             //   ... this many seconds after start (0 with send_signal: right when the child has started)
	size_t signal_after_output = 0;      //   ... or once at least this many bytes of stdout have been captured (if > 0)
	size_t signal_after_err = 0;         //   ... or once at least this many bytes have been captured into `err` (if > 0)
	size_t signal_after_input = 0;       //   ... or once the child has read at least this many bytes of input_kind::bytes
	                                     //   (if > 0; all of it counts as read once the runner has closed the pipe)
	size_t signal_after_probe_size = 0;  //   ... or once `probe_path` is a file of at least this many bytes (if > 0)
	std::string probe_path;              // non-empty: the runner records whether this path exists (lstat) at the
	                                     //   moment it sends the signal (run_result::probe_existed)
	double timeout = 60;                 // seconds; the child and its process group are killed with SIGKILL after that
};
// clang-format on
// At most one of stdout_pty, stdout_path and stdout_closed_reader may be set.
// "Started" means the exec succeeded. The signal goes to the child only, once.
// Of the signal conditions, the first one set in the order above counts.

struct run_result {
	int exit_status = -1; // exit status, -1 when killed by a signal
	int term_signal = 0;  // terminating signal, 0 when it exited
	bool timed_out = false;
	std::string out;            // captured standard output (empty when stdout_path was used)
	std::string err;            // captured standard error
	bool signal_sent = false;   // the runner sent `send_signal`
	bool probe_existed = false; // `probe_path` existed when the signal was sent
};

/// Runs `launch` to completion (or to its timeout) and returns what happened.
/// Capture ends when the child has exited and its output pipes hold no more
/// data, so a background grandchild that keeps a pipe open does not stall it.
/// SIGPIPE is ignored in the calling process while the call runs, which makes
/// it unsuitable for concurrent use from several threads.
run_result run(const run_spec& launch);
// Clean environment: only PATH, HOME, TMPDIR and the sanitizers' settings (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS, TSAN_OPTIONS) from the test's own
// environment are kept, then LC_ALL=C is set, then launch.env is applied (a pair with an empty value removes the variable).

/// A fresh scratch directory (canonical path) under $TMPDIR or /tmp, removed
/// recursively by the destructor, which first makes unreadable or
/// unwritable subdirectories accessible. Throws std::runtime_error when it
/// cannot be created.
struct scratch_dir {
	scratch_dir();
	~scratch_dir();
	scratch_dir(const scratch_dir&) = delete;
	scratch_dir& operator=(const scratch_dir&) = delete;
	std::string path;
	/// Set: the destructor leaves the directory in place (to look at a failure).
	bool keep = false;
	/// `path` + "/" + `name`.
	std::string file(const std::string& name) const;
};

/// The whole file; empty when it is missing or cannot be read.
std::string read_file(const std::string& path);
/// Creates or truncates `path` with exactly `mode` (the umask does not apply)
/// and writes `data`. Throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);
/// True when lstat succeeds (a dangling symlink exists).
bool file_exists(const std::string& path);

/// Glob-style comparison used for stderr expectations: a line of exactly "..." in `pattern` matches any number
/// of lines; everything else is compared exactly. Returns true on match.
/// Both texts are split at every newline, so a final newline gives an empty
/// last line: a missing or extra final newline is a mismatch unless a "..."
/// line at the end absorbs it.
bool lines_match(const std::string& pattern, const std::string& text);

} // namespace qktest
