// SPDX-License-Identifier: MIT
#include "qk/suffix.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qk/types.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

namespace {

struct suffix_pair {
	std::string_view compressed;
	std::string_view uncompressed;
};

// The same table serves every input format: a .lzma name is accepted when
// decompressing a .qk file and the other way round.
constexpr suffix_pair decompress_suffixes[] = {
	{ ".qk", "" },
	{ ".tqk", ".tar" },
	{ ".lzma", "" },
	{ ".tlz", ".tar" },
};

// The first suffix of a format is the one that is appended; all of them are
// refused as inputs.
constexpr std::string_view qk_suffixes[] = { ".qk", ".tqk" };
constexpr std::string_view lzma_suffixes[] = { ".lzma", ".tlz" };

char* custom_suffix = nullptr;

bool is_dir_sep(char c)
{
	return c == '/';
}

bool has_dir_sep(const char* str)
{
	return strchr(str, '/') != nullptr;
}

/// Length of the name before `suffix`, or 0 when the name does not end in it
/// or nothing but a directory would be left.
size_t test_suffix(std::string_view suffix, std::string_view name)
{
	if (name.size() <= suffix.size())
		return 0;
	const size_t base = name.size() - suffix.size();
	if (is_dir_sep(name[base - 1]))
		return 0;
	if (name.substr(base) != suffix)
		return 0;
	return base;
}

char* joined_name(std::string_view base, std::string_view ending)
{
	char* name = static_cast<char*>(xrealloc(nullptr, base.size() + ending.size() + 1));
	// An empty view may have no data pointer at all.
	if (!base.empty())
		memcpy(name, base.data(), base.size());
	if (!ending.empty())
		memcpy(name + base.size(), ending.data(), ending.size());
	name[base.size() + ending.size()] = '\0';
	return name;
}

void report_raw_needs_suffix(const char* src_name)
{
	message_error(_("%s: With --format=raw, --suffix=.SUF is required unless writing to stdout"),
			src_name);
}

struct suffix_list {
	const std::string_view* first;
	size_t count;
	const std::string_view* begin() const
	{
		return first;
	}
	const std::string_view* end() const
	{
		return first + count;
	}
};

/// The suffixes of the output format; none for raw streams.
suffix_list format_suffixes()
{
	if (opt_format == FORMAT_QK)
		return { qk_suffixes, std::size(qk_suffixes) };
	if (opt_format == FORMAT_LZMA)
		return { lzma_suffixes, std::size(lzma_suffixes) };
	return { nullptr, 0 };
}

/// The suffix that `name` already has and that compression refuses to add
/// to, or an empty view.
std::string_view present_suffix(std::string_view name)
{
	for (const std::string_view suffix : format_suffixes())
		if (test_suffix(suffix, name) != 0)
			return suffix;
	if (custom_suffix != nullptr && test_suffix(custom_suffix, name) != 0)
		return custom_suffix;
	return {};
}

/// Length of `name` before a suffix that decompression removes, with what
/// replaces it; 0 when no suffix is known.
size_t known_suffix_base(std::string_view name, std::string_view* replacement)
{
	size_t base = 0;
	if (opt_format != FORMAT_RAW) {
		for (const suffix_pair& pair : decompress_suffixes) {
			base = test_suffix(pair.compressed, name);
			if (base != 0) {
				*replacement = pair.uncompressed;
				return base;
			}
		}
	}
	if (custom_suffix != nullptr)
		base = test_suffix(custom_suffix, name);
	return base;
}

const char* text_already_has = N_("%s: File already has `%s' suffix, skipping");
const char* text_unknown = N_("%s: Filename has an unknown suffix, skipping");

char* compressed_name(const char* src_name, std::string_view name)
{
	const std::string_view present = present_suffix(name);
	if (!present.empty()) {
		message_warning(_(text_already_has), src_name, std::string(present).c_str());
		return nullptr;
	}

	if (custom_suffix != nullptr)
		return joined_name(name, custom_suffix);

	const suffix_list suffixes = format_suffixes();
	if (suffixes.count == 0) {
		report_raw_needs_suffix(src_name);
		return nullptr;
	}

	return joined_name(name, suffixes.first[0]);
}

char* uncompressed_name(const char* src_name, std::string_view name)
{
	if (opt_format == FORMAT_RAW && custom_suffix == nullptr) {
		report_raw_needs_suffix(src_name);
		return nullptr;
	}

	std::string_view replacement;
	const size_t base = known_suffix_base(name, &replacement);
	if (base == 0) {
		message_warning(_(text_unknown), src_name);
		return nullptr;
	}

	return joined_name(name.substr(0, base), replacement);
}

} // namespace

char* suffix_get_dest_name(const char* src_name)
{
	const std::string_view name(src_name);
	if (opt_mode == MODE_COMPRESS)
		return compressed_name(src_name, name);
	return uncompressed_name(src_name, name);
}

bool suffix_walk_accepts(const char* name)
{
	const std::string_view view(name);
	if (opt_mode == MODE_COMPRESS) {
		const std::string_view present = present_suffix(view);
		if (present.empty())
			return true;
		message(V_VERBOSE, _(text_already_has), name, std::string(present).c_str());
		return false;
	}

	// Raw streams without --suffix have no name to go by; the file itself
	// will say so.
	if (opt_format == FORMAT_RAW && custom_suffix == nullptr)
		return true;
	// Only .qk files can be listed.
	if (opt_mode == MODE_LIST) {
		for (const std::string_view suffix : qk_suffixes)
			if (test_suffix(suffix, view) != 0)
				return true;
		if (custom_suffix != nullptr && test_suffix(custom_suffix, view) != 0)
			return true;
	} else {
		std::string_view replacement;
		if (known_suffix_base(view, &replacement) != 0)
			return true;
	}
	message(V_VERBOSE, _(text_unknown), name);
	return false;
}

void suffix_set(const char* suffix)
{
	if (suffix[0] == '\0' || has_dir_sep(suffix))
		message_fatal(_("%s: Invalid filename suffix"), suffix);

	free(custom_suffix);
	custom_suffix = xstrdup(suffix);
}
