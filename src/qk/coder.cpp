#include "qk/coder.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/portkit.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/util.hpp"


lzma_filter filters[LZMA_FILTERS_MAX + 1];
lzma_check check = LZMA_CHECK_NONE;

namespace {

enum coder_init_ret { CODER_INIT_NORMAL, CODER_INIT_PASSTHRU, CODER_INIT_ERROR };

size_t filters_count = 0;
uint32_t preset_number = LZMA_PRESET_DEFAULT;
bool preset_extreme = false;
bool check_default = true;
lzma_options_lzma preset_lzma_options;

lzma_stream strm = LZMA_STREAM_INIT;

/// Threads of the container encoder; 1 means the single-threaded encoder,
/// which is what a run without --threads always uses.
uint32_t encoder_threads = 1;

/// Options of the multithreaded encoder for `threads` threads.
lzma_mt mt_encoder_options(uint32_t threads)
{
	lzma_mt mt;
	memset(&mt, 0, sizeof(mt));
	mt.threads = threads;
	// Block size 0 lets liblzma choose it from the dictionary size.
	mt.block_size = 0;
	mt.timeout = 0;
	mt.filters = filters;
	mt.check = check;
	return mt;
}

uint64_t mt_encoder_memusage(uint32_t threads)
{
	const lzma_mt mt = mt_encoder_options(threads);
	return lzma_stream_encoder_mt_memusage(&mt);
}

/// Threads for decoding container files: only when asked for, and only for
/// regular files, whose data can be read again to report a memory need.
uint32_t decoder_threads(const io_pair* pair)
{
	return hardware_threadlimit_explicit() && S_ISREG(pair->src_st.st_mode)
			? hardware_threadlimit_get() : 1;
}

/// The current file is being decoded by the multithreaded decoder.
bool decoder_threaded = false;

/// The memory that the refused data needs. The multithreaded decoder only
/// knows what it uses now, so the file is decoded again from its start by
/// the single-threaded decoder, output discarded, up to the same refusal.
uint64_t refused_memusage(io_pair* pair)
{
	if (!decoder_threaded)
		return lzma_memusage(&strm);

	lzma_stream single = LZMA_STREAM_INIT;
	if (lzma_stream_decoder(&single, hardware_memlimit_get(MODE_DECOMPRESS), LZMA_CONCATENATED)
			!= LZMA_OK)
		return lzma_memusage(&strm);

	uint8_t in[IO_BLOCK_SIZE];
	uint8_t out[IO_BLOCK_SIZE];
	off_t pos = 0;
	lzma_ret ret = LZMA_OK;
	while (ret == LZMA_OK && !user_abort) {
		if (single.avail_in == 0) {
			const ssize_t n = pread(pair->src_fd, in, sizeof(in), pos);
			if (n <= 0)
				break;
			pos += n;
			single.next_in = in;
			single.avail_in = static_cast<size_t>(n);
		}
		single.next_out = out;
		single.avail_out = sizeof(out);
		ret = lzma_code(&single, LZMA_RUN);
	}

	const uint64_t usage = ret == LZMA_MEMLIMIT_ERROR ? lzma_memusage(&single)
			: lzma_memusage(&strm);
	lzma_end(&single);
	return usage;
}

alignas(16) uint8_t in_buf[IO_BUFFER_SIZE];
alignas(16) uint8_t out_buf[IO_BUFFER_SIZE];

/// How much one read asks for: the whole buffer for regular files, one
/// block for pipes and terminals, where waiting for a full large buffer
/// would hold back the data and the progress display.
size_t in_request = IO_BLOCK_SIZE;

/// Bytes read into in_buf, after what strm holds, that liblzma has not been
/// given yet. liblzma gets at most feed_size bytes per call, so that even a
/// slow preset returns often enough to notice an interrupt or draw progress,
/// while calls stay few for fast data.
size_t in_pending = 0;
constexpr size_t feed_size = IO_BLOCK_SIZE;

/// Reads the next buffer of input; SIZE_MAX after an error or an abort.
size_t coder_read(io_pair* pair)
{
	const size_t n = io_read(pair, in_buf, in_request);
	strm.next_in = in_buf;
	strm.avail_in = 0;
	in_pending = n == SIZE_MAX ? 0 : n;
	return n;
}

/// Gives liblzma the next piece of what was read.
void coder_feed()
{
	strm.avail_in = in_pending < feed_size ? in_pending : feed_size;
	in_pending -= strm.avail_in;
}

[[noreturn]] void memlimit_too_small(uint64_t memory_usage)
{
	message(V_ERROR, "%s", _("Memory usage limit is too low for the given filter setup."));
	message_mem_needed(V_ERROR, memory_usage, hardware_memlimit_get(opt_mode));
	portkit_exit(E_ERROR, E_ERROR, false);
}

bool is_format_qk()
{
	static constexpr uint8_t magic[6] = { 0xFD, '7', 'z', 'X', 'Z', 0x00 };
	return strm.avail_in >= sizeof(magic) && memcmp(in_buf, magic, sizeof(magic)) == 0;
}

/// The legacy format has no magic bytes: recognise its 13-byte header by
/// values that its encoders actually write.
bool is_format_lzma()
{
	if (strm.avail_in < 13)
		return false;

	lzma_filter filter = { LZMA_FILTER_LZMA1, nullptr };
	if (lzma_properties_decode(&filter, nullptr, in_buf, 5) != LZMA_OK)
		return false;

	const auto* opt = static_cast<const lzma_options_lzma*>(filter.options);
	const uint32_t dict_size = opt->dict_size;
	free(filter.options);

	// Either all ones, 2^n or 2^n + 2^(n-1).
	if (dict_size != UINT32_MAX) {
		uint32_t d = dict_size - 1;
		d |= d >> 2;
		d |= d >> 3;
		d |= d >> 4;
		d |= d >> 8;
		d |= d >> 16;
		++d;
		if (d != dict_size || dict_size == 0)
			return false;
	}

	uint64_t uncompressed_size = 0;
	for (size_t i = 0; i < 8; ++i)
		uncompressed_size |= static_cast<uint64_t>(in_buf[5 + i]) << (i * 8);

	return uncompressed_size == UINT64_MAX || uncompressed_size <= (UINT64_C(1) << 38);
}

coder_init_ret coder_init(io_pair* pair)
{
	lzma_ret ret = LZMA_PROG_ERROR;
	decoder_threaded = false;

	if (opt_mode == MODE_COMPRESS) {
		switch (opt_format) {
		case FORMAT_QK:
			if (encoder_threads > 1) {
				const lzma_mt mt = mt_encoder_options(encoder_threads);
				ret = lzma_stream_encoder_mt(&strm, &mt);
			} else {
				ret = lzma_stream_encoder(&strm, filters, check);
			}
			break;
		case FORMAT_LZMA:
			ret = lzma_alone_encoder(&strm,
					static_cast<const lzma_options_lzma*>(filters[0].options));
			break;
		case FORMAT_RAW:
			ret = lzma_raw_encoder(&strm, filters);
			break;
		case FORMAT_AUTO:
			break;
		}
	} else {
		file_format detected = FORMAT_RAW;
		switch (opt_format) {
		case FORMAT_AUTO:
			detected = is_format_qk() ? FORMAT_QK
					: is_format_lzma() ? FORMAT_LZMA : FORMAT_AUTO;
			break;
		case FORMAT_QK:
			detected = is_format_qk() ? FORMAT_QK : FORMAT_AUTO;
			break;
		case FORMAT_LZMA:
			detected = is_format_lzma() ? FORMAT_LZMA : FORMAT_AUTO;
			break;
		case FORMAT_RAW:
			break;
		}

		const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
		switch (detected) {
		case FORMAT_QK:
			decoder_threaded = decoder_threads(pair) > 1;
			if (decoder_threaded) {
				lzma_mt mt;
				memset(&mt, 0, sizeof(mt));
				mt.flags = LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED;
				mt.threads = decoder_threads(pair);
				mt.timeout = 0;
				// Above the soft limit liblzma falls back to one
				// thread; the hard limit is the user's.
				mt.memlimit_stop = limit;
				mt.memlimit_threading = limit != UINT64_MAX ? limit
						: hardware_physmem() / 4;
				ret = lzma_stream_decoder_mt(&strm, &mt);
			} else {
				ret = lzma_stream_decoder(&strm, limit,
						LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED);
			}
			break;
		case FORMAT_LZMA:
			ret = lzma_alone_decoder(&strm, limit);
			break;
		case FORMAT_RAW:
			ret = lzma_raw_decoder(&strm, filters);
			break;
		case FORMAT_AUTO:
			if (opt_mode == MODE_DECOMPRESS && opt_stdout && opt_force) {
				// A copy has no coder; the previous file's must not
				// feed the progress figures.
				const uint8_t* next_in = strm.next_in;
				const size_t avail_in = strm.avail_in;
				lzma_end(&strm);
				strm = LZMA_STREAM_INIT;
				strm.next_in = next_in;
				strm.avail_in = avail_in;
				return CODER_INIT_PASSTHRU;
			}
			ret = LZMA_FORMAT_ERROR;
			break;
		}

		// With no room for output the decoder only parses the headers in
		// what was read, so that header errors (above all a memory limit
		// too low) are found before a destination file exists.
		if (ret == LZMA_OK && detected != FORMAT_RAW) {
			strm.next_out = nullptr;
			strm.avail_out = 0;
			ret = lzma_code(&strm, LZMA_RUN);
		}
	}

	if (ret == LZMA_OK)
		return CODER_INIT_NORMAL;

	if (ret == LZMA_UNSUPPORTED_CHECK || ret == LZMA_NO_CHECK) {
		message_warning("%s: %s", pair->src_name, message_strm(ret));
		return CODER_INIT_NORMAL;
	}

	message_error("%s: %s", pair->src_name, message_strm(ret));
	if (ret == LZMA_MEMLIMIT_ERROR)
		message_mem_needed(V_ERROR, refused_memusage(pair), hardware_memlimit_get(opt_mode));
	return CODER_INIT_ERROR;
}

bool coder_normal(io_pair* pair)
{
	// All input must be in liblzma's hands once LZMA_FINISH is used.
	lzma_action action = pair->src_eof && in_pending == 0 ? LZMA_FINISH : LZMA_RUN;

	strm.next_out = out_buf;
	strm.avail_out = IO_BUFFER_SIZE;

	while (!user_abort) {
		if (strm.avail_in == 0) {
			if (in_pending == 0 && !pair->src_eof && coder_read(pair) == SIZE_MAX)
				return false;
			coder_feed();
			if (pair->src_eof && in_pending == 0)
				action = LZMA_FINISH;
		}

		lzma_ret ret = lzma_code(&strm, action);

		if (strm.avail_out == 0) {
			if (opt_mode != MODE_TEST && io_write(pair, out_buf, IO_BUFFER_SIZE))
				return false;
			strm.next_out = out_buf;
			strm.avail_out = IO_BUFFER_SIZE;
		}

		if (ret == LZMA_OK) {
			message_progress_update();
			continue;
		}

		const bool stop = ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;

		if (stop && opt_mode != MODE_TEST
				&& io_write(pair, out_buf, IO_BUFFER_SIZE - strm.avail_out))
			return false;

		if (ret == LZMA_STREAM_END) {
			// Only the real end of the input is a success; anything
			// after the end of the data is corruption.
			if (strm.avail_in == 0 && in_pending == 0 && !pair->src_eof) {
				const size_t n = io_read(pair, in_buf, 1);
				if (n == SIZE_MAX)
					return false;
				strm.next_in = in_buf;
				strm.avail_in = n;
			}
			if (strm.avail_in == 0 && in_pending == 0)
				return true;
			ret = LZMA_DATA_ERROR;
		}

		if (stop)
			message_error("%s: %s", pair->src_name, message_strm(ret));
		else
			message_warning("%s: %s", pair->src_name, message_strm(ret));

		if (ret == LZMA_MEMLIMIT_ERROR)
			message_mem_needed(V_ERROR, refused_memusage(pair), hardware_memlimit_get(opt_mode));

		if (stop)
			return false;

		message_progress_update();
	}

	return false;
}

bool coder_passthru(io_pair* pair)
{
	// Nothing was given to a coder: everything read is still in in_buf.
	size_t size = strm.avail_in + in_pending;
	if (size == 0)
		return true;

	while (!user_abort) {
		if (io_write(pair, in_buf, size))
			return false;

		strm.total_in += size;
		strm.total_out = strm.total_in;
		message_progress_update();

		size = coder_read(pair);
		if (size == SIZE_MAX)
			return false;
		if (size == 0)
			return true;
	}

	return false;
}

} // namespace

