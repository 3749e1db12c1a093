// SPDX-License-Identifier: MIT
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/portkit.hpp"
#include "config.hpp"
#include "qk/args.hpp"
#include "qk/batch.hpp"
#include "qk/coder.hpp"
#include "qk/file_io.hpp"
#include "qk/hardware.hpp"
#include "qk/i18n.hpp"
#include "qk/list.hpp"
#include "qk/message.hpp"
#include "qk/signals.hpp"
#include "qk/status.hpp"
#include "qk/util.hpp"
#include "qk/walk.hpp"

namespace {

/// One name of the command line or the list: with -r, a directory is walked.
void handle(const char* name, const run_settings& settings, const walk_worker& run)
{
	if (settings.recursive && name != stdin_filename)
		walk_run(name, settings, run);
	else
		run.run(name, settings, run.waiting);
}

/// The worker of list mode, which removes nothing and needs none of the
/// run's settings.
void list_one(const char* name, const run_settings&, batch*)
{
	list_file(name);
}

} // namespace

int main(int argc, char** argv)
{
	portkit_progname_init(argv);
	io_init();

	portkit_nls_init("qk", argv[0]);

	message_init();
	hardware_init();

	arg_files args;
	const run_settings settings = args_parse(&args, argc, argv);

	// A list, and the files under a directory, are not counted in advance.
	message_set_files(args.names_file_name != nullptr || settings.recursive
					? 0
					: static_cast<unsigned int>(args.file_count));

	if (opt_mode == MODE_COMPRESS) {
		if (opt_stdout || (args.file_count == 1 && strcmp(args.file_names[0], "-") == 0)) {
			if (is_tty_stdout()) {
				message_try_help();
				portkit_exit(E_ERROR, E_ERROR, false);
			}
		}
	}

	if (opt_mode != MODE_LIST && signals_init())
		message_signal_handler();

	// Sources go only once their outputs are durable, unless the user
	// would rather be fast than safe from a crash just after a removal.
	batch* waiting = batch_new(!settings.no_sync && !opt_keep_original, nullptr);
	const walk_worker run = { opt_mode == MODE_LIST ? &list_one : &coder_run, waiting };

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

		handle(args.file_names[i], settings, run);
	}

	if (args.names_file_name != nullptr) {
		while (true) {
			const char* name = args_next_name(&args, waiting);
			if (name == nullptr)
				break;
			handle(name, settings, run);
		}

		if (args.names_file != stdin)
			(void)fclose(args.names_file);
	}

	// Also after a signal: the files finished before it are completed.
	batch_free(waiting);

	if (opt_mode == MODE_LIST)
		list_totals();
	message_run_end();

	signals_exit();

	portkit_exit(exit_status_final(), E_ERROR, message_verbosity_get() != V_SILENT);
}
