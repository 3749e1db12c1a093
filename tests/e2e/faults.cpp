// SPDX-License-Identifier: MIT
// Every watched system call of a run fails once, at every point where a clean
// run makes it: afterwards no byte of the user's data is lost, nothing partial
// is left behind, and the run ends with the message and status that belong
// to the failing call. Interrupted and short transfers change nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "e2e/qk_run.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

/// One line of the fault library's trace.
struct call {
	std::string kind;
	std::string target;
	std::string detail;
};

std::vector<call> read_trace(const std::string& path)
{
	std::vector<call> calls;
	std::istringstream in(read_file(path));
	std::string line;
	while (std::getline(in, line)) {
		const size_t tab1 = line.find('\t');
		const size_t tab2 = line.find('\t', tab1 + 1);
		if (tab1 == std::string::npos || tab2 == std::string::npos) {
			ADD_FAILURE() << "malformed trace line: " << line;
			continue;
		}
		calls.push_back({ line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1),
				line.substr(tab2 + 1) });
	}
	return calls;
}

/// The runs swept: compression (single- and multithreaded, and with outputs
/// under hidden names where files cannot be made without a name) and
/// decompression to files, decompression to standard output, and listing
/// (plain, and with block headers and checks).
enum class run_kind { compress,
	compress_threads,
	compress_hidden,
	decompress,
	to_stdout,
	list,
	list_blocks };

bool is_compress(run_kind kind)
{
	return kind == run_kind::compress || kind == run_kind::compress_threads
			|| kind == run_kind::compress_hidden;
}

bool is_list(run_kind kind)
{
	return kind == run_kind::list || kind == run_kind::list_blocks;
}

/// One of the files of a run: its name as given to qk, the name of its
/// output, and its contents.
struct job_file {
	std::string src;
	std::string dest;
	std::string plain;
	std::string packed;
};

/// Enough data for several buffers, whole zero blocks that become holes (the
/// last of them at the end), and an empty file: each takes its own path
/// through the reading, writing and closing code. The listing gets a file of
/// two streams with padding between them in place of the holes.
std::vector<job_file> job_files(run_kind kind)
{
	const std::string zeros(16384, '\0');
	const std::string holes = text_data(8192, 4) + zeros + text_data(8192, 5) + zeros;
	const std::string plain[] = { qktest::random_data(20000, 3), holes, "" };
	const char* names[] = { "a", "b", "c" };

	std::vector<job_file> files;
	for (size_t i = 0; i < 3; ++i) {
		std::string packed = qk_compress(plain[i], LZMA_CHECK_CRC64, 0);
		if (is_list(kind) && i == 1)
			packed += std::string(8, '\0') + qk_compress("second\n", LZMA_CHECK_CRC32, 0);
		const std::string name = names[i];
		if (is_compress(kind))
			files.push_back({ name, name + ".qk", plain[i], packed });
		else
			files.push_back({ name + ".qk", name, plain[i], packed });
	}
	return files;
}

/// What became of a file.
enum class fate {
	done,      // output complete, source removed (kept when writing to stdout
		   // or listing)
	untouched, // source intact, no output (a prefix of it on stdout; not
		   // listed)
	both,      // source intact and output complete: the removal failed
};

struct outcome {
	int status = 0;
	std::string err;
	size_t file = SIZE_MAX; // the file that did not end as done
	fate result = fate::done;
	bool whole_batch = false; // every file untouched: their flush failed
};

const char* const stdout_preamble = "earlier output\n";

class job {
      public:
	explicit job(run_kind kind)
	    : kind_(kind), files_(job_files(kind))
	{}

