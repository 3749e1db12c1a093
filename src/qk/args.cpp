// SPDX-License-Identifier: MIT
#include "qk/args.hpp"

#include <cctype>
#include <climits>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>
#include <string_view>

#include "common/portkit.hpp"
#include "config.hpp"
#include "qk/coder.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/signals.hpp"
#include "qk/status.hpp"
#include "qk/message.hpp"
#include "qk/options.hpp"
#include "qk/range.hpp"
#include "qk/suffix.hpp"
#include "qk/util.hpp"

operation_mode opt_mode = MODE_COMPRESS;
file_format opt_format = FORMAT_AUTO;
bool opt_stdout = false;
bool opt_force = false;
bool opt_keep_original = false;
bool opt_robot = false;
bool opt_auto_adjust = true;

namespace {

// The name that args_next_name returned last, and its buffer's size.
char* name = nullptr;
size_t name_size = 256;

// The bytes of the list read ahead and the next of them. The list is read
// here rather than through stdio, so that a wait for more of it is known to
// be one.
char names_buf[8192];
size_t names_len = 0;
size_t names_pos = 0;

/// The next byte of the list, EOF at its end, or -2 after a failed read
/// (errno set). A list that pauses (a pipe whose writer is slow) must not
/// keep the batch of finished files waiting beyond its second: their
/// sources would stay for as long as the writer waits.
int names_getc(const arg_files* args, batch* waiting)
{
	if (names_pos == names_len) {
		const int fd = fileno(args->names_file);
		batch_wait_input(waiting, fd);
		if (user_abort) {
			errno = EINTR;
			return -2;
		}
		const ssize_t n = read(fd, names_buf, sizeof(names_buf));
		if (n < 0)
			return -2;
		if (n == 0)
			return EOF;
		names_len = static_cast<size_t>(n);
		names_pos = 0;
	}
	return static_cast<unsigned char>(names_buf[names_pos++]);
}

// Codes of the long options without a short twin, outside the char range.
enum {
	OPT_X86 = INT_MIN,
	OPT_POWERPC,
	OPT_IA64,
	OPT_ARM,
	OPT_ARMTHUMB,
	OPT_SPARC,
	OPT_ARM64,
	OPT_DELTA,
	OPT_LZMA1,
	OPT_LZMA2,
	OPT_NO_SPARSE,
	OPT_NO_SYNC,
	OPT_FILES,
	OPT_FILES0,
	OPT_MEM_COMPRESS,
	OPT_MEM_DECOMPRESS,
	OPT_NO_ADJUST,
	OPT_INFO_MEMORY,
	OPT_ROBOT,
	OPT_BLOCK_SIZE,
	OPT_FLUSH_TIMEOUT,
	OPT_SINGLE_STREAM,
	OPT_IGNORE_CHECK,
	OPT_SALVAGE,
	OPT_RANGE,
};

constexpr char short_opts[] = "cC:defF:hHlkM:qQrS:tT:vVz0123456789";

const struct option long_opts[] = {
	// Operation mode
	{ "compress", no_argument, nullptr, 'z' },
	{ "decompress", no_argument, nullptr, 'd' },
	{ "uncompress", no_argument, nullptr, 'd' },
	{ "test", no_argument, nullptr, 't' },
	{ "list", no_argument, nullptr, 'l' },

	// Operation modifiers
	{ "keep", no_argument, nullptr, 'k' },
	{ "force", no_argument, nullptr, 'f' },
	{ "stdout", no_argument, nullptr, 'c' },
	{ "to-stdout", no_argument, nullptr, 'c' },
	{ "recursive", no_argument, nullptr, 'r' },
	{ "no-sparse", no_argument, nullptr, OPT_NO_SPARSE },
	{ "no-sync", no_argument, nullptr, OPT_NO_SYNC },
	{ "suffix", required_argument, nullptr, 'S' },
	{ "files", optional_argument, nullptr, OPT_FILES },
	{ "files0", optional_argument, nullptr, OPT_FILES0 },
	{ "single-stream", no_argument, nullptr, OPT_SINGLE_STREAM },
	{ "salvage", no_argument, nullptr, OPT_SALVAGE },
	{ "range", required_argument, nullptr, OPT_RANGE },

	// Basic compression settings
	{ "format", required_argument, nullptr, 'F' },
	{ "check", required_argument, nullptr, 'C' },
	{ "memlimit-compress", required_argument, nullptr, OPT_MEM_COMPRESS },
	{ "memlimit-decompress", required_argument, nullptr, OPT_MEM_DECOMPRESS },
	{ "memlimit", required_argument, nullptr, 'M' },
	{ "memory", required_argument, nullptr, 'M' },
	{ "no-adjust", no_argument, nullptr, OPT_NO_ADJUST },
	{ "threads", required_argument, nullptr, 'T' },
	{ "block-size", required_argument, nullptr, OPT_BLOCK_SIZE },
	{ "flush-timeout", required_argument, nullptr, OPT_FLUSH_TIMEOUT },
	{ "ignore-check", no_argument, nullptr, OPT_IGNORE_CHECK },

	{ "extreme", no_argument, nullptr, 'e' },
	{ "fast", no_argument, nullptr, '0' },
	{ "best", no_argument, nullptr, '9' },

	// Filters
	{ "lzma1", optional_argument, nullptr, OPT_LZMA1 },
	{ "lzma2", optional_argument, nullptr, OPT_LZMA2 },
	{ "x86", optional_argument, nullptr, OPT_X86 },
	{ "powerpc", optional_argument, nullptr, OPT_POWERPC },
	{ "ia64", optional_argument, nullptr, OPT_IA64 },
	{ "arm", optional_argument, nullptr, OPT_ARM },
	{ "armthumb", optional_argument, nullptr, OPT_ARMTHUMB },
	{ "arm64", optional_argument, nullptr, OPT_ARM64 },
	{ "sparc", optional_argument, nullptr, OPT_SPARC },
	{ "delta", optional_argument, nullptr, OPT_DELTA },

	// Other options
	{ "quiet", no_argument, nullptr, 'q' },
	{ "verbose", no_argument, nullptr, 'v' },
	{ "no-warn", no_argument, nullptr, 'Q' },
	{ "robot", no_argument, nullptr, OPT_ROBOT },
	{ "info-memory", no_argument, nullptr, OPT_INFO_MEMORY },
	{ "help", no_argument, nullptr, 'h' },
	{ "long-help", no_argument, nullptr, 'H' },
	{ "version", no_argument, nullptr, 'V' },

	{ nullptr, 0, nullptr, 0 },
};

struct format_name {
	std::string_view name;
	file_format format;
};

constexpr format_name format_names[] = {
	{ "auto", FORMAT_AUTO },
	{ "qk", FORMAT_QK },
	{ "lzma", FORMAT_LZMA },
	{ "alone", FORMAT_LZMA },
	{ "raw", FORMAT_RAW },
};

struct check_name {
	std::string_view name;
	lzma_check check;
};

constexpr check_name check_names[] = {
	{ "none", LZMA_CHECK_NONE },
	{ "crc32", LZMA_CHECK_CRC32 },
	{ "crc64", LZMA_CHECK_CRC64 },
	{ "sha256", LZMA_CHECK_SHA256 },
};

void parse_memlimit(const char* name, const char* name_percentage, char* str,
		bool set_compress, bool set_decompress)
{
	const size_t len = strlen(str);
	if (len > 0 && str[len - 1] == '%') {
		str[len - 1] = '\0';
		const uint64_t percentage = str_to_uint64(name_percentage, str, 1, 100);
		hardware_memlimit_set(percentage, set_compress, set_decompress, true);
	} else {
		const uint64_t limit = str_to_uint64(name, str, 0, UINT64_MAX);
		hardware_memlimit_set(limit, set_compress, set_decompress, false);
	}
}

struct filter_option {
	int code;
	lzma_vli id;
	void* (*parse)(const char* str);
};

// The parsers of the filters' option strings, as the table stores them.
constexpr auto lzma_text = [](const char* str) -> void* { return options_lzma(str); };
constexpr auto bcj_text = [](const char* str) -> void* { return options_bcj(str); };
constexpr auto delta_text = [](const char* str) -> void* { return options_delta(str); };

constexpr filter_option filter_options[] = {
	{ OPT_LZMA1, LZMA_FILTER_LZMA1, lzma_text },
	{ OPT_LZMA2, LZMA_FILTER_LZMA2, lzma_text },
	{ OPT_X86, LZMA_FILTER_X86, bcj_text },
	{ OPT_POWERPC, LZMA_FILTER_POWERPC, bcj_text },
	{ OPT_IA64, LZMA_FILTER_IA64, bcj_text },
	{ OPT_ARM, LZMA_FILTER_ARM, bcj_text },
	{ OPT_ARMTHUMB, LZMA_FILTER_ARMTHUMB, bcj_text },
	{ OPT_ARM64, LZMA_FILTER_ARM64, bcj_text },
	{ OPT_SPARC, LZMA_FILTER_SPARC, bcj_text },
	{ OPT_DELTA, LZMA_FILTER_DELTA, delta_text },
};

void parse_format(const char* str)
{
	for (const format_name& f : format_names)
		if (f.name == str) {
			opt_format = f.format;
			return;
		}
	message_fatal(_("%s: Unknown file format type"), str);
}

void parse_check(const char* str)
{
	for (const check_name& ch : check_names)
		if (ch.name == str && lzma_check_is_supported(ch.check)) {
			coder_set_check(ch.check);
			return;
		}
	message_fatal(_("%s: Unsupported integrity check type"), str);
}

void open_names_file(arg_files* args, bool nul_delimited, const char* str)
{
	if (args->names_file_name != nullptr)
		message_fatal("%s", _("Only one file can be specified with `--files' "
				      "or `--files0'."));

	args->names_delimiter = nul_delimited ? '\0' : '\n';
	if (str == nullptr) {
		args->names_file_name = stdin_filename;
		args->names_file = stdin;
		return;
	}

	// The value may live in an environment copy that is released after
	// parsing.
	args->names_file_name = xstrdup(str);
	args->names_file = fopen(str, nul_delimited ? "rb" : "r");
	if (args->names_file == nullptr)
		message_fatal("%s: %s", str, strerror(errno));
}

// The filters of a custom chain, in the order given.
bool apply_filter_option(int c, const char* arg)
{
	for (const filter_option& f : filter_options)
		if (f.code == c) {
			coder_add_filter(f.id, f.parse(arg));
			return true;
		}
	return false;
}

// Presets, format, check, memory and thread limits: what the data is coded
// with.
bool apply_coding_option(run_settings* settings, int c, char* arg)
{
	switch (c) {
	case '0':
	case '1':
	case '2':
	case '3':
	case '4':
	case '5':
	case '6':
	case '7':
	case '8':
	case '9':
		coder_set_preset(static_cast<uint32_t>(c - '0'));
		return true;

	case 'e':
		coder_set_extreme();
		return true;

	case 'F':
		parse_format(arg);
		return true;

	case 'C':
		parse_check(arg);
		return true;

	case 'T':
		hardware_threadlimit_set(static_cast<uint32_t>(
				str_to_uint64("threads", arg, 0, UINT32_MAX)));
		return true;

	case 'M':
		parse_memlimit("memlimit", "memlimit%", arg, true, true);
		return true;

	case OPT_MEM_COMPRESS:
		parse_memlimit("memlimit-compress", "memlimit-compress%", arg, true, false);
		return true;

	case OPT_MEM_DECOMPRESS:
		parse_memlimit("memlimit-decompress", "memlimit-decompress%", arg, false, true);
		return true;

	case OPT_NO_ADJUST:
		opt_auto_adjust = false;
		return true;

	case OPT_BLOCK_SIZE:
		settings->block_size = str_to_uint64("block-size", arg, 1, CODER_BLOCK_SIZE_MAX);
		return true;

	case OPT_FLUSH_TIMEOUT:
		settings->flush_timeout = str_to_uint64("flush-timeout", arg, 0, UINT64_MAX);
		return true;

	case OPT_SINGLE_STREAM:
		settings->single_stream = true;
		return true;

	case OPT_IGNORE_CHECK:
		settings->ignore_check = true;
		return true;

	case OPT_SALVAGE:
		settings->salvage = true;
		return true;

	case OPT_RANGE:
		settings->range = range_parse(arg);
		return true;

	default:
		return false;
	}
}

// The mode, what happens to files, and what is printed.
void apply_operation_option(arg_files* args, run_settings* settings, int c, char* arg)
{
	switch (c) {
	case 'z':
		opt_mode = MODE_COMPRESS;
		break;
	case 'd':
		opt_mode = MODE_DECOMPRESS;
		break;
	case 't':
		opt_mode = MODE_TEST;
		break;
	case 'l':
		opt_mode = MODE_LIST;
		break;

	case 'c':
		opt_stdout = true;
		break;
	case 'f':
		opt_force = true;
		break;
	case 'k':
		opt_keep_original = true;
		break;
	case 'r':
		settings->recursive = true;
		break;
	case 'S':
		suffix_set(arg);
		break;
	case OPT_NO_SPARSE:
		io_no_sparse();
		break;
	case OPT_NO_SYNC:
		settings->no_sync = true;
		break;
	case OPT_FILES:
	case OPT_FILES0:
		open_names_file(args, c == OPT_FILES0, arg);
		break;

	case 'q':
		message_verbosity_decrease();
		break;
	case 'v':
		message_verbosity_increase();
		break;
	case 'Q':
		set_exit_no_warn();
		break;
	case OPT_ROBOT:
		opt_robot = true;
		// Machine-readable numbers never carry the locale's separators.
		setlocale(LC_NUMERIC, "C");
		break;

	case 'h':
		message_help(false);
	case 'H':
		message_help(true);
	case 'V':
		message_version();
	case OPT_INFO_MEMORY:
		hardware_memlimit_show();

	default:
		// An unknown option or a missing argument.
		message_try_help();
		portkit_exit(E_ERROR, E_ERROR, false);
	}
}

void parse_real(arg_files* args, run_settings* settings, int argc, char** argv)
{
	int c;
	while ((c = getopt_long(argc, argv, short_opts, long_opts, nullptr)) != -1) {
		if (!apply_filter_option(c, optarg) && !apply_coding_option(settings, c, optarg))
			apply_operation_option(args, settings, c, optarg);
	}
}

void parse_environment(arg_files* args, run_settings* settings, char* argv0, const char* varname)
{
	const char* env = getenv(varname);
	if (env == nullptr)
		return;

	char* env_copy = xstrdup(env);

	// Word 0 is the program name, so that the parser's complaints name us.
	size_t argc = 1;
	bool prev_was_space = true;
	for (size_t i = 0; env_copy[i] != '\0'; ++i) {
		if (isspace(static_cast<unsigned char>(env_copy[i]))) {
			prev_was_space = true;
		} else if (prev_was_space) {
			prev_was_space = false;
			if (++argc == SIZE_MAX / sizeof(char*))
				message_fatal(_("The environment variable %s contains too many arguments"),
						varname);
		}
	}

	char** argv = static_cast<char**>(xrealloc(nullptr, (argc + 1) * sizeof(char*)));
	argv[0] = argv0;
	argv[argc] = nullptr;

	argc = 1;
	prev_was_space = true;
	for (size_t i = 0; env_copy[i] != '\0'; ++i) {
		if (isspace(static_cast<unsigned char>(env_copy[i]))) {
			prev_was_space = true;
			env_copy[i] = '\0';
		} else if (prev_was_space) {
			prev_was_space = false;
			argv[argc++] = env_copy + i;
		}
	}

	parse_real(args, settings, static_cast<int>(argc), argv);

	// Start the next parse from scratch; words that were not options are
	// simply ignored.
	optind = 0;

	free(argv);
	free(env_copy);
}

} // namespace

