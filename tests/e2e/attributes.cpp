// SPDX-License-Identifier: MIT
// An output that replaces its source gets everything the source had: its
// access list and extended attributes as well as owner, mode and times. What
// the system cannot copy is a warning, and the output is then never more
// open than the source was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e/mounts.hpp"
#include "e2e/qk_run.hpp"
#include "support/cases.hpp"
#include "support/fixtures.hpp"

using namespace qktest;

namespace {

using attrs = std::map<std::string, std::string>;

/// The extended attributes of `path`, names and values, the link itself
/// where it is one.
attrs attrs_of(const std::string& path)
{
	attrs found;
	std::vector<char> names(65536);
	const ssize_t len = llistxattr(path.c_str(), names.data(), names.size());
	for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(strlen(&names[at])) + 1) {
		std::string value(65536, '\0');
		const ssize_t size = lgetxattr(path.c_str(), &names[at], &value[0], value.size());
		value.resize(size < 0 ? 0 : static_cast<size_t>(size));
		found[&names[at]] = value;
	}
	return found;
}

mode_t mode_of(const std::string& path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const char* const acl_name = "system.posix_acl_access";

/// The tags of an access list's entries.
enum : uint16_t { USER_OBJ = 0x01,
	USER = 0x02,
	GROUP_OBJ = 0x04,
	MASK = 0x10,
	OTHER = 0x20 };
constexpr uint32_t no_id = 0xffffffff;

struct acl_entry {
	uint16_t tag;
	uint16_t perm;
	uint32_t id;
};

/// An access list as the system stores it: a version word, then each entry
/// as tag, rights and id, little-endian, in the order of tags and ids.
std::string acl_value(const std::vector<acl_entry>& entries)
{
	std::string v;
	const auto put = [&v](uint32_t x, int bytes) {
		for (int i = 0; i < bytes; ++i)
			v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
	};
	put(2, 4);
	for (const acl_entry& e : entries) {
		put(e.tag, 2);
		put(e.perm, 2);
		put(e.id, 4);
	}
	return v;
}

/// Mode 600 with a list that denies the owning group and lets another
/// account read and write (the mode's group bits become the mask, rw).
const std::string denying_acl = acl_value({ { USER_OBJ, 6, no_id }, { USER, 6, 65534 },
		{ GROUP_OBJ, 0, no_id }, { MASK, 6, no_id }, { OTHER, 0, no_id } });
/// Mode 640 with a list of the base entries and a mask.
const std::string plain_acl = acl_value({ { USER_OBJ, 6, no_id }, { GROUP_OBJ, 4, no_id }, { MASK, 4, no_id },
		{ OTHER, 0, no_id } });

/// Who may do what with a file, by its mode and access list: the owning
/// group, others and each named account, as rights 0 to 7.
struct rights {
	unsigned group;
	unsigned other;
	std::map<uint32_t, unsigned> users;
};

rights rights_of(mode_t mode, const attrs& a)
{
	rights r { (mode >> 3) & 7u, mode & 7u, {} };
	const auto it = a.find(acl_name);
	if (it == a.end())
		return r;
	const std::string& v = it->second;
	unsigned mask = 7;
	const auto le = [&v](size_t at, int bytes) {
		uint32_t x = 0;
		for (int i = bytes - 1; i >= 0; --i)
			x = x << 8 | static_cast<uint8_t>(v[at + static_cast<size_t>(i)]);
		return x;
	};
	for (size_t at = 4; at + 8 <= v.size(); at += 8)
		if (le(at, 2) == MASK)
			mask = le(at + 2, 2);
	for (size_t at = 4; at + 8 <= v.size(); at += 8) {
		const unsigned perm = le(at + 2, 2);
		switch (le(at, 2)) {
		case GROUP_OBJ:
			r.group = perm & mask;
			break;
		case USER:
			r.users[le(at + 4, 4)] = perm & mask;
			break;
		case OTHER:
			r.other = perm;
			break;
		default:
			break;
		}
	}
	return r;
}

/// Fails when `out` lets anyone do what `src` did not.
void expect_not_more_open(const rights& out, const rights& src)
{
	EXPECT_EQ(out.group & ~src.group, 0u) << "the group gains access";
	EXPECT_EQ(out.other & ~src.other, 0u) << "others gain access";
	for (const auto& user : out.users) {
		const auto had = src.users.find(user.first);
		EXPECT_EQ(user.second & ~(had == src.users.end() ? 0 : had->second), 0u)
				<< "account " << user.first << " gains access";
	}
}

/// A source of the table: its mode and attributes (the mode first: an
/// access list sets the mode's group bits to its mask).
struct attr_case {
	const char* name;
	mode_t mode;
	attrs set;
};

/// The table. An attribute of 64 KiB, the most the system allows, does not
/// fit on every file system (ext4 holds one block); `big` says whether to
/// try it.
std::vector<attr_case> attr_cases(bool big)
{
	attrs tags = { { "user.a", "1" }, { "user.b", std::string(255, 'b') }, { "user.c", text_data(3000, 3) } };
	if (big)
		tags["user.d"] = qktest::random_data(65536, 4);
	return {
		{ "denied", 0600, { { acl_name, denying_acl } } },
		{ "plain", 0640, { { acl_name, plain_acl } } },
		{ "tagged", 0644, tags },
		{ "bare", 0644, {} },
	};
}

/// Writes `data` to `path` with the mode and attributes of `c`; false
/// with the reason in `*why` when the file system refuses one of them.
bool make_source(const std::string& path, const std::string& data, const attr_case& c, std::string* why)
{
	write_file(path, data, c.mode);
	for (const auto& a : c.set)
		if (lsetxattr(path.c_str(), a.first.c_str(), a.second.data(), a.second.size(), 0) != 0) {
			*why = a.first + " of " + std::to_string(a.second.size()) + " bytes: " + strerror(errno);
			return false;
		}
	return true;
}

/// Whether the file system of `dir` takes the table's attributes, with
/// those of 64 KiB or without; the reason in `*why` when it does not.
bool attrs_supported(const std::string& dir, bool big, std::string* why)
{
	const std::string probe = dir + "/probe";
	for (const attr_case& c : attr_cases(big)) {
		const bool made = make_source(probe, "", c, why);
		unlink(probe.c_str());
		if (!made)
			return false;
	}
	return true;
}

/// Skips the test where the file system of `dir` refuses the table's
/// attributes (with those of 64 KiB when `big`).
#define REQUIRE_ATTRS(dir, big) \
	if (std::string why; !attrs_supported(dir, big, &why)) \
	GTEST_SKIP() << "the file system of " << (dir) << " refuses " << why

/// For each way an output replaces its source, in one run of all the
/// table's files (so a batch of several): the output's attributes and mode
/// are the source's, byte for byte.
void check_table(const std::string& base, bool big)
{
	const std::vector<attr_case> cases = attr_cases(big);
	const struct {
		const char* what;
		std::vector<std::string> args;
		bool decompress;
		const char* sub; // the files' directory below `base`, named in a walk
	} modes[] = {
		{ "compress", {}, false, "" },
		{ "decompress", { "-d" }, true, "" },
		{ "keep", { "-k" }, false, "" },
		{ "recursive", { "-r" }, false, "tree" },
		{ "recursive decompress", { "-d", "-r" }, true, "tree" },
	};
	for (const auto& m : modes) {
		SCOPED_TRACE(m.what);
		const std::string dir = base + "/" + m.what;
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		std::string files = dir;
		if (m.sub[0] != '\0') {
			files += std::string("/") + m.sub;
			ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
		}
		std::vector<std::string> args = m.args;
		std::map<std::string, std::pair<attrs, mode_t>> want;
		for (const attr_case& c : cases) {
			const std::string plain = text_data(20000, 7) + c.name;
			const std::string src = files + "/" + c.name + (m.decompress ? ".qk" : "");
			std::string why;
			ASSERT_TRUE(make_source(src, m.decompress ? qk_compress(plain) : plain, c, &why)) << why;
			want[c.name] = { attrs_of(src), mode_of(src) };
			if (m.sub[0] == '\0')
				args.push_back(src);
		}
		if (m.sub[0] != '\0')
			args.push_back(files);

		const run_result r = run(qk_spec(args, dir));
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.err, "");
		for (const attr_case& c : cases) {
			SCOPED_TRACE(c.name);
			const std::string out = files + "/" + c.name + (m.decompress ? "" : ".qk");
			ASSERT_TRUE(file_exists(out));
			EXPECT_EQ(attrs_of(out), want[c.name].first);
			EXPECT_EQ(mode_of(out), want[c.name].second);
		}
	}
}

} // namespace

