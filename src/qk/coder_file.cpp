// SPDX-License-Identifier: MIT
// The file side of the coder: coder_run opens the file in hand through
// file_io, sets up over its io_pair the data_source (whose reads and tick
// keep the batch's time) and the data_sink (whose opening creates the
// destination) that coder_code, in coder.cpp, codes between, then closes
// the file and hands a source that may go to the batch; a file that met a
// full disk while the batch held sources gets a second try.
#include "qk/coder.hpp"

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "qk/batch.hpp"
#include "qk/block.hpp"
#include "qk/coder_internal.hpp"
#include "qk/file_io.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"

using coder_detail::clock_ms;

namespace {

/// The file layer behind the source and the sink of the file in hand: its
/// pair, and the batch whose time its reads keep and that its output joins.
struct file_ends {
	io_pair* pair;
	batch* waiting;
};

io_pair* pair_of(const data_source* src)
{
	return static_cast<const file_ends*>(src->context)->pair;
}

/// What the pair's reads have come to, for the coder.
void source_follow(data_source* src)
{
	const io_pair* pair = pair_of(src);
	src->eof = pair->src_eof;
	src->bytes_read = pair->src_bytes_read;
}

/// io_read that ends the batch of finished files when it falls due while
/// the input pauses, and reads on.
bool file_read(data_source* src, uint8_t* buf, size_t size, size_t* got)
{
	const file_ends* ends = static_cast<const file_ends*>(src->context);
	*got = 0;
	bool ok = true;
	while (true) {
		size_t n;
		if (!io_read(ends->pair, buf + *got, size - *got, &n)) {
			*got = 0;
			ok = false;
			break;
		}
		*got += n;
		if (!ends->pair->woken)
			break;
		batch_tick(ends->waiting, ends->pair);
	}
	source_follow(src);
	return ok;
}

/// io_read_within that ends the batch of finished files when it falls due
/// while the input pauses, and waits on for the rest of `wait_ms`.
bool file_read_within(data_source* src, uint8_t* buf, size_t size, int wait_ms, size_t* got)
{
	const file_ends* ends = static_cast<const file_ends*>(src->context);
	const uint64_t start = clock_ms();
	int wait = wait_ms;
	bool ok = true;
	while (true) {
		if (!io_read_within(ends->pair, buf, size, wait, got)) {
			ok = false;
			break;
		}
		if (!ends->pair->woken)
			break;
		batch_tick(ends->waiting, ends->pair);
		if (wait_ms >= 0) {
			const uint64_t passed = clock_ms() - start;
			if (passed >= static_cast<uint64_t>(wait_ms))
				break;
			wait = wait_ms - static_cast<int>(passed);
		}
	}
	source_follow(src);
	return ok;
}

/// The batch ends while a long file is coded when it falls due.
void file_tick(data_source* src)
{
	const file_ends* ends = static_cast<const file_ends*>(src->context);
	batch_tick(ends->waiting, ends->pair);
}

/// A regular file read from its start: standard input may have been read
/// in part before us.
bool file_whole(const data_source* src, list_source* whole)
{
	const io_pair* pair = pair_of(src);
	if (src->size == UINT64_MAX
			|| lseek(pair->src_fd, 0, SEEK_CUR) != static_cast<off_t>(src->bytes_read))
		return false;
	*whole = block_source_fd(src->name, pair->src_fd, src->size);
	return true;
}

/// Creates the destination; the batch opens, before the first write, what
/// it flushes that file system by.
bool file_open(data_sink* out)
{
	const file_ends* ends = static_cast<const file_ends*>(out->context);
	if (!io_open_dest(ends->pair))
		return false;
	batch_output_created(ends->waiting, ends->pair);
	out->whole_blocks = ends->pair->dest_try_sparse;
	return true;
}

bool file_write(data_sink* out, const uint8_t* data, size_t size)
{
	io_pair* pair = static_cast<const file_ends*>(out->context)->pair;
	const bool ok = io_write(pair, data, size);
	out->written = pair->dest_bytes_written;
	return ok;
}

/// Finishes the file and hands its source, when it may go, to the batch.
void coder_close(io_pair* pair, batch* waiting, bool success)
{
	// One critical section for both: the signals are blocked and let go
	// once per file, not once for each step.
	signals_block();
	io_done done;
	if (io_close(pair, success, &done))
		batch_add(waiting, &done);
	signals_unblock();
}

/// coder_run for one try (`again`: the second); true when the file met a
/// full disk while the batch held sources, whose removal may make room for
/// it.
[[nodiscard]] bool coder_run_once(const char* filename, const run_settings& settings,
		batch* waiting, bool again)
{
	if (again)
		message_file_again();
	else
		message_filename(filename);

	// Standard output takes any kind of file but a directory, and -f
	// lets links of every kind and files with special bits through.
	const io_src_rules rules = { !opt_stdout, opt_stdout || opt_force, opt_force };
	io_pair* pair = io_open_src(filename, rules);
	if (pair != nullptr && pair->src_fd != STDIN_FILENO && batch_holds(waiting, pair->src_st)) {
		// Named a second time, it is a file that has been coded and waits
		// for its removal: once the batch ends it is gone, as it would be
		// without batches.
		(void)io_close(pair, false, nullptr);
		batch_end(waiting);
		pair = io_open_src(filename, rules);
	}
	if (pair == nullptr) {
		message_file_start(robot_unknown);
		message_file_end(false);
		return false;
	}

	// The input's size is worked out once, here.
	file_ends ends { pair, waiting };
	data_source src { pair->src_name, io_src_size(pair), S_ISREG(pair->src_st.st_mode),
		file_read, file_read_within, file_tick, file_whole, &ends, false, 0, false,
		opt_keep_original || pair->src_fd == STDIN_FILENO };
	data_sink out { file_open, file_write, &ends, false, 0 };
	message_file_start(src.size);
	batch_prepare(waiting, pair);
	pair->src_keep = settings.salvage && opt_mode != MODE_COMPRESS;

	// The final progress line waits for the close, whose naming may also
	// find the disk full: the user sees one line for the file, the try's
	// that is not made again.
	if (!again)
		message_progress_hold();
	const bool success = coder_code(&src, &out, settings);
	pair->src_has_more = src.has_more;
	coder_close(pair, waiting, success);
	message_progress_release(!pair->full_disk || user_abort);
	// A file that gets another try goes on under the same records.
	if (!pair->full_disk)
		message_file_end(success);
	return pair->full_disk;
}

} // namespace

void coder_run(const char* filename, const run_settings& settings, batch* waiting)
{
	// A file that met a full disk while the batch's sources still held
	// their space gets a second try once they are gone.
	bool again = coder_run_once(filename, settings, waiting, false);
	if (again && !user_abort) {
		batch_end(waiting);
		again = coder_run_once(filename, settings, waiting, true);
	}
	if (again)
		message_file_end(false);
}