	/// Fills `dir` with the sources and returns the run of qk on them.
	run_spec prepare(const scratch_dir& dir) const
	{
		std::vector<std::string> args;
		switch (kind_) {
		case run_kind::compress:
			// The smallest preset keeps each run cheap; the level does
			// not change which calls are made.
			args = { "-0" };
			break;
		case run_kind::compress_threads:
			args = { "-0", "-T2" };
			break;
		case run_kind::compress_hidden:
			args = { "-0" };
			break;
		case run_kind::decompress:
			args = { "-d" };
			break;
		case run_kind::to_stdout:
			args = { "-dc" };
			break;
		case run_kind::list:
			args = { "-l" };
			break;
		case run_kind::list_blocks:
			args = { "-l", "-vv" };
			break;
		}
		for (const job_file& f : files_) {
			write_file(dir.file(f.src), is_compress(kind_) ? f.plain : f.packed);
			args.push_back(f.src);
		}
		run_spec launch = qk_spec(args, dir.path);
		if (kind_ == run_kind::compress_hidden)
			launch.env.emplace_back("QK_FAULT_NO_TMPFILE", "1");
		if (kind_ == run_kind::to_stdout) {
			// A regular file opened for appending: every byte is
			// written, after what it held.
			write_file(dir.file("out"), stdout_preamble);
			launch.stdout_path = dir.file("out");
			launch.stdout_append = true;
		}
		return launch;
	}

	std::vector<call> clean_trace() const
	{
		scratch_dir dir;
		run_spec launch = prepare(dir);
		inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		clean_out_ = r.out;
		check(dir, outcome(), r.out);
		std::vector<call> calls = read_trace(dir.file("trace"));
		for (call& c : calls)
			c.target = local(c.target, dir.path);
		return calls;
	}

	/// Predicts the outcome of a run whose call `trace[index]` of the clean
	/// trace fails with `err`.
	outcome predict(const std::vector<call>& trace, size_t index, int err) const;

	/// Checks the files and what was listed on standard output (`out`)
	/// against `expected`; the status and messages are checked by the caller.
	void check(const scratch_dir& dir, const outcome& expected, const std::string& out) const;

      private:
	/// The name as qk sees it: relative to the run's directory `dir`.
	std::string local(const std::string& target, const std::string& dir) const
	{
		std::string t = target;
		const std::string deleted = " (deleted)";
		if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
			t.erase(t.size() - deleted.size());
		if (t == dir)
			return ".";
		if (kind_ == run_kind::to_stdout && t == dir + "/out")
			return "(stdout)";
		if (t.compare(0, dir.size() + 1, dir + "/") == 0)
			return t.substr(dir.size() + 1);
		return t;
	}

	/// The listing of a clean run over every file but `left_out`.
	const std::string& listing_without(size_t left_out) const
	{
		auto it = listings_.find(left_out);
		if (it != listings_.end())
			return it->second;
		scratch_dir dir;
		std::vector<std::string> args = { "-l" };
		for (size_t i = 0; i < files_.size(); ++i) {
			write_file(dir.file(files_[i].src), files_[i].packed);
			if (i != left_out)
				args.push_back(files_[i].src);
		}
		const run_result r = qk(args, dir.path);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		return listings_[left_out] = r.out;
	}

	run_kind kind_;
	std::vector<job_file> files_;
	mutable std::map<size_t, std::string> listings_;
	mutable std::string clean_out_;
};