TEST(Attributes, OutputsKeepTheAccessListAndAttributesOfTheirSources)
{
	scratch_dir dir;
	REQUIRE_ATTRS(dir.path, false);
	// With attributes of 64 KiB where they fit; the tmpfs below takes them.
	std::string why;
	check_table(dir.path, attrs_supported(dir.path, true, &why));
}

// Where attributes of 64 KiB fit.
TEST(Attributes, OutputsKeepTheAccessListAndAttributesOfTheirSourcesOnATmpfs)
{
	scratch_dir dir;
	scratch_mount disk(dir, "tmpfs", "size=16m");
	REQUIRE_MOUNT(disk);
	REQUIRE_ATTRS(disk.path, true);
	check_table(disk.path, true);
}

// A file without any attributes costs one listing of them, nothing more,
// beyond one look of each directory for a default access list that new
// files would inherit.
TEST(Attributes, AFileWithoutAttributesCostsOneListing)
{
	scratch_dir dir;
	ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
	std::vector<std::string> args;
	for (const char* name : { "bare", "plain", "sub/bare", "sub/plain" }) {
		write_file(dir.file(name), "plain\n", 0644);
		args.push_back(name);
	}
	run_spec launch = qk_spec(args, dir.path);
	inject_faults(&launch, { { "QK_FAULT_TRACE", dir.file("trace") } });
	const run_result r = run(launch);
	EXPECT_EQ(r.exit_status, 0);
	std::map<std::string, int> count;
	for (const traced_call& c : traced_calls(dir.file("trace"), dir.path))
		++count[c.kind];
	EXPECT_EQ(count["flistxattr"], 4);
	EXPECT_EQ(count["getxattr"], 2);
	EXPECT_EQ(count["fgetxattr"], 0);
	EXPECT_EQ(count["fsetxattr"], 0);
	EXPECT_EQ(count["fremovexattr"], 0);
	for (const char* name : { "bare", "plain", "sub/bare", "sub/plain" }) {
		SCOPED_TRACE(name);
		EXPECT_EQ(attrs_of(dir.file(name) + ".qk"), attrs());
		EXPECT_EQ(mode_of(dir.file(name) + ".qk"), 0644u);
	}
}