namespace {

// The defaults that each other name of the program sets; the rows come from
// the build settings, where the install rules and the completion find them too.
struct invocation_name {
	std::string_view word;
	bool decompress;
	bool legacy_format;
	bool to_stdout;
};

constexpr invocation_name invocation_names[] = { QK_INVOCATION_NAME_TABLE };

/// The threads that --threads asks for, within what liblzma supports; 1
/// without the option, so that a plain run writes what it always did.
uint32_t run_threads()
{
	if (!hardware_threadlimit_explicit())
		return 1;
	const uint32_t threads = hardware_threadlimit_get();
	return threads < CODER_THREADS_MAX ? threads : CODER_THREADS_MAX;
}

} // namespace

run_settings args_parse(arg_files* args, int argc, char** argv)
{
	args->names_file_name = nullptr;
	args->names_file = nullptr;
	args->names_delimiter = '\0';
	run_settings settings;

	// The invocation name sets defaults that options may override.
	{
		const char* slash = strrchr(argv[0], '/');
		const std::string_view name = slash == nullptr ? argv[0] : slash + 1;

		// The first row whose word the name contains wins.
		for (const invocation_name& row : invocation_names) {
			if (name.find(row.word) == std::string_view::npos)
				continue;
			if (row.legacy_format)
				opt_format = FORMAT_LZMA;
			if (row.decompress)
				opt_mode = MODE_DECOMPRESS;
			if (row.to_stdout)
				opt_stdout = true;
			break;
		}
	}

	parse_environment(args, &settings, argv[0], "QK_DEFAULTS");
	parse_environment(args, &settings, argv[0], "QK_OPT");

	parse_real(args, &settings, argc, argv);

	const bool decoding = opt_mode == MODE_DECOMPRESS || opt_mode == MODE_TEST;
	// A range goes to standard output and leaves every file as it is.
	if (settings.range.given && !decoding)
		message_fatal("%s", _("--range works only when decompressing or testing"));
	// Salvage keeps every source; a user who forgot -d must not lose the
	// file's name to a compressed copy.
	if (settings.salvage && !decoding)
		message_fatal("%s", _("--salvage works only when decompressing or testing"));
	// A range is cut from a file's blocks as its index lists them; salvage
	// reads the whole file, whatever its index says.
	if (settings.salvage && settings.range.given)
		message_fatal("%s", _("--range and --salvage cannot be used together"));
	if (settings.range.given)
		opt_stdout = true;

	// Test mode counts as writing to standard output and never removes a
	// source.
	if (opt_stdout || opt_mode == MODE_TEST) {
		opt_keep_original = true;
		opt_stdout = true;
	}

	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_AUTO)
		opt_format = FORMAT_QK;

	settings.threads = run_threads();

	// Raw decompression needs the same chain as raw compression.
	if (opt_mode == MODE_COMPRESS || opt_format == FORMAT_RAW)
		coder_set_compression_settings(settings);

	if (argv[optind] != nullptr || args->names_file_name != nullptr) {
		args->file_names = argv + optind;
		args->file_count = static_cast<size_t>(argc - optind);
	} else {
		static char dash[] = "-";
		static char* default_names[] = { dash, nullptr };
		args->file_names = default_names;
		args->file_count = 1;
	}
	return settings;
}