outcome job::predict(const std::vector<call>& trace, size_t index, int err) const
{
	// The file a call belongs to is the last one whose source or output
	// was touched; a call's rank tells apart the calls of one kind on one
	// file (the first lstat checks the source, a later one precedes its
	// removal).
	size_t current = SIZE_MAX;
	bool is_src = false;
	bool is_dest = false;
	int rank = 0;
	const call& failing = trace[index];
	std::vector<std::string> targets;
	// The file whose output each hidden name is.
	std::map<std::string, size_t> hidden;
	for (size_t i = 0; i <= index; ++i) {
		std::string t = trace[i].target;
		for (size_t f = 0; f < files_.size(); ++f) {
			if (t == files_[f].src || (kind_ != run_kind::to_stdout && t == files_[f].dest))
				current = f;
		}
		// The outputs of a batch are named together at its end: a link
		// or rename to an output's name is that file's.
		const std::string& to = trace[i].detail;
		if (trace[i].kind == "linkat" || trace[i].kind == "renameat2")
			for (size_t f = 0; f < files_.size(); ++f)
				if (to.size() > files_[f].dest.size()
						&& to.compare(to.size() - files_[f].dest.size() - 1, std::string::npos,
								   "/" + files_[f].dest)
								== 0)
					current = f;
		if (t.rfind(".qk-tmp-", 0) == 0) {
			const auto known = hidden.find(t);
			if (known != hidden.end())
				current = known->second;
			else if (current != SIZE_MAX)
				hidden[t] = current;
		}
		// An output without a name yet, or with a hidden one, is the
		// current file's.
		if ((t == "(unnamed)" || t.rfind(".qk-tmp-", 0) == 0) && current != SIZE_MAX)
			t = files_[current].dest;
		targets.push_back(t);
	}
	const std::string& target = targets[index];
	for (size_t i = 0; i <= index; ++i)
		if (trace[i].kind == failing.kind && targets[i] == target)
			++rank;
	// A source is removed under a name of qk's own, to which it is moved
	// first.
	const bool moved_src = target.compare(0, 7, ".qk-rm-") == 0;
	if (current != SIZE_MAX) {
		is_src = target == files_[current].src || moved_src;
		// The output has no name until it is complete.
		is_dest = kind_ == run_kind::to_stdout ? target == "(stdout)"
						       : target == files_[current].dest;
	}

	const std::string& kind = failing.kind;
	// An open's detail is its flags, in octal: the directory by which the
	// batch flushes is opened for reading, not as a path only.
	const unsigned long open_flags = kind == "open" ? std::strtoul(failing.detail.c_str(), nullptr, 0) : 0;
	const bool flush_dir_open = kind == "open" && (open_flags & (O_PATH | O_ACCMODE)) == 0;
	const std::string text = strerror(err);
	const std::string x = current != SIZE_MAX ? files_[current].src : "";
	const std::string y = kind_ == run_kind::to_stdout ? "(stdout)"
			: current != SIZE_MAX              ? files_[current].dest
							   : "";

	outcome o;
	auto error = [&](const std::string& message, fate result = fate::untouched) {
		o.status = 1;
		o.err = "qk: " + message + "\n";
		o.file = current;
		o.result = result;
	};
	auto warning = [&](const std::string& message) {
		o.status = 2;
		o.err = "qk: " + message + "\n";
	};
	// Calls that have nothing to do with the user's files, or whose failure
	// only costs an optimisation. A control group file that cannot be read
	// sets no limit, as on a machine without one.
	const bool cgroup_file = target.rfind("/sys/fs/cgroup/", 0) == 0
			|| (target.rfind("/proc/", 0) == 0 && target.size() > 7
					&& target.compare(target.size() - 7, 7, "/cgroup") == 0);
	const bool harmless = (current == SIZE_MAX && (kind == "fcntl" || kind == "fstat"))
			|| cgroup_file;

	if (kind == "open" && is_src) {
		if (err != EINTR)
			error(x + ": " + text);
	} else if (kind == "open" && (is_dest || (target == "." && !flush_dir_open)) && err == ENOSPC
			&& current > 0 && kind_ != run_kind::to_stdout) {
		// The output cannot be created for a full disk while the files
		// before still hold their sources' space and inodes: the batch
		// ends, and the file is tried once more, this time with success.
	} else if (kind == "open" && is_dest) {
		// Under a hidden name.
		if (err != EINTR)
			error(y + ": " + text);
	} else if (kind == "renameat2" && is_dest) {
		// The hidden name to the final one.
		if (err != EINTR)
			error(y + ": " + text);
	} else if (kind == "open" && target == "." && flush_dir_open) {
		// The directory by which the file system is flushed: the output
		// opened again for reading serves as well.
	} else if (kind == "fstat" && target == ".") {
		// Which file system the flush directory is on: unknown, the
		// output opened again for reading is taken instead.
	} else if (kind == "open" && target == ".") {
		// The directory in which the output is created (first a
		// descriptor of it, then the output without a name) and the
		// source is removed.
		if (err != EINTR)
			error(y + ": " + text);
	} else if (kind == "lstat" && is_dest) {
		// Whether the output's name is free.
		error(y + ": " + text);
	} else if (kind == "linkat" && (is_dest || target.rfind("/proc/self/fd/", 0) == 0)) {
		// The complete output gets its name (a link of its descriptor,
		// or through /proc where the kernel refuses that): without it,
		// it is gone.
		if (err != EINTR)
			error(y + ": " + text);
	} else if (kind == "flistxattr" && is_src) {
		if (err != EINTR)
			error(y + ": Cannot copy the extended attributes: " + text);
	} else if (kind == "fstat" && is_dest && rank == 2 && kind_ != run_kind::to_stdout) {
		// The check of the output's rights once they are set.
		error(y + ": Cannot set the file permissions: " + text);
	} else if (kind == "syncfs") {
		// The one flush of all the files, before any source goes: each
		// of them fails.
		if (err != EINTR) {
			o.status = 1;
			o.whole_batch = true;
			for (const job_file& f : files_)
				o.err += "qk: " + f.dest + ": Closing the file failed: " + text + "\n";
		}
	} else if (kind == "lstat" && moved_src) {
		// What was moved away cannot be shown to be the file that was
		// read: it goes back.
		error(x + ": Cannot remove: " + text, fate::both);
	} else if (kind == "lstat" && is_src) {
		// The second one, before the removal, finds the name no longer
		// leading to the file that was read: the source stays, alone.
		if (rank == 1)
			error(x + ": " + text);
		else
			error(x + ": File seems to have been moved, not removing");
	} else if ((kind == "fcntl" || kind == "fstat") && is_src) {
		// An fstat before the removal that fails keeps the source, alone.
		error(x + ": " + text);
	} else if (kind == "fcntl" && target == "(stdout)") {
		// Only decides whether holes are made.
	} else if (kind == "fstat" && is_dest) {
		// Without the status, no holes: the data is still all there.
	} else if (kind == "lseek" && is_src) {
		error(x + ": Error seeking the file: " + text);
	} else if (kind == "read" && is_src) {
		if (err != EINTR)
			error(x + ": Read error: " + text);
	} else if (kind == "write" && is_dest && err == ENOSPC && current > 0 && kind_ != run_kind::to_stdout) {
		// The batch of the files before still holds their sources: it
		// ends, and the file is tried once more, this time with success.
	} else if (kind == "write" && is_dest) {
		if (err != EINTR)
			error(y + ": Write error: " + text);
	} else if (kind == "lseek" && is_dest) {
		// A seek by 0 only asks where standard output stands.
		if (failing.detail.compare(0, 2, "0:") != 0)
			error(y + ": Seeking failed when trying to create a sparse file: " + text);
	} else if (kind == "close" && is_dest) {
		error(y + ": Closing the file failed: " + text);
	} else if (kind == "close" && (is_src || target == ".")) {
		// Nothing was written through these descriptors.
	} else if (kind == "fchown" && is_dest && rank == 1) {
		// Only the superuser can expect to give a file away.
		if (geteuid() == 0)
			warning(y + ": Cannot set the file owner: " + text);
	} else if (kind == "fchown" && is_dest && rank == 2) {
		warning(y + ": Cannot set the file group: " + text);
	} else if (kind == "fchmod" && is_dest) {
		warning(y + ": Cannot set the file permissions: " + text);
	} else if (kind == "futimes" && is_dest) {
		// The times are copied on a best-effort basis.
	} else if (kind == "getxattr" && failing.detail == "system.posix_acl_default") {
		// Whether the output's directory gives new files an access list:
		// unknown, the output's inherited one is removed, and there is
		// none.
	} else if (kind == "renameat2" && is_src && !moved_src && err == ENOSPC && files_.size() > 1) {
		// The rename to a name of qk's own for the removal may need a
		// new block of the directory, which the batch's other sources
		// free as they go: it is tried once more after them.
	} else if ((kind == "renameat2" || kind == "unlink") && is_src) {
		// Moved away and then removed; a failure puts it back.
		if (err != EINTR)
			error(x + ": Cannot remove: " + text, fate::both);
	} else if (!harmless) {
		ADD_FAILURE() << "no prediction for " << kind << " on " << failing.target << " ("
			      << failing.detail << ")";
	}
	return o;
}

