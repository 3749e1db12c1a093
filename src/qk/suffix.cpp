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

char* join(std::string_view base, std::string_view ending)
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

char* compressed_name(const char* src_name, std::string_view name)
{
	const std::string_view* suffixes = nullptr;
	size_t count = 0;
	if (opt_format == FORMAT_QK) {
		suffixes = qk_suffixes;
		count = std::size(qk_suffixes);
	} else if (opt_format == FORMAT_LZMA) {
		suffixes = lzma_suffixes;
		count = std::size(lzma_suffixes);
	}

	for (size_t i = 0; i < count; ++i) {
		if (test_suffix(suffixes[i], name) != 0) {
			message_warning(_("%s: File already has `%s' suffix, skipping"),
					src_name, std::string(suffixes[i]).c_str());
			return nullptr;
		}
	}

	if (custom_suffix != nullptr && test_suffix(custom_suffix, name) != 0) {
		message_warning(_("%s: File already has `%s' suffix, skipping"),
				src_name, custom_suffix);
		return nullptr;
	}

	if (custom_suffix != nullptr)
		return join(name, custom_suffix);

	if (count == 0) {
		report_raw_needs_suffix(src_name);
		return nullptr;
	}

	return join(name, suffixes[0]);
}

char* uncompressed_name(const char* src_name, std::string_view name)
{
	size_t base = 0;
	std::string_view replacement;

	if (opt_format == FORMAT_RAW) {
		if (custom_suffix == nullptr) {
			report_raw_needs_suffix(src_name);
			return nullptr;
		}
	} else {
		for (const suffix_pair& pair : decompress_suffixes) {
			base = test_suffix(pair.compressed, name);
			if (base != 0) {
				replacement = pair.uncompressed;
				break;
			}
		}
	}

	if (base == 0 && custom_suffix != nullptr)
		base = test_suffix(custom_suffix, name);

	if (base == 0) {
		message_warning(_("%s: Filename has an unknown suffix, skipping"), src_name);
		return nullptr;
	}

	return join(name.substr(0, base), replacement);
}

} // namespace

char* suffix_get_dest_name(const char* src_name)
{
	const std::string_view name(src_name);
	if (opt_mode == MODE_COMPRESS)
		return compressed_name(src_name, name);
	return uncompressed_name(src_name, name);
}

void suffix_set(const char* suffix)
{
	if (suffix[0] == '\0' || has_dir_sep(suffix))
		message_fatal(_("%s: Invalid filename suffix"), suffix);

	free(custom_suffix);
	custom_suffix = xstrdup(suffix);
}
