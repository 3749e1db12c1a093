// SPDX-License-Identifier: MIT
/// The walk of -r: every regular file under a directory, handed on as if
/// it had been named, without ever following a symbolic link.
#pragma once

#include "qk/batch.hpp"
#include "qk/types.hpp"

/// What the walk hands each file to: `run(name, settings, waiting)`, with
/// the run's settings; `waiting` is the batch whose coded sources still
/// stand in the directories (null: none).
struct walk_worker {
	void (*run)(const char* name, const run_settings& settings, batch* waiting);
	batch* waiting;
};

/// With `name` a directory itself (not a link to one), hands every regular
/// file under it to `run`, depth first and in bytewise order of the names
/// within each directory; otherwise hands `name` itself to `run`. Links,
/// other special files and names that the mode passes by are named at
/// verbose level only; a directory that cannot be read is an error, and
/// the walk goes on. Stops when the user aborts. `settings` go to `run`
/// with each file.
void walk_run(const char* name, const run_settings& settings, const walk_worker& run);
