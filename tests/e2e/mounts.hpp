// SPDX-License-Identifier: MIT
/// A file system of its own in a scratch directory, for the tests that
/// need one (a small one that runs full, one without extended attributes).
/// Mounting needs the superuser; the tests skip otherwise.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "support/runner.hpp"

namespace qktest {

/// A file system (`type`: tmpfs, ramfs) mounted at `disk` in the scratch
/// directory, in a mount namespace of this test process alone,
/// so that nothing is left mounted on the machine whatever happens; the
/// programs under test inherit the namespace.
class scratch_mount {
      public:
	scratch_mount(const scratch_dir& dir, const char* type, const std::string& options)
	    : path(dir.file("disk"))
	{
		if (geteuid() != 0 || !private_namespace())
			return;
		if (mkdir(path.c_str(), 0755) != 0)
			return;
		mounted_ = mount("qktest", path.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) == 0;
	}
	~scratch_mount()
	{
		if (mounted_)
			umount2(path.c_str(), MNT_DETACH);
	}
	scratch_mount(const scratch_mount&) = delete;
	scratch_mount& operator=(const scratch_mount&) = delete;

	bool mounted() const
	{
		return mounted_;
	}
	std::string file(const std::string& name) const
	{
		return path + "/" + name;
	}

	/// Bytes in use, from the file system's own count.
	unsigned long long used() const
	{
		struct statvfs st;
		if (statvfs(path.c_str(), &st) != 0)
			return 0;
		return static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * st.f_frsize;
	}

	const std::string path;

      private:
	static bool private_namespace()
	{
		static const bool done = unshare(CLONE_NEWNS) == 0
				&& mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
		return done;
	}

	bool mounted_ = false;
};

#define REQUIRE_MOUNT(disk) \
	if (!(disk).mounted()) \
	GTEST_SKIP() << "cannot mount a file system here (needs the superuser)"

} // namespace qktest
