#include "qk/main.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/portkit.hpp"
#include "config.hpp"
#include "qk/args.hpp"
#include "qk/coder.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/list.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/util.hpp"

namespace {

exit_status_type exit_status = E_SUCCESS;
bool no_warn = false;

} // namespace

#ifndef QK_NO_ENTRY_POINT
namespace {

/// Next non-empty name of the list, or null when the list is done, broken,
/// or the user aborted. The name lives until the next call.
char* read_name(const arg_files* args)
{
	static char* name = nullptr;
	static size_t size = 256;
	if (name == nullptr)
		name = static_cast<char*>(xrealloc(nullptr, size));

	size_t pos = 0;
	while (!user_abort) {
		const int c = fgetc(args->names_file);

		if (ferror(args->names_file)) {
			// A progress signal may interrupt the read; no byte is lost.
			if (errno == EINTR) {
				clearerr(args->names_file);
				continue;
			}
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
		if (pos == size) {
			size *= 2;
			name = static_cast<char*>(xrealloc(name, size));
		}
	}

	return nullptr;
}

} // namespace
#endif

void set_exit_status(exit_status_type new_status)
{
	if (exit_status != E_ERROR)
		exit_status = new_status;
}

void set_exit_no_warn()
{
	no_warn = true;
}

#ifndef QK_NO_ENTRY_POINT
int main(int argc, char** argv)
{
	portkit_progname_init(argv);
	io_init();

	portkit_nls_init("qk", argv[0]);

	message_init();
	hardware_init();

	arg_files args;
	args_parse(&args, argc, argv);

	if (opt_mode != MODE_LIST && opt_robot)
		message_fatal("%s", _("Compression and decompression with --robot are not "
				"supported yet."));

	message_set_files(args.names_file_name != nullptr ? 0
			: static_cast<unsigned int>(args.file_count));

	if (opt_mode == MODE_COMPRESS) {
		if (opt_stdout || (args.file_count == 1 && strcmp(args.file_names[0], "-") == 0)) {
			if (is_tty_stdout()) {
				message_try_help();
				portkit_exit(E_ERROR, E_ERROR, false);
			}
		}
	}

	if (opt_mode != MODE_LIST)
		signals_init();

	void (*run)(const char*) = opt_mode == MODE_LIST ? &list_file : &coder_run;

	for (size_t i = 0; i < args.file_count && !user_abort; ++i) {
		if (strcmp("-", args.file_names[i]) == 0) {
			if (opt_mode == MODE_COMPRESS) {
				if (is_tty_stdout())
					continue;
			} else if (is_tty_stdin()) {
				continue;
			}

			if (args.names_file_name == stdin_filename) {
				message_error("%s", _("Cannot read data from standard input when "
						"reading filenames from standard input"));
				continue;
			}

			// The worker recognises standard input by this pointer.
			args.file_names[i] = const_cast<char*>(stdin_filename);
		}

		run(args.file_names[i]);
	}

	if (args.names_file_name != nullptr) {
		while (true) {
			const char* name = read_name(&args);
			if (name == nullptr)
				break;
			run(name);
		}

		if (args.names_file != stdin)
			(void)fclose(args.names_file);
	}

	if (opt_mode == MODE_LIST)
		list_totals();

	signals_exit();

	exit_status_type status = exit_status;
	if (status == E_WARNING && no_warn)
		status = E_SUCCESS;

	portkit_exit(status, E_ERROR, message_verbosity_get() != V_SILENT);
}
#endif
