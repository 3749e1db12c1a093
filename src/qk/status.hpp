// SPDX-License-Identifier: MIT
/// The exit status that the run earns.
#pragma once

#include "qk/types.hpp"

/// Records E_ERROR or E_WARNING; a recorded error is never replaced.
void set_exit_status(exit_status_type status);

/// Makes a final warning status exit with 0 (-Q).
void set_exit_no_warn();

/// The status to exit with: what was recorded, with a warning turned into
/// success after -Q.
exit_status_type exit_status_final();

/// Starts a file's own account: what is recorded from now on is also the
/// file's (status_file_get).
void status_file_start();

/// The worst status recorded since status_file_start.
exit_status_type status_file_get();

/// Puts back the file's account as it was (`status`, from status_file_get)
/// after reports that belong to other files.
void status_file_restore(exit_status_type status);

/// `status` as the run would exit with it (-Q turns a warning into success).
exit_status_type status_final_of(exit_status_type status);
