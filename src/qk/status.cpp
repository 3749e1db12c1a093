// SPDX-License-Identifier: MIT
#include "qk/status.hpp"

namespace {

exit_status_type exit_status = E_SUCCESS;
bool no_warn = false;

} // namespace

void set_exit_status(exit_status_type new_status)
{
	if (exit_status != E_ERROR)
		exit_status = new_status;
}

void set_exit_no_warn()
{
	no_warn = true;
}

exit_status_type exit_status_final()
{
	return exit_status == E_WARNING && no_warn ? E_SUCCESS : exit_status;
}
