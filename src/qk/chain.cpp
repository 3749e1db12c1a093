// SPDX-License-Identifier: MIT
#include "qk/chain.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/portkit.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/util.hpp"

lzma_filter filters[LZMA_FILTERS_MAX + 1];
lzma_check check = LZMA_CHECK_NONE;

namespace {

/// A copy of the run's chain whose LZMA filter has options of its own, so
/// that its dictionary can be fitted without touching the run's chain.
struct chain_copy {
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_options_lzma lzma;
};

/// The chain settings made once for the run, and what the run has told.
struct chain_state {
	size_t filters_count = 0;
	uint32_t preset_number = LZMA_PRESET_DEFAULT;
	bool preset_extreme = false;
	bool check_default = true;
	lzma_options_lzma preset_lzma_options;

	/// The thread count and dictionary size that the last notices named, so
	/// that a run of many files tells each change once.
	uint32_t notice_threads = 0;
	uint32_t notice_dict = 0;
	/// The debugging lines on threads and memory printed last, so that a run
	/// of many files says them again only when they change.
	std::string threads_line;
	bool memory_shown = false;
	uint64_t shown_memusage = 0;
	uint64_t shown_decmem = 0;

	/// The chain the encoder was last set up from: it stays alive for as
	/// long as the encoder might look at it.
	chain_copy encoder_chain;
	/// The block size the threaded encoder was last set up with, 0 before.
	uint64_t mt_block_size = 0;
};

chain_state state;

/// The options of the LZMA filter of `chain`; null when it has none.
lzma_options_lzma* lzma_filter_options(const lzma_filter* chain)
{
	for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (chain[i].id == LZMA_FILTER_LZMA2 || chain[i].id == LZMA_FILTER_LZMA1)
			return static_cast<lzma_options_lzma*>(chain[i].options);
	return nullptr;
}

/// The dictionary of the run's chain; 0 without an LZMA filter.
uint32_t run_dict_size()
{
	const lzma_options_lzma* opt = lzma_filter_options(filters);
	return opt != nullptr ? opt->dict_size : 0;
}

/// The LZMA version of the LZMA filter of `chain`, as warnings name it.
char lzma_digit(const lzma_filter* chain)
{
	for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (chain[i].id == LZMA_FILTER_LZMA1)
			return '1';
	return '2';
}

/// Fills `copy` with the run's chain and gives its LZMA filter a dictionary
/// of `dict_size`. Returns the copy's LZMA options, null when it has none.
lzma_options_lzma* copy_chain(chain_copy* copy, uint32_t dict_size)
{
	memcpy(copy->filters, filters, sizeof(copy->filters));
	for (size_t i = 0; copy->filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (copy->filters[i].id == LZMA_FILTER_LZMA2 || copy->filters[i].id == LZMA_FILTER_LZMA1) {
			copy->lzma = *static_cast<const lzma_options_lzma*>(filters[i].options);
			copy->lzma.dict_size = dict_size;
			copy->filters[i].options = &copy->lzma;
			return &copy->lzma;
		}
	return nullptr;
}

/// Compression to .qk, the only output that threads code.
bool compressing_qk()
{
	return opt_mode == MODE_COMPRESS && opt_format == FORMAT_QK;
}

/// The threads the encoder is fitted from: those asked for when compressing
/// to .qk, else one.
uint32_t asked_threads(const run_settings& settings)
{
	return compressing_qk() ? settings.threads : 1;
}

/// Container output goes through the threaded encoder: with several
/// threads, and with one when blocks of a given size are asked for, so that
/// its blocks carry their sizes as threaded decoders need.
bool uses_mt_encoder(const run_settings& settings, uint32_t threads)
{
	return compressing_qk() && (threads > 1 || settings.block_size != 0);
}

/// Several threads asked for without a limit of the user's keep to a
/// quarter of the memory (the soft bound); a limit of the user's is a hard
/// bound, which may also shrink the dictionary.
bool soft_bound(const run_settings& settings)
{
	return asked_threads(settings) > 1 && !hardware_memlimit_explicit(MODE_COMPRESS);
}

/// What encoding with `chain` needs: by the threaded encoder (`mt`) with
/// `threads` threads and blocks of `block_size` (0: liblzma's default), or
/// by the single-threaded one; UINT64_MAX when the chain is not supported.
uint64_t encoder_memusage(const lzma_filter* chain, bool mt, uint32_t threads, uint64_t block_size)
{
	if (!mt)
		return lzma_raw_encoder_memusage(chain);
	lzma_mt options = chain_mt_options(threads);
	options.block_size = block_size;
	options.filters = chain;
	options.check = check;
	return lzma_stream_encoder_mt_memusage(&options);
}

/// liblzma's own block size for `chain`: three dictionaries, at least
/// 1 MiB.
uint64_t default_block_size(const lzma_filter* chain)
{
	for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (chain[i].id == LZMA_FILTER_LZMA2) {
			const auto* opt = static_cast<const lzma_options_lzma*>(chain[i].options);
			const uint64_t size = static_cast<uint64_t>(opt->dict_size) * 3;
			return size > (UINT64_C(1) << 20) ? size : UINT64_C(1) << 20;
		}
	return 0;
}

/// Blocks cut for the threads are whole multiples of this: LZMA2 stores
/// incompressible input in chunks of 64 KiB, so such a block ends on a
/// full chunk.
constexpr uint64_t block_granule = UINT64_C(64) << 10;

/// Smaller blocks than this cost more ratio than the extra threads gain.
/// Measured with 6 threads (HACKING.md, "Block sizes with threads: the
/// measurements"): at -6, 512 KiB blocks cost 1 MiB of text 3 % and of
/// binaries 5 % against one block and code it 2 to 2.3 times as fast; 256 KiB
/// blocks cost 7 to 14 %.
constexpr uint64_t block_size_floor = UINT64_C(512) << 10;

/// The block size for an input of `size` bytes (UINT64_MAX: unknown) coded
/// with `chain` by `threads` threads: the one asked for, or, with threads
/// and a known size, one that gives every thread a block (the input's
/// share of a thread, rounded up to the granule) while staying between the
/// floor and liblzma's default. 0 leaves the choice to liblzma.
uint64_t file_block_size(const run_settings& settings, const lzma_filter* chain, uint32_t threads,
		uint64_t size)
{
	if (settings.block_size != 0) {
		// A block larger than the input gives the same one block as a
		// block of the input's size, but the threaded encoder would
		// allocate all of it for every thread.
		if (size == UINT64_MAX)
			return settings.block_size;
		const uint64_t whole = size > 0 ? size : 1;
		return settings.block_size < whole ? settings.block_size : whole;
	}

	const uint64_t default_size = default_block_size(chain);
	if (threads < 2 || default_size == 0 || size == UINT64_MAX || size == 0)
		return 0;

	const uint64_t share = (size - 1) / threads + 1;
	uint64_t block = (share - 1) / block_granule * block_granule + block_granule;
	if (block < block_size_floor)
		block = block_size_floor;
	return block < default_size ? block : 0;
}

/// What coding an input of `size` bytes with `chain` and `threads` threads
/// needs: the encoder when compressing, the raw decoder otherwise.
uint64_t coding_memusage(const run_settings& settings, const lzma_filter* chain, uint32_t threads,
		uint64_t size)
{
	if (opt_mode != MODE_COMPRESS)
		return lzma_raw_decoder_memusage(chain);
	return encoder_memusage(chain, uses_mt_encoder(settings, threads), threads,
			file_block_size(settings, chain, threads, size));
}

void report_memlimit_too_small(uint64_t memory_usage)
{
	message_error("%s", _("Memory usage limit is too low for the given filter setup."));
	message_mem_needed(V_ERROR, memory_usage, hardware_memlimit_get(opt_mode));
}

/// Tells that the bound took threads away, once for each count it leads to:
/// the verbose reader for the soft bound, as a warning for a user's limit.
void show_thread_reduction(bool soft, uint32_t asked, uint32_t threads, uint64_t limit)
{
	if (threads == asked || threads == state.notice_threads)
		return;
	state.notice_threads = threads;
	if (!soft) {
		message(V_WARNING, _("Reduced the number of threads from %s to %s to not exceed "
				     "the memory usage limit of %s MiB"),
				uint64_to_str(asked, 0), uint64_to_str(threads, 1),
				uint64_to_str(round_up_to_mib(limit), 2));
		return;
	}
	const char* text = hardware_memory_limited_by_cgroup()
			? _("Reduced the number of threads from %s to %s to use at "
			    "most a quarter of the control group's memory limit (%s MiB)")
			: _("Reduced the number of threads from %s to %s to use at "
			    "most a quarter of the physical memory (%s MiB)");
	message(V_VERBOSE, text, uint64_to_str(asked, 0), uint64_to_str(threads, 1),
			uint64_to_str(round_up_to_mib(limit), 2));
}

/// Fits a copy of the run's chain for an input of `size` bytes (UINT64_MAX:
/// unknown) with the blocks this input gets, into `*fit`. Fewer threads cost
/// nothing in compression ratio, so they go first; under a limit of the
/// user's the dictionary then shrinks in whole MiB. Each change is told
/// once for the run. Returns false after telling that nothing fits.
[[nodiscard]] bool fit_chain(const run_settings& settings, uint64_t size, chain_fit* fit)
{
	chain_copy copy;
	lzma_options_lzma* opt = copy_chain(&copy, run_dict_size());
	const bool soft = soft_bound(settings);
	const uint64_t limit = soft ? chain_soft_limit() : hardware_memlimit_get(opt_mode);
	const uint32_t asked = asked_threads(settings);

	uint32_t threads = asked;
	uint64_t usage = coding_memusage(settings, copy.filters, threads, size);
	while ((soft || opt_auto_adjust) && usage > limit && threads > 1) {
		--threads;
		usage = coding_memusage(settings, copy.filters, threads, size);
	}
	show_thread_reduction(soft, asked, threads, limit);

	if (!soft && usage > limit) {
		if (!opt_auto_adjust || opt_format == FORMAT_RAW || opt == nullptr) {
			report_memlimit_too_small(usage);
			return false;
		}

		const uint32_t asked_dict = opt->dict_size;
		opt->dict_size &= ~((UINT32_C(1) << 20) - 1);
		while (true) {
			if (opt->dict_size < (UINT32_C(1) << 20)) {
				report_memlimit_too_small(usage);
				return false;
			}
			usage = coding_memusage(settings, copy.filters, threads, size);
			if (usage <= limit)
				break;
			opt->dict_size -= UINT32_C(1) << 20;
		}

		if (opt->dict_size != state.notice_dict) {
			state.notice_dict = opt->dict_size;
			message(V_WARNING, _("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not "
					     "exceed the memory usage limit of %s MiB"),
					lzma_digit(copy.filters),
					uint64_to_str(asked_dict >> 20, 0), uint64_to_str(opt->dict_size >> 20, 1),
					uint64_to_str(round_up_to_mib(limit), 2));
		}
	}

	*fit = chain_fit { size, threads, file_block_size(settings, copy.filters, threads, size),
		uses_mt_encoder(settings, threads), opt != nullptr ? opt->dict_size : 0, usage };
	return true;
}

/// A reason for fewer threads, with one number in it.
std::string threads_reason(const char* fmt, uint64_t number)
{
	char text[256];
	snprintf(text, sizeof(text), fmt, uint64_to_str(number, 0));
	return text;
}

/// The threads that will code the input of `fit` with `chain`, no more than
/// it makes blocks, and in `*why` the reason when that is fewer than asked.
uint32_t threads_used(const run_settings& settings, const lzma_filter* chain, const chain_fit* fit,
		std::string* why)
{
	why->clear();
	if (fit->threads < settings.threads) {
		const bool soft = soft_bound(settings);
		const uint64_t limit = soft ? chain_soft_limit() : hardware_memlimit_get(MODE_COMPRESS);
		const char* fmt = soft ? _("a quarter of the usable memory (%s MiB) holds no more")
				       : _("the memory usage limit (%s MiB) holds no more");
		*why = threads_reason(fmt, round_up_to_mib(limit));
		return fit->threads;
	}

	uint64_t block = 0;
	if (fit->mt) {
		block = fit->block_size;
		if (block == 0)
			block = default_block_size(chain);
	}
	if (fit->threads > 1 && block != 0 && fit->size != UINT64_MAX) {
		const uint64_t blocks = fit->size == 0 ? 1 : (fit->size - 1) / block + 1;
		if (blocks < fit->threads) {
			*why = threads_reason(ngettext("the input makes only %s block",
							      "the input makes only %s blocks", blocks),
					blocks);
			return static_cast<uint32_t>(blocks);
		}
	}
	return fit->threads;
}

/// For the debugging reader: what coding with `chain` needs with `threads`
/// threads of the encoder that `fit` says, and what decoding its output
/// will need. Said again only when it changes from one file to the next.
void show_memory(const lzma_filter* chain, const chain_fit* fit, uint32_t threads)
{
	const uint64_t usage = opt_mode != MODE_COMPRESS
			? lzma_raw_decoder_memusage(chain)
			: encoder_memusage(chain, fit->mt, threads, fit->block_size);
	const uint64_t decmem = opt_mode == MODE_COMPRESS ? lzma_raw_decoder_memusage(chain) : 0;
	if (state.memory_shown && usage == state.shown_memusage && decmem == state.shown_decmem)
		return;
	state.memory_shown = true;
	state.shown_memusage = usage;
	state.shown_decmem = decmem;

	message_mem_needed(V_DEBUG, usage, hardware_memlimit_get(opt_mode));
	if (opt_mode == MODE_COMPRESS && decmem != UINT64_MAX)
		message(V_DEBUG, _("Decompression will need %s MiB of memory."),
				uint64_to_str(round_up_to_mib(decmem), 0));
}

} // namespace

void coder_set_check(lzma_check new_check)
{
	check = new_check;
	state.check_default = false;
}

void coder_set_preset(uint32_t level)
{
	state.preset_number = level;

	while (state.filters_count > 0) {
		--state.filters_count;
		free(filters[state.filters_count].options);
		filters[state.filters_count].options = nullptr;
	}
}

void coder_set_extreme()
{
	state.preset_extreme = true;
}

void coder_add_filter(lzma_vli id, void* options)
{
	if (state.filters_count == LZMA_FILTERS_MAX)
		message_fatal("%s", _("Maximum number of filters is four"));

	filters[state.filters_count].id = id;
	filters[state.filters_count].options = options;
	++state.filters_count;
}

void chain_make()
{
	if (state.filters_count == 0) {
		if (opt_format == FORMAT_RAW) {
			message(V_WARNING, "%s", _("Using a preset in raw mode is discouraged."));
			message(V_WARNING, "%s",
					_("The exact options of the presets may vary between software versions."));
		}

		if (state.preset_extreme)
			state.preset_number |= LZMA_PRESET_EXTREME;

		if (lzma_lzma_preset(&state.preset_lzma_options, state.preset_number))
			message_bug();

		filters[0].id = opt_format == FORMAT_LZMA ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
		filters[0].options = &state.preset_lzma_options;
		state.filters_count = 1;
	}

	filters[state.filters_count].id = LZMA_VLI_UNKNOWN;
	filters[state.filters_count].options = nullptr;

	if (opt_format == FORMAT_LZMA) {
		if (state.filters_count != 1 || filters[0].id != LZMA_FILTER_LZMA1)
			message_fatal("%s", _("The .lzma format supports only the LZMA1 filter"));
	} else if (opt_format == FORMAT_QK) {
		for (size_t i = 0; i < state.filters_count; ++i)
			if (filters[i].id == LZMA_FILTER_LZMA1)
				message_fatal("%s", _("LZMA1 cannot be used with the .qk format"));
	}
}

void chain_fit_run(const run_settings& settings)
{
	message_filters_show(V_DEBUG, filters);

	if (state.check_default)
		check = lzma_check_is_supported(LZMA_CHECK_CRC64) ? LZMA_CHECK_CRC64 : LZMA_CHECK_CRC32;

	// liblzma cannot tell what an unsupported chain needs.
	if (coding_memusage(settings, filters, asked_threads(settings), UINT64_MAX) == UINT64_MAX)
		message_fatal("%s", _("Unsupported filter chain or filter options"));

	// The threaded encoder is fitted for each file with the blocks that
	// file gets, which are often far smaller than those of --block-size or
	// liblzma's default that only input of unknown size gets.
	if (uses_mt_encoder(settings, asked_threads(settings)))
		return;

	chain_fit fit;
	if (!fit_chain(settings, UINT64_MAX, &fit))
		portkit_exit(E_ERROR, E_ERROR, false);
	lzma_options_lzma* opt = lzma_filter_options(filters);
	if (opt != nullptr)
		opt->dict_size = fit.dict_size;

	// Each file of .qk output tells what it needs when it is started.
	if (!compressing_qk())
		show_memory(filters, &fit, fit.threads);
}

uint64_t chain_soft_limit()
{
	return hardware_memory_usable() / 4;
}

lzma_mt chain_mt_options(uint32_t threads)
{
	lzma_mt mt;
	memset(&mt, 0, sizeof(mt));
	mt.threads = threads;
	mt.timeout = CHAIN_MT_TIMEOUT;
	return mt;
}

bool chain_fit_file(const run_settings& settings, uint64_t size, chain_fit* fit)
{
	// The other formats were fitted for the run.
	if (opt_format != FORMAT_QK) {
		*fit = chain_fit { size, 1, 0, false, run_dict_size(), 0 };
		return true;
	}
	return fit_chain(settings, size, fit);
}

lzma_ret chain_encoder_init(const run_settings& settings, lzma_stream* strm, const chain_fit* fit)
{
	chain_copy* copy = &state.encoder_chain;
	lzma_options_lzma* opt = copy_chain(copy, fit->dict_size);
	switch (opt_format) {
	case FORMAT_QK: {
		if (message_verbosity_get() >= V_DEBUG) {
			std::string why;
			const uint32_t used = threads_used(settings, copy->filters, fit, &why);
			show_memory(copy->filters, fit, used);
			chain_show_threads(settings, used, why.c_str());
		}
		if (fit->mt) {
			// liblzma keeps a threaded encoder's input buffers when it is
			// set up again on the same stream, at the size of the blocks it
			// first had: larger blocks would overrun them. A new encoder
			// costs its threads, so only a change of block size asks for one;
			// ending the coder leaves the input where it is.
			if (state.mt_block_size != 0 && state.mt_block_size != fit->block_size)
				lzma_end(strm);
			state.mt_block_size = fit->block_size;
			lzma_mt mt = chain_mt_options(fit->threads);
			mt.block_size = fit->block_size;
			mt.filters = copy->filters;
			mt.check = check;
			return lzma_stream_encoder_mt(strm, &mt);
		}
		return lzma_stream_encoder(strm, copy->filters, check);
	}
	case FORMAT_LZMA:
		chain_show_one_thread_format(settings);
		return lzma_alone_encoder(strm, opt);
	case FORMAT_RAW:
		chain_show_one_thread_format(settings);
		return lzma_raw_encoder(strm, copy->filters);
	case FORMAT_AUTO:
		break;
	}
	return LZMA_PROG_ERROR;
}

void chain_show_threads(const run_settings& settings, uint32_t used, const char* why)
{
	if (message_verbosity_get() < V_DEBUG)
		return;

	const uint32_t asked = settings.threads;
	char line[512];
	if (used >= asked)
		snprintf(line, sizeof(line), ngettext("Using %s thread", "Using %s threads", used),
				uint64_to_str(used, 0));
	else
		snprintf(line, sizeof(line), _("Using %s of %s threads: %s"), uint64_to_str(used, 0),
				uint64_to_str(asked, 1), why);
	if (state.threads_line == line)
		return;
	state.threads_line = line;
	message(V_DEBUG, "%s", line);
}

void chain_show_one_thread_format(const run_settings& settings)
{
	chain_show_threads(settings, 1, _("only .qk files are coded by threads"));
}
