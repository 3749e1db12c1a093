// SPDX-License-Identifier: MIT
// The fixed texts of the message module: help, version and the text form
// of filter chains. Diagnostics and the progress line are in message.cpp.

#include "qk/message.hpp"

#include <cstdio>
#include <iterator>

#include "common/portkit.hpp"
#include "config.hpp"
#include "qk/i18n.hpp"
#include "qk/util_text.hpp"

namespace {

// Returns a pointer to one static buffer, the same on each call, so the text must be used or
// copied before the next call and two results cannot stand in one printf. Not for use by several
// threads at once.
const char* uint32_to_optstr(uint32_t num)
{
	// The longest text is ten digits and the terminator, as in "4294967295"; the KiB form needs at
	// most seven digits and the unit.
	static char buf[16];
	// The mask keeps the low 20 bits, which are zero for a whole number of MiB: 8388608 gives
	// "8MiB". 1572864 leaves 524288 there, so it falls to the next test and gives "1536KiB"; 4097
	// fails both and stays "4097". MiB must be tested first, since its multiples are multiples of
	// a KiB too. Zero passes the first test and gives "0MiB".
	if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
		snprintf(buf, sizeof(buf), "%uMiB", num >> 20);
	else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
		snprintf(buf, sizeof(buf), "%uKiB", num >> 10);
	else
		snprintf(buf, sizeof(buf), "%u", num);
	return buf;
}

// The names are those that the mode= option accepts in options.cpp, so a printed chain can be
// typed back. Change both together.
const char* mode_name(lzma_mode mode)
{
	// With no default label, a compiler can warn when the enum has a value without a case; a value
	// outside the enum still reaches the return below.
	switch (mode) {
	case LZMA_MODE_FAST:
		return "fast";
	case LZMA_MODE_NORMAL:
		return "normal";
	}
	return "UNKNOWN";
}

// Spelled as the mf= option accepts them in options.cpp; the two lists must stay in step.
const char* mf_name(lzma_match_finder mf)
{
	switch (mf) {
	case LZMA_MF_HC3:
		return "hc3";
	case LZMA_MF_HC4:
		return "hc4";
	case LZMA_MF_BT2:
		return "bt2";
	case LZMA_MF_BT3:
		return "bt3";
	case LZMA_MF_BT4:
		return "bt4";
	}
	return "UNKNOWN";
}

// Indexed by the filter ID minus LZMA_FILTER_X86: liblzma numbers the branch
// converters consecutively.
constexpr const char* bcj_names[] = { "x86", "powerpc", "ia64", "arm", "armthumb", "sparc",
	"arm64" };
// Stops the build when the table's length and the span of IDs differ: 10 - 4 + 1 = 7 names. The
// order of the names is not checked, so a swapped pair would compile and print the wrong filter.
static_assert(LZMA_FILTER_ARM64 - LZMA_FILTER_X86 + 1 == std::size(bcj_names));

} // namespace

// Shares the static buffer above: a later message_filters_to_str() with an LZMA filter in the
// chain overwrites the text returned here.
const char* message_uint32_to_optstr(uint32_t num)
{
	return uint32_to_optstr(num);
}