void job::check(const scratch_dir& dir, const outcome& expected, const std::string& out) const
{
	std::vector<fate> fates(files_.size(), expected.whole_batch ? fate::untouched : fate::done);
	if (expected.file != SIZE_MAX)
		fates[expected.file] = expected.result;
	// No hidden output nor a file caught in its removal is left behind.
	for (const std::string& name : dir_entries(dir.path))
		EXPECT_NE(name.rfind(".qk-", 0), 0u) << "left behind: " << name;

	if (is_list(kind_)) {
		for (const job_file& f : files_)
			EXPECT_TRUE(read_file(dir.file(f.src)) == f.packed) << f.src << " changed";
		// A file that fails is left out of the listing and its totals. With
		// block details a failure may come in the middle of a file's lines,
		// so only a run without a failure is compared there.
		if (kind_ == run_kind::list) {
			EXPECT_EQ(out, listing_without(expected.file));
		} else if (expected.file == SIZE_MAX) {
			EXPECT_EQ(out, clean_out_);
		}
		return;
	}

	if (kind_ == run_kind::to_stdout) {
		// The sources stay; standard output holds every completed file and,
		// for a failed one, what was written before the failure.
		const std::string out = read_file(dir.file("out"));
		size_t pos = std::string(stdout_preamble).size();
		EXPECT_EQ(out.substr(0, pos), stdout_preamble);
		for (size_t i = 0; i < files_.size(); ++i) {
			const job_file& f = files_[i];
			SCOPED_TRACE(f.src);
			EXPECT_TRUE(read_file(dir.file(f.src)) == f.packed) << "source changed";
			size_t len = f.plain.size();
			if (fates[i] != fate::done) {
				size_t rest = 0;
				for (size_t j = i + 1; j < files_.size(); ++j)
					rest += files_[j].plain.size();
				ASSERT_GE(out.size(), pos + rest);
				len = out.size() - pos - rest;
				ASSERT_LE(len, f.plain.size());
			}
			EXPECT_TRUE(out.compare(pos, len, f.plain, 0, len) == 0) << "wrong output at " << pos;
			pos += len;
		}
		EXPECT_EQ(pos, out.size());
		return;
	}

	for (size_t i = 0; i < files_.size(); ++i) {
		const job_file& f = files_[i];
		SCOPED_TRACE(f.src);
		const std::string source = is_compress(kind_) ? f.plain : f.packed;
		if (fates[i] == fate::done)
			EXPECT_FALSE(file_exists(dir.file(f.src)));
		else
			EXPECT_TRUE(read_file(dir.file(f.src)) == source) << "source changed or missing";

		if (fates[i] == fate::untouched) {
			EXPECT_FALSE(file_exists(dir.file(f.dest)));
			continue;
		}
		const std::string output = read_file(dir.file(f.dest));
		if (is_compress(kind_)) {
			std::string decoded;
			EXPECT_TRUE(qk_decompress(output, &decoded) && decoded == f.plain)
					<< "output does not decode to the source";
		} else {
			EXPECT_TRUE(output == f.plain) << "wrong output of " << output.size() << " bytes";
		}
	}
}

