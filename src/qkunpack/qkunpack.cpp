// SPDX-License-Identifier: MIT
// Minimal decompressor to standard output. Built as qkunpack for the .qk
// container format, and with QKUNPACK_ALONE defined as aloneunpack for the
// legacy .lzma format. Its texts are never translated.

#include "common/portkit.hpp"
#include "config.hpp"

#include <getopt.h>
#include <lzma.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef QKUNPACK_ALONE
#define QKUNPACK_NAME "aloneunpack"
#define QKUNPACK_FORMAT ".lzma"
#else
#define QKUNPACK_NAME "qkunpack"
#define QKUNPACK_FORMAT ".qk"
#endif

// Each -q lowers it; errors are shown while it is not zero, so only a second
// -q silences them.
unsigned display_errors = 2;

__attribute__((format(printf, 1, 2))) void my_errorf(const char* fmt, ...)
{
	if (display_errors == 0)
		return;

	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "%s: ", portkit_progname);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

[[noreturn]] void help()
{
	printf("Usage: %s [OPTION]... [FILE]...\n"
	       "Uncompress files in the " QKUNPACK_FORMAT " format to the standard output.\n"
	       "\n"
	       "  -c, --stdout       (ignored)\n"
	       "  -d, --decompress   (ignored)\n"
	       "  -k, --keep         (ignored)\n"
	       "  -q, --quiet        specify *twice* to suppress errors\n"
	       "  -Q, --no-warn      (ignored)\n"
	       "  -h, --help         display this help and exit\n"
	       "  -V, --version      display the version number and exit\n"
	       "\n"
	       "With no FILE, or when FILE is -, read standard input.\n"
	       "\n",
			portkit_progname);
	printf("Report bugs to <%s> (in English or Finnish).\n", QK_BUGREPORT);
	printf("%s home page: <%s>\n", QK_PACKAGE_NAME, QK_HOMEPAGE);
	portkit_exit(0, 1, display_errors != 0);
}

[[noreturn]] void version()
{
	printf(QKUNPACK_NAME " (" QK_PACKAGE_NAME ") " QK_PACKAGE_VERSION "\nliblzma %s\n", lzma_version_string());
	portkit_exit(0, 1, display_errors != 0);
}

void parse_options(int argc, char** argv)
{
	static const char short_opts[] = "cdkM:hqQV";
	static const option long_opts[] = {
		{ "stdout", no_argument, nullptr, 'c' },
		{ "to-stdout", no_argument, nullptr, 'c' },
		{ "decompress", no_argument, nullptr, 'd' },
		{ "uncompress", no_argument, nullptr, 'd' },
		{ "keep", no_argument, nullptr, 'k' },
		{ "quiet", no_argument, nullptr, 'q' },
		{ "no-warn", no_argument, nullptr, 'Q' },
		{ "help", no_argument, nullptr, 'h' },
		{ "version", no_argument, nullptr, 'V' },
		{ nullptr, 0, nullptr, 0 },
	};

	int c;
	while ((c = getopt_long(argc, argv, short_opts, long_opts, nullptr)) != -1) {
		switch (c) {
		case 'c':
		case 'd':
		case 'k':
		case 'Q':
			break;

		case 'q':
			if (display_errors > 0)
				--display_errors;
			break;

		case 'h':
			help();

		case 'V':
			version();

		default:
			// -M is accepted by the parser for compatibility but has no
			// meaning here; like any unknown option it ends the program.
			exit(EXIT_FAILURE);
		}
	}
}

const char* ret_text(lzma_ret ret)
{
	switch (ret) {
	case LZMA_MEM_ERROR:
		return strerror(ENOMEM);
	case LZMA_FORMAT_ERROR:
		return "File format not recognized";
	case LZMA_OPTIONS_ERROR:
		return "Unsupported compression options";
	case LZMA_DATA_ERROR:
		return "File is corrupt";
	case LZMA_BUF_ERROR:
		return "Unexpected end of input";
	default:
		return "Internal error (bug)";
	}
}

void uncompress(lzma_stream* strm, FILE* file, const char* name)
{
#ifdef QKUNPACK_ALONE
	lzma_ret ret = lzma_alone_decoder(strm, UINT64_MAX);
#else
	lzma_ret ret = lzma_stream_decoder(strm, UINT64_MAX, LZMA_CONCATENATED);
#endif
	if (ret != LZMA_OK) {
		my_errorf("%s", ret == LZMA_MEM_ERROR ? strerror(ENOMEM) : "Internal error (bug)");
		exit(EXIT_FAILURE);
	}

	uint8_t in_buf[1024];
	uint8_t out_buf[1024];
	strm->avail_in = 0;
	strm->next_out = out_buf;
	strm->avail_out = sizeof(out_buf);

	// The legacy decoder ends on its own (end marker or known size), so it
	// never needs LZMA_FINISH; a truncated file then ends in LZMA_BUF_ERROR
	// once liblzma sees no progress twice.
	lzma_action action = LZMA_RUN;

	while (true) {
		if (strm->avail_in == 0) {
			strm->next_in = in_buf;
			strm->avail_in = fread(in_buf, 1, sizeof(in_buf), file);
			if (ferror(file)) {
				my_errorf("%s: Error reading input file: %s", name,
						strerror(errno));
				exit(EXIT_FAILURE);
			}
#ifndef QKUNPACK_ALONE
			if (feof(file))
				action = LZMA_FINISH;
#endif
		}

		ret = lzma_code(strm, action);

		// Whatever was decoded before an error reaches the output first.
		if (strm->avail_out == 0 || ret != LZMA_OK) {
			const size_t write_size = sizeof(out_buf) - strm->avail_out;
			if (fwrite(out_buf, 1, write_size, stdout) != write_size) {
				my_errorf("Cannot write to standard output: %s",
						strerror(errno));
				exit(EXIT_FAILURE);
			}
			strm->next_out = out_buf;
			strm->avail_out = sizeof(out_buf);
		}

		if (ret == LZMA_OK)
			continue;

		if (ret == LZMA_STREAM_END) {
#ifdef QKUNPACK_ALONE
			// The legacy format has no padding or concatenation: any byte
			// after the stream, or a failure to look for one, is corruption.
			uint8_t extra;
			if (strm->avail_in == 0 && fread(&extra, 1, 1, file) == 0
					&& feof(file))
				return;
			ret = LZMA_DATA_ERROR;
#else
			return;
#endif
		}

		my_errorf("%s: %s", name, ret_text(ret));
		exit(EXIT_FAILURE);
	}
}

} // namespace

int main(int argc, char** argv)
{
	portkit_progname_init(argv);
	parse_options(argc, argv);

	lzma_stream strm = LZMA_STREAM_INIT;

	if (optind == argc) {
		uncompress(&strm, stdin, stdin_filename);
	} else {
		for (int i = optind; i < argc; ++i) {
			if (strcmp(argv[i], "-") == 0) {
				uncompress(&strm, stdin, stdin_filename);
				continue;
			}

			FILE* file = fopen(argv[i], "rb");
			if (file == nullptr) {
				my_errorf("%s: %s", argv[i], strerror(errno));
				exit(EXIT_FAILURE);
			}
			uncompress(&strm, file, argv[i]);
			fclose(file);
		}
	}

	portkit_exit(0, 1, display_errors != 0);
}
