// SPDX-License-Identifier: MIT
#include "qk/options.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

namespace {

struct named_value {
	std::string_view name;
	uint64_t value;
};

// An option takes a number in [min, max], one of `value_names`, or (min ==
// UINT64_MAX) its text unparsed.
struct option_def {
	std::string_view name;
	const named_value* value_names;
	size_t value_count;
	uint64_t min;
	uint64_t max;
};

constexpr uint64_t text_option = UINT64_MAX;

// Receives the record being filled, the index of the option in its table,
// the number (0 for text options) and the value as typed.
using option_setter = void (*)(void* options, size_t index, uint64_t value, const char* text);

constexpr option_def delta_options[] = {
	{ "dist", nullptr, 0, LZMA_DELTA_DIST_MIN, LZMA_DELTA_DIST_MAX },
};

constexpr option_def bcj_options[] = {
	{ "start", nullptr, 0, 0, UINT32_MAX },
};

constexpr named_value modes[] = {
	{ "fast", LZMA_MODE_FAST },
	{ "normal", LZMA_MODE_NORMAL },
};

constexpr named_value match_finders[] = {
	{ "hc3", LZMA_MF_HC3 },
	{ "hc4", LZMA_MF_HC4 },
	{ "bt2", LZMA_MF_BT2 },
	{ "bt3", LZMA_MF_BT3 },
	{ "bt4", LZMA_MF_BT4 },
};

enum lzma_option_index {
	OPT_PRESET,
	OPT_DICT,
	OPT_LC,
	OPT_LP,
	OPT_PB,
	OPT_MODE,
	OPT_NICE,
	OPT_MF,
	OPT_DEPTH,
};

// The row order is the index that set_lzma receives.
constexpr option_def lzma_options[] = {
	{ "preset", nullptr, 0, text_option, 0 },
	{ "dict", nullptr, 0, LZMA_DICT_SIZE_MIN, UINT32_C(1536) << 20 },
	{ "lc", nullptr, 0, LZMA_LCLP_MIN, LZMA_LCLP_MAX },
	{ "lp", nullptr, 0, LZMA_LCLP_MIN, LZMA_LCLP_MAX },
	{ "pb", nullptr, 0, LZMA_PB_MIN, LZMA_PB_MAX },
	{ "mode", modes, std::size(modes), 0, 0 },
	{ "nice", nullptr, 0, 2, 273 },
	{ "mf", match_finders, std::size(match_finders), 0, 0 },
	{ "depth", nullptr, 0, 0, UINT32_MAX },
};

void parse_options(const char* str, const option_def* opts, size_t opts_count,
		option_setter set, void* options)
{
	if (str == nullptr || str[0] == '\0')
		return;

	// Items are cut in place, so work on a copy: the caller's text is also
	// quoted whole in the pairs message.
	char* const copy = xstrdup(str);
	char* item = copy;

	while (*item != '\0') {
		if (*item == ',') {
			++item;
			continue;
		}

		char* const comma = strchr(item, ',');
		if (comma != nullptr)
			*comma = '\0';

		char* const equals = strchr(item, '=');
		if (equals == nullptr || equals[1] == '\0')
			message_fatal(_("%s: Options must be `name=value' pairs separated "
					"with commas"),
					str);

		*equals = '\0';
		const std::string_view name = item;
		const char* const value = equals + 1;

		size_t i = 0;
		while (i < opts_count && opts[i].name != name)
			++i;

		if (i == opts_count)
			message_fatal(_("%s: Invalid option name"), item);

		const option_def& def = opts[i];
		if (def.value_names != nullptr) {
			size_t j = 0;
			while (j < def.value_count && def.value_names[j].name != value)
				++j;

			if (j == def.value_count)
				message_fatal(_("%s: Invalid option value"), value);

			set(options, i, def.value_names[j].value, value);
		} else if (def.min == text_option) {
			set(options, i, 0, value);
		} else {
			set(options, i, str_to_uint64(item, value, def.min, def.max), value);
		}

		if (comma == nullptr)
			break;

		item = comma + 1;
	}

	free(copy);
}

void set_delta(void* options, size_t index, uint64_t value, const char*)
{
	lzma_options_delta* const opt = static_cast<lzma_options_delta*>(options);
	if (index == 0)
		opt->dist = static_cast<uint32_t>(value);
}

void set_bcj(void* options, size_t index, uint64_t value, const char*)
{
	lzma_options_bcj* const opt = static_cast<lzma_options_bcj*>(options);
	if (index == 0)
		opt->start_offset = static_cast<uint32_t>(value);
}

[[noreturn]] void error_lzma_preset(const char* text)
{
	message_fatal(_("Unsupported LZMA1/LZMA2 preset: %s"), text);
}

void set_lzma(void* options, size_t index, uint64_t value, const char* text)
{
	lzma_options_lzma* const opt = static_cast<lzma_options_lzma*>(options);

	switch (index) {
	case OPT_PRESET: {
		if (text[0] < '0' || text[0] > '9')
			error_lzma_preset(text);

		uint32_t preset = static_cast<uint32_t>(text[0] - '0');
		if (text[1] != '\0') {
			if (text[1] != 'e' || text[2] != '\0')
				error_lzma_preset(text);

			preset |= LZMA_PRESET_EXTREME;
		}

		if (lzma_lzma_preset(opt, preset))
			error_lzma_preset(text);

		break;
	}

	case OPT_DICT:
		opt->dict_size = static_cast<uint32_t>(value);
		break;

	case OPT_LC:
		opt->lc = static_cast<uint32_t>(value);
		break;

	case OPT_LP:
		opt->lp = static_cast<uint32_t>(value);
		break;

	case OPT_PB:
		opt->pb = static_cast<uint32_t>(value);
		break;

	case OPT_MODE:
		opt->mode = static_cast<lzma_mode>(value);
		break;

	case OPT_NICE:
		opt->nice_len = static_cast<uint32_t>(value);
		break;

	case OPT_MF:
		opt->mf = static_cast<lzma_match_finder>(value);
		break;

	case OPT_DEPTH:
		opt->depth = static_cast<uint32_t>(value);
		break;
	}
}

} // namespace

