// SPDX-License-Identifier: MIT
/// Private to the two files of file_io, which nothing else includes: what
/// its output half (file_io_output.cpp: the directory descriptors, what a
/// finished output gets from its source, its creation and naming, the
/// checked removals) lends the io_pair's half (file_io.cpp: opening,
/// reading, writing and closing), which calls on it.
#pragma once

#include <string>

#include "qk/file_io.hpp"

/// Whether a call that failed with `err` met a full disk that the sources
/// before are about to free (`space_may_come`: the batch holds some, or its
/// closer has some to close): the step is then tried once more, unreported,
/// as a write that finds the disk full is.
[[nodiscard]] bool io_full_disk(int err, bool space_may_come);

/// Notes whether the process runs as the superuser (io_init).
void io_output_init();

/// The last component of `name`: the entry in its directory.
const char* io_base_name(const char* name);

/// The directory part of `name`, "." when it has none.
std::string io_dir_part(const char* name);

/// Opens, once, the pair's descriptor of our own of the directory of its
/// files (rm_dir_fd). Returns 0 or the errno of the failure.
[[nodiscard]] int io_open_dir(io_pair* pair);

/// Gives up one hold of a descriptor that io_open_dir gave.
void io_dir_release(int fd);

/// Creates the pair's output, without a name or under a hidden one.
/// Returns 0 or the errno of the failure.
[[nodiscard]] int io_create_dest(io_pair* pair);

/// Copies owner and group, extended attributes and access list, mode and
/// times from the source to the output; false after an error.
[[nodiscard]] bool io_copy_attrs(const io_pair* pair);

/// Gives the pair's complete output its final name; false after an error,
/// or, without a report, after a full disk while space may come
/// (`full_disk`, as for a write).
[[nodiscard]] bool io_name_dest(io_pair* pair);

/// Removes the output the pair created, by the name it has.
void io_remove_dest(io_pair* pair);
