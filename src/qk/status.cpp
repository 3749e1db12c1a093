// SPDX-License-Identifier: MIT
#include "qk/status.hpp"

namespace {

exit_status_type exit_status = E_SUCCESS;
bool no_warn = false;
exit_status_type file_status = E_SUCCESS;

} // namespace

void set_exit_status(exit_status_type new_status)
{
	if (exit_status != E_ERROR)
		exit_status = new_status;
	if (file_status != E_ERROR)
		file_status = new_status;
}

void set_exit_no_warn()
{
	no_warn = true;
}

exit_status_type exit_status_final()
{
	return status_final_of(exit_status);
}

void status_file_start()
{
	file_status = E_SUCCESS;
}

exit_status_type status_file_get()
{
	return file_status;
}

void status_file_restore(exit_status_type status)
{
	file_status = status;
}

exit_status_type status_final_of(exit_status_type status)
{
	return status == E_WARNING && no_warn ? E_SUCCESS : status;
}