lzma_options_lzma* options_lzma(const char* text)
{
	lzma_options_lzma* const opt = static_cast<lzma_options_lzma*>(
			xrealloc(nullptr, sizeof(lzma_options_lzma)));

	// The preset fills only the documented fields; the reserved ones must
	// not be left as whatever the heap held.
	memset(opt, 0, sizeof(*opt));

	// A custom filter starts from the default level, whatever -0 ... -9
	// selected, unless its own text holds a preset item.
	if (lzma_lzma_preset(opt, LZMA_PRESET_DEFAULT))
		message_bug();

	parse_options(text, lzma_options, std::size(lzma_options), &set_lzma, opt);

	// Checked only after every item is applied, because a later item may
	// repair what an earlier one broke.
	if (opt->lc + opt->lp > LZMA_LCLP_MAX)
		message_fatal(_("The sum of lc and lp must not exceed 4"));

	// The low four bits of a match finder's ID are the bytes it hashes,
	// which is the shortest match it can find.
	const uint32_t nice_len_min = static_cast<uint32_t>(opt->mf) & 0x0F;
	if (opt->nice_len < nice_len_min)
		message_fatal(_("The selected match finder requires at least nice=%u"),
				nice_len_min);

	return opt;
}

lzma_options_delta* options_delta(const char* text)
{
	lzma_options_delta* const opt = static_cast<lzma_options_delta*>(
			xrealloc(nullptr, sizeof(lzma_options_delta)));

	memset(opt, 0, sizeof(*opt));
	opt->type = LZMA_DELTA_TYPE_BYTE;
	opt->dist = LZMA_DELTA_DIST_MIN;

	parse_options(text, delta_options, std::size(delta_options), &set_delta, opt);
	return opt;
}

lzma_options_bcj* options_bcj(const char* text)
{
	lzma_options_bcj* const opt = static_cast<lzma_options_bcj*>(
			xrealloc(nullptr, sizeof(lzma_options_bcj)));

	memset(opt, 0, sizeof(*opt));
	opt->start_offset = 0;

	parse_options(text, bcj_options, std::size(bcj_options), &set_bcj, opt);
	return opt;
}
