// SPDX-License-Identifier: MIT
/// The durable batch: files whose outputs are complete wait, their sources
/// still open and their outputs open without their final names, until one
/// flush of each file system they are on makes the outputs' data durable;
/// then the outputs are named, a second flush makes the names durable, and
/// only then are their sources removed, in order, each after the checks of
/// io_done_remove. A batch ends when it is full, when
/// its first file has waited a second, before -f replaces a file, when a
/// file meets a full disk, and at the end of the run.
#pragma once

#include <sys/stat.h>

#include "qk/file_io.hpp"

/// Flushes the file system behind `fd` to stable storage. Returns 0 or the
/// errno of the failure.
using batch_flush_fn = int (*)(int fd);

/// The batch of a run, owned by whoever hands the files to the per-file
/// worker.
struct batch;

/// A batch that flushes by `flush` (null: syncfs, where a file system that
/// cannot flush at all is no failure). Without `durable` (--no-sync, or
/// no source is removed in this run) nothing is flushed and each source
/// goes as soon as its file is added.
[[nodiscard]] batch* batch_new(bool durable, batch_flush_fn flush);

/// Ends the batch (batch_end) and frees it with its descriptors.
void batch_free(batch* b);

/// Readies the pair of the file about to be coded: its reads hand control
/// back when the batch falls due (batch_tick), a full disk is not reported
/// while the batch holds sources whose removal frees space, and -f ends the
/// batch before it replaces a file.
void batch_prepare(batch* b, io_pair* pair);

/// The pair's destination has just been created, before its first write:
/// opens the flush descriptor of its file system when the batch has none.
void batch_output_created(batch* b, const io_pair* pair);

/// Takes over a finished file whose source may go (io_close), and ends the
/// batch when that makes it full. A file whose output cannot be flushed
/// (no descriptor could be spared) fails here.
void batch_add(batch* b, io_done* done);

/// Ends the batch when it is due and brings the pair's wake-up time and
/// full-disk setting up to date (null pair: none). Called while a long file
/// is coded and when a read of it was woken.
void batch_tick(batch* b, io_pair* pair);

/// Waits until `fd` has input (or an error, or a signal), ending the batch
/// when it falls due meanwhile: a list of names that pauses must not keep
/// the sources of finished files beyond the batch's second. Returns at
/// once when no file waits.
void batch_wait_input(batch* b, int fd);

/// Makes the outputs of the batch durable with one flush of each file
/// system they are on, names them, makes the names durable with a second
/// flush, then removes their sources in order (a removal that finds the
/// disk full while the others free space is tried once more after them);
/// a failed flush fails every file of the batch (outputs removed, sources
/// kept).
void batch_end(batch* b);

/// Whether the file `st` is a source that the batch will remove.
[[nodiscard]] bool batch_holds(const batch* b, const struct stat& st);

/// Whether `name` in the directory `dir_fd` is gone, or is a source that
/// the batch has coded and removes when ended here.
[[nodiscard]] bool batch_name_gone(batch* b, int dir_fd, const char* name);