const char* kind_name(run_kind kind)
{
	switch (kind) {
	case run_kind::compress:
		return "compress";
	case run_kind::compress_threads:
		return "compress_threads";
	case run_kind::compress_hidden:
		return "compress_hidden";
	case run_kind::decompress:
		return "decompress";
	case run_kind::to_stdout:
		return "to_stdout";
	case run_kind::list:
		return "list";
	case run_kind::list_blocks:
		return "list_blocks";
	}
	return "?";
}

struct sweep_param {
	run_kind kind;
	int err;
};

class FaultSweep : public ::testing::TestWithParam<sweep_param> {};

// Every call of the clean run fails in turn; what is left and what is said
// must match the failing call.
TEST_P(FaultSweep, EveryCallFailsOnce)
{
	const job j(GetParam().kind);
	const int err = GetParam().err;
	const std::vector<call> trace = j.clean_trace();
	// A run of several files makes dozens of calls; far fewer means the
	// trace was not recorded.
	ASSERT_GT(trace.size(), 15u);

	std::map<std::string, long> seen;
	for (size_t i = 0; i < trace.size(); ++i) {
		const call& c = trace[i];
		const long n = ++seen[c.kind];
		SCOPED_TRACE(c.kind + " #" + std::to_string(n) + " on " + c.target + " (" + c.detail + ")");

		scratch_dir dir;
		run_spec launch = j.prepare(dir);
		inject_faults(&launch, { { "QK_FAULT_CALL", c.kind }, { "QK_FAULT_N", std::to_string(n) }, { "QK_FAULT_ERRNO", std::to_string(err) } });
		const outcome expected = j.predict(trace, i, err);
		const run_result r = run(launch);
		EXPECT_EQ(r.term_signal, 0);
		EXPECT_EQ(r.exit_status, expected.status);
		EXPECT_EQ(r.err, expected.err);
		j.check(dir, expected, r.out);
		if (HasFailure())
			return;
	}
	RecordProperty("fault_points", static_cast<int>(trace.size()));
}

