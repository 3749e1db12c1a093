// SPDX-License-Identifier: MIT
#include "common/portkit.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void portkit_open_stdxxx(int err_status)
{
	for (int fd = 0; fd <= 2; ++fd) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;

		// Standard input is opened write-only and the output descriptors
		// read-only on purpose: any use of a descriptor that the caller
		// had closed then fails instead of silently reading or writing.
		const int flags = fd == 0 ? O_WRONLY | O_NOCTTY : O_RDONLY | O_NOCTTY;
		const int new_fd = open("/dev/null", flags);
		if (new_fd != fd) {
			if (new_fd != -1)
				close(new_fd);
			exit(err_status);
		}
	}
}