// A directory whose default access list lets another account in (set after
// the sources were made, or they were moved in): the outputs do not inherit
// it, they have the access list of their source or none; also when the
// source's own list cannot be copied. Nobody gains access.
TEST(Attributes, ADirectoryDefaultListDoesNotOpenTheOutput)
{
	const std::string dir_default = acl_value({ { USER_OBJ, 7, no_id }, { USER, 7, 65534 },
			{ GROUP_OBJ, 5, no_id }, { MASK, 7, no_id }, { OTHER, 5, no_id } });
	const struct {
		const char* what;
		std::vector<std::string> args;
		std::vector<std::pair<std::string, std::string>> faults;
		int status;
	} cases[] = {
		{ "compress", {}, {}, 0 },
		{ "no sync", { "--no-sync" }, {}, 0 },
		{ "keep", { "-k" }, {}, 0 },
		{ "source's list refused", {}, { { "QK_FAULT_CALL", "fsetxattr" }, { "QK_FAULT_ERRNO", "EPERM" }, { "QK_FAULT_COUNT", "-1" } }, 2 },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		const attr_case sources[] = { { "bare", 0640, {} }, { "denied", 0600, { { acl_name, denying_acl } } } };
		std::map<std::string, rights> had;
		std::map<std::string, attrs> had_attrs;
		std::map<std::string, mode_t> had_mode;
		std::string why;
		std::vector<std::string> args = c.args;
		for (const attr_case& src : sources) {
			if (!make_source(dir.file(src.name), "secret\n", src, &why))
				GTEST_SKIP() << "the scratch directory's file system refuses " << why;
			had_attrs[src.name] = attrs_of(dir.file(src.name));
			had_mode[src.name] = mode_of(dir.file(src.name));
			had[src.name] = rights_of(had_mode[src.name], had_attrs[src.name]);
			args.push_back(src.name);
		}
		if (setxattr(dir.path.c_str(), "system.posix_acl_default", dir_default.data(), dir_default.size(), 0) != 0)
			GTEST_SKIP() << "no default access list on the scratch directory: " << strerror(errno);

		run_spec launch = qk_spec(args, dir.path);
		inject_faults(&launch, c.faults);
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, c.status) << r.err;
		for (const attr_case& src : sources) {
			SCOPED_TRACE(src.name);
			const std::string out = dir.file(std::string(src.name) + ".qk");
			std::string data;
			ASSERT_TRUE(qk_decompress(read_file(out), &data) && data == "secret\n");
			const attrs got = attrs_of(out);
			if (c.status == 0) {
				EXPECT_EQ(got, had_attrs[src.name]);
				EXPECT_EQ(mode_of(out), had_mode[src.name]);
			} else {
				EXPECT_EQ(got.count(acl_name), 0u) << "the directory's list stayed";
			}
			expect_not_more_open(rights_of(mode_of(out), got), had[src.name]);
		}
	}
}