std::vector<sweep_param> sweep_params()
{
	std::vector<sweep_param> params;
	for (run_kind kind : { run_kind::compress, run_kind::decompress, run_kind::to_stdout,
			     run_kind::list, run_kind::list_blocks })
		for (int err : { EIO, ENOSPC, EACCES, EINTR })
			params.push_back({ kind, err });
	// The threaded encoder makes the same calls from the main thread; one
	// errno shows that its threads end cleanly on every failure.
	params.push_back({ run_kind::compress_threads, EIO });
	for (int err : { EIO, EINTR })
		params.push_back({ run_kind::compress_hidden, err });
	return params;
}

std::string sweep_name(const ::testing::TestParamInfo<sweep_param>& info)
{
	const int err = info.param.err;
	const char* e = err == EIO ? "EIO" : err == ENOSPC ? "ENOSPC"
			: err == EACCES                    ? "EACCES"
							   : "EINTR";
	return std::string(kind_name(info.param.kind)) + "_" + e;
}

INSTANTIATE_TEST_SUITE_P(AllCalls, FaultSweep, ::testing::ValuesIn(sweep_params()), sweep_name);

// A storm of interruptions or of short transfers is no error at all: the
// result is that of a clean run.
TEST(Faults, InterruptedAndShortTransfersChangeNothing)
{
	struct storm {
		const char* name;
		const char* call;
		std::vector<std::pair<std::string, std::string>> settings;
	};
	const storm storms[] = {
		{ "10000 interrupted reads in a row", "read", { { "QK_FAULT_COUNT", "10000" }, { "QK_FAULT_ERRNO", "EINTR" } } },
		{ "10000 interrupted writes in a row", "write", { { "QK_FAULT_COUNT", "10000" }, { "QK_FAULT_ERRNO", "EINTR" } } },
		// Every other call fails: each real call is interrupted once.
		{ "every read interrupted", "read", { { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_EVERY", "2" }, { "QK_FAULT_ERRNO", "EINTR" } } },
		{ "every write interrupted", "write", { { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_EVERY", "2" }, { "QK_FAULT_ERRNO", "EINTR" } } },
		{ "every read one byte", "read", { { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_SHORT", "1" } } },
		{ "every write one byte", "write", { { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_SHORT", "1" } } },
		{ "every third read short", "read", { { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_EVERY", "3" }, { "QK_FAULT_SHORT", "100" } } },
		{ "every third write short", "write", { { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_EVERY", "3" }, { "QK_FAULT_SHORT", "100" } } },
	};
	for (run_kind kind : { run_kind::compress, run_kind::decompress, run_kind::to_stdout, run_kind::list }) {
		const job j(kind);
		for (const storm& s : storms) {
			SCOPED_TRACE(std::string(kind_name(kind)) + ": " + s.name);
			scratch_dir dir;
			run_spec launch = j.prepare(dir);
			auto settings = s.settings;
			settings.emplace_back("QK_FAULT_CALL", s.call);
			inject_faults(&launch, settings);
			const run_result r = run(launch);
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.err, "");
			j.check(dir, outcome(), r.out);
		}
	}
}

// Opening a source for standard output may wait (on a FIFO) and is the one
// open that a signal can interrupt.
TEST(Faults, InterruptedOpensOfTheSourceAreRetried)
{
	const job j(run_kind::to_stdout);
	scratch_dir dir;
	run_spec launch = j.prepare(dir);
	inject_faults(&launch, { { "QK_FAULT_CALL", "open" }, { "QK_FAULT_COUNT", "-1" }, { "QK_FAULT_EVERY", "2" }, { "QK_FAULT_ERRNO", "EINTR" } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	j.check(dir, outcome(), r.out);
}

} // namespace
