// A file system that really runs full, while compressing and while
// decompressing: the failing file keeps its source and leaves no output, the
// space is given back, and the next file that fits is still done. Needs the
// right to mount (the superuser); skipped otherwise.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

/// A small tmpfs mounted in a mount namespace of this test process alone,
/// so that nothing is left mounted on the machine whatever happens; the
/// programs under test inherit the namespace.
class small_tmpfs {
      public:
	small_tmpfs(const scratch_dir& dir, const std::string& options)
	    : path(dir.file("disk"))
	{
		if (geteuid() != 0 || !private_namespace())
			return;
		if (mkdir(path.c_str(), 0755) != 0)
			return;
		mounted_ = mount("qktest", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
	}
	~small_tmpfs()
	{
		if (mounted_)
			umount2(path.c_str(), MNT_DETACH);
	}
	small_tmpfs(const small_tmpfs&) = delete;
	small_tmpfs& operator=(const small_tmpfs&) = delete;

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
	GTEST_SKIP() << "cannot mount a tmpfs here (needs the superuser)"

/// A run of qk in the small file system; the names of the files to check
/// afterwards are relative to the scratch directory, so they begin with
/// "disk/".
run_spec qk_on(const small_tmpfs& disk, std::vector<std::string> args)
{
	run_spec launch = qk_case(std::move(args));
	launch.cwd = disk.path;
	return launch;
}

} // namespace

TEST(FullDisk, CompressionRunsOutOfSpace)
{
	scratch_dir dir;
	small_tmpfs disk(dir, "size=1m");
	REQUIRE_MOUNT(disk);

	// Both sources take most of the megabyte; the incompressible one
	// cannot be written a second time.
	const std::string big = qktest::random_data(600 << 10, 1);
	const std::string small = text_data(8 << 10, 2);
	write_file(disk.file("big"), big);
	write_file(disk.file("small"), small);
	const unsigned long long before = disk.used();

	check_case(qk_on(disk, { "-0", "big", "small" }),
			{ 1, "", "qk: big.qk: Write error: No space left on device\n",
					{ { "disk/big", big }, { "disk/big.qk", absent() }, { "disk/small", absent() },
							{ "disk/small.qk", qk_of(small) } } },
			&dir);
	// The failed output gave its space back.
	EXPECT_LE(disk.used(), before);
}

TEST(FullDisk, DecompressionRunsOutOfSpace)
{
	scratch_dir dir;
	small_tmpfs disk(dir, "size=1m");
	REQUIRE_MOUNT(disk);

	// Three mebibytes of repeated text pack into a few kibibytes.
	std::string big;
	const std::string piece = text_data(64 << 10, 3);
	while (big.size() < (3 << 20))
		big += piece;
	const std::string small = text_data(100 << 10, 4);
	const std::string big_packed = qk_compress(big, LZMA_CHECK_CRC64, 1);
	ASSERT_LT(big_packed.size(), 300u << 10);
	write_file(disk.file("big.qk"), big_packed);
	write_file(disk.file("small.qk"), qk_compress(small));

	// The failed file's space is free again for the one after it.
	check_case(qk_on(disk, { "-d", "big.qk", "small.qk" }),
			{ 1, "", "qk: big: Write error: No space left on device\n",
					{ { "disk/big.qk", big_packed }, { "disk/big", absent() }, { "disk/small.qk", absent() },
							{ "disk/small", small } } },
			&dir);

	// Standard output on the full disk: the data written so far cannot be
	// taken back, but the failure is reported and the source stays.
	run_spec launch = qk_on(disk, { "-dc", "big.qk" });
	launch.stdout_path = disk.file("out");
	check_case(launch, { 1, "", "qk: (stdout): Write error: No space left on device\n", { { "disk/big.qk", big_packed } } },
			&dir);
}

// Holes take no space: a file far larger than the disk decompresses when it
// is mostly zeros, and fails cleanly when the holes are switched off.
TEST(FullDisk, HolesFitWhereTheirBytesWouldNot)
{
	scratch_dir dir;
	small_tmpfs disk(dir, "size=1m");
	REQUIRE_MOUNT(disk);

	const std::string sparse = "start" + std::string(8 << 20, '\0') + "end";
	const std::string packed = qk_compress(sparse);
	write_file(disk.file("sparse.qk"), packed);

	check_case(qk_on(disk, { "-d", "-k", "--no-sparse", "sparse.qk" }),
			{ 1, "", "qk: sparse: Write error: No space left on device\n",
					{ { "disk/sparse", absent() }, { "disk/sparse.qk", packed } } },
			&dir);
	check_case(qk_on(disk, { "-d", "sparse.qk" }),
			{ 0, "", "", { { "disk/sparse", sparse }, { "disk/sparse.qk", absent() } } }, &dir);
}

// No inode left for the output: the open fails, nothing else happens.
TEST(FullDisk, NoRoomForAnotherFile)
{
	scratch_dir dir;
	// The root directory and the source use the two inodes.
	small_tmpfs disk(dir, "size=1m,nr_inodes=2");
	REQUIRE_MOUNT(disk);

	write_file(disk.file("notes"), "notes\n");
	check_case(qk_on(disk, { "notes" }),
			{ 1, "", "qk: notes.qk: No space left on device\n",
					{ { "disk/notes", "notes\n" }, { "disk/notes.qk", absent() } } },
			&dir);
}
