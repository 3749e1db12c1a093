// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef PORTKIT_NLS
#include <libintl.h>
#define PORTKIT_TEXT(s) gettext(s)
#else
#define PORTKIT_TEXT(s) (s)
#endif

void portkit_exit(int status, int err_status, bool show_error)
{
	// A run that already failed skips the checks; the C library flushes
	// the streams at exit as usual.
	if (status != err_status) {
		errno = 0;
		const bool ferror_err = ferror(stdout) != 0;
		const bool fclose_err = fclose(stdout) != 0;
		if (ferror_err || fclose_err) {
			status = err_status;
			if (show_error)
				fprintf(stderr, "%s: %s: %s\n", portkit_progname,
						PORTKIT_TEXT("Writing to standard output failed"),
						fclose_err ? strerror(errno)
							   : PORTKIT_TEXT("Unknown error"));
		}
	}

	if (status != err_status) {
		const bool ferror_err = ferror(stderr) != 0;
		const bool fclose_err = fclose(stderr) != 0;
		if (ferror_err || fclose_err)
			status = err_status;
	}

	exit(status);
}