// Writes the chain as command-line options, for example "--x86 --lzma2=dict=8MiB". The 512 in the
// parameter is not enforced by the compiler, so the caller must really supply that many bytes.
// Without `show_all`, an LZMA filter shows its dictionary size alone.
void message_filters_to_str(char buf[512], const lzma_filter* chain, bool show_all)
{
	// The position and the room left are passed by address, so that successive my_snprintf() calls
	// append to the same text.
	char* pos = buf;
	size_t left = 512;
	// A chain with no filters never enters the loop and must still give a valid, empty string.
	buf[0] = '\0';

	// The chain has no count: an entry with the ID LZMA_VLI_UNKNOWN must end it, or the loop would
	// read past the array.
	for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i) {
		my_snprintf(&pos, &left, "%s", i == 0 ? "--" : " --");

		switch (chain[i].id) {
		case LZMA_FILTER_LZMA1:
		case LZMA_FILTER_LZMA2: {
			// Both LZMA versions use the same options record. It is read without a test, so an
			// LZMA filter must come with one.
			const auto* opt = static_cast<const lzma_options_lzma*>(chain[i].options);
			my_snprintf(&pos, &left, "lzma%c=dict=%s",
					chain[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
					uint32_to_optstr(opt->dict_size));
			// Keys and value names match the lzma_options table in options.cpp, so the full form
			// can be given back as a custom filter.
			if (show_all)
				my_snprintf(&pos, &left,
						",lc=%u,lp=%u,pb=%u,mode=%s,nice=%u,mf=%s,depth=%u",
						opt->lc, opt->lp, opt->pb, mode_name(opt->mode),
						opt->nice_len, mf_name(opt->mf), opt->depth);
			break;
		}

		case LZMA_FILTER_X86:
		case LZMA_FILTER_POWERPC:
		case LZMA_FILTER_IA64:
		case LZMA_FILTER_ARM:
		case LZMA_FILTER_ARMTHUMB:
		case LZMA_FILTER_SPARC:
		case LZMA_FILTER_ARM64: {
			// The case labels keep the index inside the table: LZMA_FILTER_ARM is 7, and 7 - 4
			// selects "arm".
			my_snprintf(&pos, &left, "%s", bcj_names[chain[i].id - LZMA_FILTER_X86]);
			const auto* opt = static_cast<const lzma_options_bcj*>(chain[i].options);
			// Branch converters may have no options record, which means a start offset of zero.
			// That default is left out, so both cases print the bare name.
			if (opt != nullptr && opt->start_offset != 0)
				my_snprintf(&pos, &left, "=start=%u", opt->start_offset);
			break;
		}

		case LZMA_FILTER_DELTA: {
			// Unlike for the branch converters, the record is required here, because the distance
			// is always printed.
			const auto* opt = static_cast<const lzma_options_delta*>(chain[i].options);
			my_snprintf(&pos, &left, "delta=dist=%u", opt->dist);
			break;
		}

		default:
			my_snprintf(&pos, &left, "UNKNOWN");
			break;
		}
	}
}

void message_filters_show(verbosity_level level, const lzma_filter* chain)
{
	// Shown when `level` is at or below the current verbosity; otherwise the chain is not
	// formatted at all.
	if (level > message_verbosity_get())
		return;

	char buf[512];
	message_filters_to_str(buf, chain, true);
	// Goes to stderr, since standard output may be carrying the compressed or decompressed data.
	fprintf(stderr, _("%s: Filter chain: %s\n"), portkit_progname, buf);
}

void message_version()
{
	// The robot form is untranslated KEY=number lines, so scripts see the same text in any locale.
	// The liblzma number comes from the library in use at run time, not from its header.
	if (opt_robot) {
		printf("QK_VERSION=%u\nLIBLZMA_VERSION=%u\n", QK_VERSION_NUMBER, lzma_version_number());
	} else {
		// The macros are joined into the format string by the compiler, so they must be string
		// literals and hold no percent sign.
		printf("qk (" QK_PACKAGE_NAME ") " QK_PACKAGE_VERSION "\n");
		printf("liblzma %s\n", lzma_version_string());
	}
	portkit_exit(E_SUCCESS, E_ERROR, message_verbosity_get() != V_SILENT);
}

