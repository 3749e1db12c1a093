/// The exit status that the run earns.
#pragma once

enum exit_status_type { E_SUCCESS = 0, E_ERROR = 1, E_WARNING = 2 };

/// Records E_ERROR or E_WARNING; a recorded error is never replaced.
void set_exit_status(exit_status_type status);

/// Makes a final warning status exit with 0 (-Q).
void set_exit_no_warn();
