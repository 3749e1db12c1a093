// SPDX-License-Identifier: MIT
// Prints the fields stored in the 13-byte header of legacy .lzma files
// without decompressing anything.

#include "common/portkit.hpp"
#include "config.hpp"

#include <getopt.h>
#include <libintl.h>
#include <lzma.h>

#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define _(msgid) gettext(msgid)

namespace {

constexpr size_t header_size = 13;
constexpr uint64_t size_unknown = UINT64_MAX;

[[noreturn]] void help()
{
	printf(_("Usage: %s [--help] [--version] [FILE]...\n"
		 "Show information stored in the .lzma file header"),
			portkit_progname);
	printf(_("\nWith no FILE, or when FILE is -, read standard input.\n"));
	printf("\n");
	printf(_("Report bugs to <%s> (in English or Finnish).\n"), QK_BUGREPORT);
	printf(_("%s home page: <%s>\n"), QK_PACKAGE_NAME, QK_HOMEPAGE);
	portkit_exit(0, 1, true);
}

[[noreturn]] void version()
{
	puts("alonehdr (" QK_PACKAGE_NAME ") " QK_PACKAGE_VERSION);
	portkit_exit(0, 1, true);
}

void parse_args(int argc, char** argv)
{
	static const option long_opts[] = {
		{ "help", no_argument, nullptr, 'h' },
		{ "version", no_argument, nullptr, 'V' },
		{ nullptr, 0, nullptr, 0 },
	};

	int c;
	while ((c = getopt_long(argc, argv, "", long_opts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			help();
		case 'V':
			version();
		default:
			exit(EXIT_FAILURE);
		}
	}
}

// Nearest MiB without the wrap-around that adding half a MiB first would
// cause for values within half a MiB of the type's limit.
uint64_t round_to_mib(uint64_t n)
{
	return (n >> 20) + ((n & ((UINT64_C(1) << 20) - 1)) >= (UINT64_C(1) << 19));
}

// Floor of the binary logarithm; 0 for 0 and 1.
unsigned my_log2(uint32_t n)
{
	unsigned e = 0;
	while (n > 1) {
		++e;
		n >>= 1;
	}
	return e;
}

/// Prints the header report of `file` under `name`. Prints its own
/// diagnostic and returns true on failure; ends the program when liblzma
/// runs out of memory or fails unexpectedly.
bool alonehdr(const char* name, FILE* file)
{
	uint8_t buf[header_size];
	if (fread(buf, 1, header_size, file) != header_size) {
		fprintf(stderr, "%s: %s: %s\n", portkit_progname, name,
				ferror(file) ? strerror(errno)
					     : _("File is too small to be a .lzma file"));
		return true;
	}

	lzma_filter filter = { LZMA_FILTER_LZMA1, nullptr };
	switch (lzma_properties_decode(&filter, nullptr, buf, 5)) {
	case LZMA_OK:
		break;

	case LZMA_OPTIONS_ERROR:
		fprintf(stderr, "%s: %s: %s\n", portkit_progname, name,
				_("Not a .lzma file"));
		return true;

	case LZMA_MEM_ERROR:
		fprintf(stderr, "%s: %s\n", portkit_progname, strerror(ENOMEM));
		exit(EXIT_FAILURE);

	default:
		fprintf(stderr, "%s: %s\n", portkit_progname,
				_("Internal error (bug)"));
		exit(EXIT_FAILURE);
	}

	uint64_t uncompressed_size = 0;
	for (size_t i = 0; i < 8; ++i)
		uncompressed_size |= static_cast<uint64_t>(buf[5 + i]) << (i * 8);

	const auto* opt = static_cast<const lzma_options_lzma*>(filter.options);

	// Standard input is recognised by the pointer stdin_filename, never by
	// its text, so that a file named like it still gets its name printed.
	if (name != stdin_filename)
		printf("%s\n", name);

	printf("Uncompressed size:             ");
	if (uncompressed_size == size_unknown)
		printf("Unknown");
	else
		printf("%" PRIu64 " MB (%" PRIu64 " bytes)",
				round_to_mib(uncompressed_size), uncompressed_size);

	// Computed in 64 bits so that dictionaries near 4 GiB do not wrap to 0 MB.
	printf("\nDictionary size:               %" PRIu64 " MB (2^%u bytes)\n"
	       "Literal context bits (lc):     %u\n"
	       "Literal pos bits (lp):         %u\n"
	       "Number of pos bits (pb):       %u\n",
			round_to_mib(opt->dict_size), my_log2(opt->dict_size),
			opt->lc, opt->lp, opt->pb);

	free(filter.options);
	return false;
}

} // namespace

int main(int argc, char** argv)
{
	portkit_progname_init(argv);
	portkit_nls_init("qk", argv[0]);

	parse_args(argc, argv);

	bool failure = false;

	if (optind == argc) {
		failure = alonehdr(stdin_filename, stdin);
	} else {
		printf("\n");

		for (int i = optind; i < argc; ++i) {
			if (strcmp(argv[i], "-") == 0) {
				if (alonehdr(stdin_filename, stdin))
					failure = true;
				continue;
			}

			FILE* file = fopen(argv[i], "r");
			if (file == nullptr) {
				fprintf(stderr, "%s: %s: %s\n", portkit_progname, argv[i],
						strerror(errno));
				failure = true;
				continue;
			}

			if (alonehdr(argv[i], file))
				failure = true;

			printf("\n");
			fclose(file);
		}
	}

	portkit_exit(failure ? 1 : 0, 1, true);
}