namespace {

/// The operation modes; the long help says first how to read the options.
void help_operation_mode(bool long_help)
{
	if (long_help) {
		// puts() adds a newline of its own, so the one at the end of the text makes a blank line.
		puts(_("Mandatory arguments to long options are mandatory for short options too.\n"));
		puts(_(" Operation mode:\n"));
	}

	puts(_("  -z, --compress      force compression\n"
	       "  -d, --decompress    force decompression\n"
	       "  -t, --test          test compressed file integrity\n"
	       "  -l, --list          list information about .qk files"));
}

/// What changes how an operation works on the files.
void help_modifiers(bool long_help)
{
	// The leading newline sets the section apart; the short help has no headings and runs on as
	// one list.
	if (long_help)
		puts(_("\n Operation modifiers:\n"));

	puts(_("  -k, --keep          keep (don't delete) input files\n"
	       "  -f, --force         force overwrite of output file and (de)compress links\n"
	       "  -c, --stdout        write to standard output and don't delete input files"));

	if (long_help) {
		puts(_("  -r, --recursive     operate recursively on directories, never following\n"
		       "                      symbolic links"));
		puts(_("      --single-stream decompress only the first stream of each input and\n"
		       "                      ignore what follows it; a source that holds more is\n"
		       "                      kept (not removed), with a warning\n"
		       "      --ignore-check  do not verify the integrity check when decompressing"));
		puts(_("      --range=RANGE   decompress or test only the bytes BEGIN-END, BEGIN,SIZE\n"
		       "                      or BEGIN- of the uncompressed data, to standard output"));
		puts(_("      --salvage       recover every intact block of a damaged file, fill lost\n"
		       "                      blocks with zeros, report the damage; keep input files"));
		puts(_("      --no-sparse     do not create sparse files when decompressing\n"
		       "  -S, --suffix=.SUF   use the suffix `.SUF' on compressed files\n"
		       "      --files[=FILE]  read filenames to process from FILE; if FILE is\n"
		       "                      omitted, filenames are read from the standard input;\n"
		       "                      filenames must be terminated with the newline character\n"
		       "      --files0[=FILE] like --files but use the null character as terminator"));
		puts(_("      --no-sync       do not flush the output file and its directory to storage\n"
		       "                      before removing the input file (faster, less safe)"));
	}
}

/// The file format, the presets and what bounds compression's memory and
/// threads.
void help_compression(bool long_help)
{
	if (long_help) {
		puts(_("\n Basic file format and compression options:\n"));
		puts(_("  -F, --format=FMT    file format to encode or decode; possible values are\n"
		       "                      `auto' (default), `qk', `lzma', and `raw'\n"
		       "  -C, --check=CHECK   integrity check type: `none' (use with caution),\n"
		       "                      `crc32', `crc64' (default), or `sha256'"));
	}

	puts(_("  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
	       "                      decompressor memory usage into account before using 7-9!"));

	puts(_("  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
	       "                      does not affect decompressor memory requirements"));

	if (long_help) {
		puts(_("      --memlimit-compress=LIMIT\n"
		       "      --memlimit-decompress=LIMIT\n"
		       "  -M, --memlimit=LIMIT\n"
		       "                      set memory usage limit for compression, decompression,\n"
		       "                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults"));

		puts(_("      --no-adjust     if compression settings exceed the memory usage limit,\n"
		       "                      give an error instead of adjusting the settings downwards"));

		puts(_("  -T, --threads=NUM   use at most NUM threads for .qk files; the default is 1;\n"
		       "                      0 means one thread per processor"));

		puts(_("      --block-size=SIZE\n"
		       "                      start a new .qk block after every SIZE bytes of input;\n"
		       "                      with threads, this is the work each thread takes on"));

		puts(_("      --flush-timeout=MS\n"
		       "                      when compressing to .qk, make everything read so far\n"
		       "                      decodable once input has waited MS milliseconds and\n"
		       "                      no more is ready; 0 (the default) turns this off"));
	}
}

/// The custom filter chain; in the long help only.
void help_filters()
{
	// There is no `long_help` parameter here: message_help() decides whether this section appears.
	puts(_("\n Custom filter chain for compression (alternative for using presets):"));

	// Ranges and defaults are typed out by hand. The ranges must follow the lzma_options table in
	// options.cpp, and the defaults the level-6 preset that options_lzma() starts from.
	puts(_("\n"
	       "  --lzma1[=OPTS]      LZMA1 or LZMA2; OPTS is a comma-separated list of zero or\n"
	       "  --lzma2[=OPTS]      more of the following options (valid values; default):\n"
	       "                        preset=PRE reset options to a preset (0-9[e])\n"
	       "                        dict=NUM   dictionary size (4KiB - 1536MiB; 8MiB)\n"
	       "                        lc=NUM     number of literal context bits (0-4; 3)\n"
	       "                        lp=NUM     number of literal position bits (0-4; 0)\n"
	       "                        pb=NUM     number of position bits (0-4; 2)\n"
	       "                        mode=MODE  compression mode (fast, normal; normal)\n"
	       "                        nice=NUM   nice length of a match (2-273; 64)\n"
	       "                        mf=NAME    match finder (hc3, hc4, bt2, bt3, bt4; bt4)\n"
	       "                        depth=NUM  maximum search depth; 0=automatic (default)"));

	puts(_("\n"
	       "  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)\n"
	       "  --powerpc[=OPTS]    PowerPC BCJ filter (big endian only)\n"
	       "  --ia64[=OPTS]       IA-64 (Itanium) BCJ filter\n"
	       "  --arm[=OPTS]        ARM BCJ filter (little endian only)\n"
	       "  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)\n"
	       "  --arm64[=OPTS]      ARM64 BCJ filter\n"
	       "  --sparc[=OPTS]      SPARC BCJ filter\n"
	       "                      Valid OPTS for all BCJ filters:\n"
	       "                        start=NUM  start offset for conversions (default=0)"));

	puts(_("\n  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n"
	       "                        dist=NUM   distance between bytes being subtracted\n"
	       "                                   from each other (1-256; 1)"));
}

/// Messages, help and version.
void help_other(bool long_help)
{
	if (long_help)
		puts(_("\n Other options:\n"));

	puts(_("  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
	       "  -v, --verbose       be verbose; specify twice for even more verbose"));

	if (long_help) {
		puts(_("  -Q, --no-warn       make warnings not affect the exit status"));
		puts(_("      --robot         use machine-parsable messages (useful for scripts)"));
		puts("");
		puts(_("      --info-memory   display the total amount of RAM and the currently active\n"
		       "                      memory usage limits, and exit"));
		puts(_("  -h, --help          display the short help (lists only the basic options)\n"
		       "  -H, --long-help     display this long help and exit"));
	} else {
		// Worded apart from the long form because "this" must refer to whichever help is on the
		// screen.
		puts(_("  -h, --help          display this short help and exit\n"
		       "  -H, --long-help     display the long help (lists also the advanced options)"));
	}
}

} // namespace

// The order of the calls is the order on the screen, and `long_help` is passed down so that each
// section picks its own lines.
void message_help(bool long_help)
{
	printf(_("Usage: %s [OPTION]... [FILE]...\n"
		 "Compress or decompress FILEs in the .qk format.\n\n"),
			portkit_progname);

	help_operation_mode(long_help);
	help_modifiers(long_help);
	help_compression(long_help);
	if (long_help)
		help_filters();
	help_other(long_help);

	puts(_("  -V, --version       display the version number and exit"));

	puts(_("\nWith no FILE, or when FILE is -, read standard input.\n"));

	// The address is an argument, not part of the translated text, so it can change without
	// touching the translations.
	printf(_("Report bugs to <%s> (in English or Finnish).\n"), QK_BUGREPORT);
	printf(_("%s home page: <%s>\n"), QK_PACKAGE_NAME, QK_HOMEPAGE);

	// The last argument is false at V_SILENT alone, as in message_version().
	portkit_exit(E_SUCCESS, E_ERROR, message_verbosity_get() != V_SILENT);
}
