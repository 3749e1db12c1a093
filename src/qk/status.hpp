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