const char* args_next_name(const arg_files* args, batch* waiting)
{
	if (name == nullptr)
		name = static_cast<char*>(xrealloc(nullptr, name_size));

	size_t pos = 0;
	while (!user_abort) {
		const int c = names_getc(args, waiting);

		if (c == -2) {
			// A progress signal may interrupt the read; no byte is lost.
			if (errno == EINTR)
				continue;
			message_error(_("%s: Error reading filenames: %s"), args->names_file_name,
					strerror(errno));
			return nullptr;
		}

		if (c == EOF) {
			if (pos == 0)
				return nullptr;
			message_error(_("%s: Unexpected end of input when reading filenames"),
					args->names_file_name);
			return nullptr;
		}

		if (c == args->names_delimiter) {
			// Empty names, such as blank lines, are skipped.
			if (pos == 0)
				continue;
			name[pos] = '\0';
			return name;
		}

		if (c == '\0') {
			message_error(_("%s: Null character found when reading filenames; "
					"maybe you meant to use `--files0' instead of `--files'?"),
					args->names_file_name);
			return nullptr;
		}

		name[pos++] = static_cast<char>(c);
		if (pos == name_size) {
			name_size *= 2;
			name = static_cast<char*>(xrealloc(name, name_size));
		}
	}

	return nullptr;
}