// Outputs on a file system without extended attributes (the source is
// reached through a link there, which -f follows): the access list cannot
// go with the data, so the group and others get only what the list gave
// them, and each file warns.
TEST(Attributes, AFileSystemWithoutThemNeverMakesTheOutputMoreOpen)
{
	scratch_dir dir;
	scratch_mount disk(dir, "ramfs", "");
	REQUIRE_MOUNT(disk);
	REQUIRE_ATTRS(dir.path, false);

	std::string why;
	std::vector<std::string> args = { "-f" };
	std::string err;
	std::map<std::string, rights> had;
	for (const attr_case& c : attr_cases(false)) {
		ASSERT_TRUE(make_source(dir.file(c.name), std::string("data of ") + c.name, c, &why)) << why;
		had[c.name] = rights_of(mode_of(dir.file(c.name)), attrs_of(dir.file(c.name)));
		ASSERT_EQ(symlink(dir.file(c.name).c_str(), disk.file(c.name).c_str()), 0);
		args.push_back(std::string("disk/") + c.name);
		if (!attrs_of(dir.file(c.name)).empty())
			err += std::string("qk: disk/") + c.name
					+ ".qk: Cannot copy the extended attributes: Operation not supported\n";
	}
	const run_result r = run(qk_spec(args, dir.path));
	EXPECT_EQ(r.exit_status, 2);
	EXPECT_EQ(r.err, err);
	for (const attr_case& c : attr_cases(false)) {
		SCOPED_TRACE(c.name);
		const std::string out = disk.file(std::string(c.name) + ".qk");
		std::string data;
		EXPECT_TRUE(qk_decompress(read_file(out), &data) && data == std::string("data of ") + c.name);
		EXPECT_EQ(mode_of(out) & 0700, c.mode & 0700);
		expect_not_more_open(rights_of(mode_of(out), attrs_of(out)), had[c.name]);
	}
	// The list's group entry, not its mask, gives the group its bits.
	EXPECT_EQ(mode_of(disk.file("denied.qk")), 0600u);
	EXPECT_EQ(mode_of(disk.file("plain.qk")), 0640u);
}