void coder_set_check(lzma_check new_check)
{
	check = new_check;
	check_default = false;
}

void coder_set_preset(uint32_t level)
{
	preset_number = level;

	while (filters_count > 0) {
		--filters_count;
		free(filters[filters_count].options);
		filters[filters_count].options = nullptr;
	}
}

void coder_set_extreme()
{
	preset_extreme = true;
}

void coder_add_filter(lzma_vli id, void* options)
{
	if (filters_count == LZMA_FILTERS_MAX)
		message_fatal("%s", _("Maximum number of filters is four"));

	filters[filters_count].id = id;
	filters[filters_count].options = options;
	++filters_count;
}

void coder_set_compression_settings()
{
	if (filters_count == 0) {
		if (opt_format == FORMAT_RAW) {
			message(V_WARNING, "%s", _("Using a preset in raw mode is discouraged."));
			message(V_WARNING, "%s",
					_("The exact options of the presets may vary between software versions."));
		}

		if (preset_extreme)
			preset_number |= LZMA_PRESET_EXTREME;

		if (lzma_lzma_preset(&preset_lzma_options, preset_number))
			message_bug();

		filters[0].id = opt_format == FORMAT_LZMA ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
		filters[0].options = &preset_lzma_options;
		filters_count = 1;
	}

	filters[filters_count].id = LZMA_VLI_UNKNOWN;
	filters[filters_count].options = nullptr;

	if (opt_format == FORMAT_LZMA) {
		if (filters_count != 1 || filters[0].id != LZMA_FILTER_LZMA1)
			message_fatal("%s", _("The .lzma format supports only the LZMA1 filter"));
	} else if (opt_format == FORMAT_QK) {
		for (size_t i = 0; i < filters_count; ++i)
			if (filters[i].id == LZMA_FILTER_LZMA1)
				message_fatal("%s", _("LZMA1 cannot be used with the .qk format"));
	}

	message_filters_show(V_DEBUG, filters);

	if (check_default)
		check = lzma_check_is_supported(LZMA_CHECK_CRC64) ? LZMA_CHECK_CRC64 : LZMA_CHECK_CRC32;

	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_QK && hardware_threadlimit_explicit())
		encoder_threads = hardware_threadlimit_get();

	const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
	uint64_t memory_usage = encoder_threads > 1 ? mt_encoder_memusage(encoder_threads)
			: opt_mode == MODE_COMPRESS ? lzma_raw_encoder_memusage(filters)
			: lzma_raw_decoder_memusage(filters);
	if (memory_usage == UINT64_MAX)
		message_fatal("%s", _("Unsupported filter chain or filter options"));

	message_mem_needed(V_DEBUG, memory_usage, hardware_memlimit_get(opt_mode));

	if (opt_mode == MODE_COMPRESS) {
		const uint64_t decmem = lzma_raw_decoder_memusage(filters);
		if (decmem != UINT64_MAX)
			message(V_DEBUG, _("Decompression will need %s MiB of memory."),
					uint64_to_str(round_up_to_mib(decmem), 0));
	}

	if (memory_usage > memory_limit && encoder_threads > 1 && opt_auto_adjust) {
		// Fewer threads cost nothing in compression ratio, so they go
		// before the dictionary does.
		const uint32_t orig_threads = encoder_threads;
		do {
			--encoder_threads;
			memory_usage = encoder_threads > 1 ? mt_encoder_memusage(encoder_threads)
					: lzma_raw_encoder_memusage(filters);
			if (memory_usage == UINT64_MAX)
				message_bug();
		} while (memory_usage > memory_limit && encoder_threads > 1);

		message(V_WARNING, _("Reduced the number of threads from %s to %s to not exceed "
				"the memory usage limit of %s MiB"),
				uint64_to_str(orig_threads, 0), uint64_to_str(encoder_threads, 1),
				uint64_to_str(round_up_to_mib(memory_limit), 2));
	}

	if (memory_usage > memory_limit) {
		if (!opt_auto_adjust || opt_format == FORMAT_RAW)
			memlimit_too_small(memory_usage);

		size_t i = 0;
		while (filters[i].id != LZMA_FILTER_LZMA2 && filters[i].id != LZMA_FILTER_LZMA1) {
			if (filters[i].id == LZMA_VLI_UNKNOWN)
				memlimit_too_small(memory_usage);
			++i;
		}

		auto* opt = static_cast<lzma_options_lzma*>(filters[i].options);
		const uint32_t orig_dict_size = opt->dict_size;
		opt->dict_size &= ~((UINT32_C(1) << 20) - 1);
		while (true) {
			if (opt->dict_size < (UINT32_C(1) << 20))
				memlimit_too_small(memory_usage);

			memory_usage = lzma_raw_encoder_memusage(filters);
			if (memory_usage == UINT64_MAX)
				message_bug();
			if (memory_usage <= memory_limit)
				break;

			opt->dict_size -= UINT32_C(1) << 20;
		}

		message(V_WARNING, _("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not "
				"exceed the memory usage limit of %s MiB"),
				filters[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
				uint64_to_str(orig_dict_size >> 20, 0),
				uint64_to_str(opt->dict_size >> 20, 1),
				uint64_to_str(round_up_to_mib(memory_limit), 2));
	}
}

void coder_run(const char* filename)
{
	message_filename(filename);

	io_pair* pair = io_open_src(filename);
	if (pair == nullptr)
		return;

	bool success = false;

	in_request = S_ISREG(pair->src_st.st_mode) ? IO_BUFFER_SIZE : IO_BLOCK_SIZE;
	if (coder_read(pair) != SIZE_MAX) {
		coder_feed();
		const coder_init_ret init_ret = coder_init(pair);

		if (init_ret != CODER_INIT_ERROR && !user_abort
				&& (opt_mode == MODE_TEST || !io_open_dest(pair))) {
			const uint64_t in_size = pair->src_st.st_size > 0
					? static_cast<uint64_t>(pair->src_st.st_size) : 0;
			message_progress_start(&strm, in_size);

			success = init_ret == CODER_INIT_PASSTHRU ? coder_passthru(pair)
					: coder_normal(pair);

			message_progress_end(success);
		}
	}

	io_close(pair, success);
}