// Each call that copies the attributes fails in turn: a refusal of the
// system is a warning and the file is done, never more open than its
// source; any other failure fails the file, which keeps its source and
// leaves no output.
TEST(Attributes, FailedCopiesNeverLoseTheSourceNorOpenTheOutput)
{
	const struct {
		const char* call;
		const char* n;
		const char* count;
		const char* err;
		int status;
		const char* text;
	} faults[] = {
		{ "flistxattr", "1", "1", "EIO", 1, "Input/output error" },
		{ "flistxattr", "1", "1", "EPERM", 2, "Operation not permitted" },
		{ "fgetxattr", "1", "1", "EIO", 1, "Input/output error" },
		{ "fgetxattr", "1", "-1", "EPERM", 2, "Operation not permitted" },
		{ "fgetxattr", "2", "1", "E2BIG", 2, "Argument list too long" },
		{ "fsetxattr", "1", "1", "EIO", 1, "Input/output error" },
		{ "fsetxattr", "2", "1", "ENOSPC", 1, "No space left on device" },
		{ "fsetxattr", "1", "-1", "ENOTSUP", 2, "Operation not supported" },
		{ "fsetxattr", "1", "1", "EPERM", 2, "Operation not permitted" },
		{ "fsetxattr", "2", "1", "E2BIG", 2, "Argument list too long" },
		{ "fsetxattr", "1", "1", "ERANGE", 2, "Numerical result out of range" },
		// Gone between the listing and the reading: the list's mask may
		// still be the mode's group bits, so the group gets nothing.
		{ "fgetxattr", "1", "-1", "ENODATA", 0, nullptr },
	};
	const attr_case source = { "f", 0600, { { acl_name, denying_acl }, { "user.tag", "keep" } } };
	for (const auto& f : faults) {
		SCOPED_TRACE(std::string(f.call) + " " + f.n + " " + f.err);
		scratch_dir dir;
		std::string why;
		if (!make_source(dir.file("f"), "precious\n", source, &why))
			GTEST_SKIP() << "the scratch directory's file system refuses " << why;
		const attrs src_attrs = attrs_of(dir.file("f"));
		const rights had = rights_of(mode_of(dir.file("f")), src_attrs);

		run_spec launch = qk_spec({ "f" }, dir.path);
		inject_faults(&launch, { { "QK_FAULT_CALL", f.call }, { "QK_FAULT_N", f.n }, { "QK_FAULT_COUNT", f.count }, { "QK_FAULT_ERRNO", f.err } });
		const run_result r = run(launch);
		EXPECT_EQ(r.exit_status, f.status);
		EXPECT_EQ(r.err, f.text == nullptr ? std::string() : std::string("qk: f.qk: Cannot copy the extended attributes: ") + f.text + "\n");
		if (f.status == 1) {
			EXPECT_EQ(read_file(dir.file("f")), "precious\n");
			EXPECT_EQ(attrs_of(dir.file("f")), src_attrs);
			EXPECT_EQ(dir_entries(dir.path), std::vector<std::string> { "f" });
		} else {
			EXPECT_FALSE(file_exists(dir.file("f")));
			std::string data;
			EXPECT_TRUE(qk_decompress(read_file(dir.file("f.qk")), &data) && data == "precious\n");
			expect_not_more_open(rights_of(mode_of(dir.file("f.qk")), attrs_of(dir.file("f.qk"))), had);
		}
	}
}
